// Random registry calls over guest memory the test also rewrites, against a
// plain model that keeps lists: the registry's answers must equal the
// model's, and its indexes must agree with what they index after every step.
#include "nx/fast/instance_registry.h"

#include "tests/support/fixed_guest_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace {

using namespace nx::fast;

// Guest addresses are used directly as pointers, so the pages must be mapped at exactly this
// address. Matrices lie in the first 0x430 bytes and uploads from 0x2000, so writing one never
// changes the other.
constexpr uint64_t kGuest = 0x7105000000;
constexpr uint64_t kGuestSize = 0x4000;
// The first start whose 64-byte range would wrap: 0xFFFFFFFFFFFFFFC0 + 64 is 0. Offsets and bound
// addresses must stay below it.
constexpr uint64_t kTop = ~uint64_t{0} - 63;

// Both the registry, through the callbacks, and the model consult these sets, so a refused address
// or a stale object strikes both alike. Only the random steps change them, between calls.
std::set<uint64_t> refused;
std::set<uint64_t> stale;

// Refusal goes by the exact start address; a read that starts 16 bytes away still succeeds even if
// it overlaps. There is no bounds check, so sources must lie in the mapped pages.
bool read(uint64_t source, void* destination, uint64_t length) {
    if (refused.count(source)) return false;
    std::memcpy(destination, reinterpret_cast<const void*>(source), length);
    return true;
}
bool check(const InstanceDescription& r) {
    return !stale.count(r.object);
}

void bump(uint64_t& v) {
    if (++v == 0) v = 1;
}
bool same(const void* a, const void* b, size_t n) {
    return std::memcmp(a, b, n) == 0;
}
bool holds(uint64_t address, const float (&m)[16]) {
    float now[16];
    return read(address, now, 64) && same(now, m, 64);
}
bool transposed(const float (&u)[16], const float (&m)[16]) {
    // Row and column swap: u[1] must equal m[4] and u[4] must equal m[1]. The comparison is of
    // bits, so 0.0 and -0.0 would differ.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (!same(&u[r * 4 + c], &m[c * 4 + r], 4)) return false;
    return true;
}

// The registry's behaviour written as scans over lists.
struct Model {
    struct Pending {
        InstanceUploadRecord r;
        bool indexed; // matched when appended: its index entries stay until the draw
    };
    std::vector<InstanceRecord> records;
    std::vector<std::pair<uint64_t, std::vector<Pending>>> pending;
    std::vector<InstanceUploadRecord> bound; // keyed by body.bound_address
    uint64_t sequence = 0, generation = 1;

    // The pointer dies when pending gains or loses an entry, so callers must look it up again or
    // drop it after a reset.
    std::vector<Pending>* pending_of(uint64_t buffer) {
        for (auto& [b, list] : pending)
            if (b == buffer) return &list;
        return nullptr;
    }
    void erase_records(uint64_t a, uint64_t n) {
        std::erase_if(records, [&](const InstanceRecord& r) {
            return instance_range_overlaps(r.matrix_address, a, n);
        });
    }
    // Records survive, but the new generation voids captures armed or drawn before: upload and
    // match both compare it.
    void upload_reset() {
        pending.clear();
        bound.clear();
        bump(generation);
    }
    void clear_all() {
        records.clear();
        upload_reset();
    }
    void store(InstanceRecord r) {
        // A full list is emptied whole rather than trimmed. The number given next is new on each
        // store, so an armed copy of an earlier record at the same address no longer matches.
        if (records.size() >= kInstanceMapCap) records.clear();
        bump(sequence);
        r.body.sequence = sequence;
        std::erase_if(
            records, [&](const InstanceRecord& o) { return o.matrix_address == r.matrix_address; });
        records.push_back(r);
    }
    bool record_puzzle(const PuzzleDrawRecord& p, uint64_t object, uint64_t matrix) {
        // Overlapping records go before any check, so a rejected call or a failed read still
        // forgets what was stored there, without using up a sequence number.
        erase_records(matrix, 64);
        if (!p.set || !instance_puzzle_kind_accepted(p.kind, p.variant) || !p.sequence || !object ||
            !matrix)
            return false;
        InstanceRecord r{};
        r.body.puzzle = p;
        r.body.object = object;
        r.matrix_address = matrix;
        if (!read(matrix, r.body.matrix, 64)) return false;
        store(r);
        return true;
    }
    bool record_background(const InstanceIdentityHeader& h, uint64_t matrix) {
        erase_records(matrix, 64);
        InstanceRecord r{};
        r.body.identity = h;
        r.body.object = h.guest_object;
        r.matrix_address = matrix;
        if (!h.id || !h.sub_object || !h.owner_word || !h.matrix_array || !h.instance_group ||
            !h.member_array || h.member_count < 1 || h.member_count > 64)
            return false;
        if (!read(matrix, r.body.matrix, 64)) return false;
        store(r);
        return true;
    }
    // Decides whether an upload carries the armed matrix, drops what the new range overlaps, then
    // queues the result under its buffer for bind. The order matters: invalidation comes before
    // the append, or the upload would erase its own match.
    void upload(InstanceCapture& c, uint64_t a, uint64_t p, uint64_t o) {
        c.last_upload = {};
        c.last_upload_matched = 0;
        InstanceUploadRecord u{};
        u.upload_address = a;
        u.buffer = p;
        u.buffer_offset = o;
        // A zero address or buffer, or an offset whose 64 bytes would wrap, clears everything,
        // records included, and ends both the capture's arming and its draw.
        if (!a || !p || o >= kTop) {
            clear_all();
            c.armed_record = {};
            c.arming_generation = c.armed = 0;
            c.draw_buffer = c.draw_offset = c.draw_generation = c.draw_valid = 0;
            return;
        }
        const InstanceRecord* found = nullptr;
        for (const InstanceRecord& r : records)
            if (r.matrix_address == c.armed_record.matrix_address) found = &r;
        // The armed copy counts only while the stored record at its address is the very same one:
        // if the matrix was recorded again, its sequence went from, say, 7 to 8 and the upload
        // stays unmatched.
        if (c.armed && found && c.arming_generation == generation &&
            found->body.sequence == c.armed_record.body.sequence && check(c.armed_record.body)) {
            u.body = c.armed_record.body;
            float bytes[16];
            if (read(a, bytes, 64) && transposed(bytes, c.armed_record.body.matrix)) {
                // From here the body holds the uploaded layout, so holds can compare it with guest
                // memory without transposing again.
                std::memcpy(u.body.matrix, bytes, 64);
                u.matched = 1;
            }
        }
        // There are two ways to collide: the same guest bytes, or the same part of the same
        // buffer. Offsets 0x10 and 0x40 are 0x30 apart, less than 64, so they overlap.
        std::erase_if(bound, [&](const InstanceUploadRecord& b) {
            return instance_range_overlaps(b.upload_address, a, 64) ||
                   (b.buffer == p && instance_range_overlaps(b.buffer_offset, o, 64));
        });
        // Pending uploads lose only their match and keep their place, because the registry's
        // indexes refer to them by position.
        for (auto& [buffer, list] : pending)
            for (Pending& e : list)
                if (e.indexed &&
                    (instance_range_overlaps(e.r.upload_address, a, 64) ||
                     (buffer == p && instance_range_overlaps(e.r.buffer_offset, o, 64))))
                    e.r.matched = 0;
        std::vector<Pending>* list = pending_of(p);
        if (pending.size() >= kInstanceMapCap || (list && list->size() >= kInstanceMapCap)) {
            // The reset empties pending, so list would dangle; setting it to null makes the code
            // below start a new one. The upload itself is kept and enters the new generation.
            upload_reset();
            list = nullptr;
        }
        if (!list) {
            pending.push_back({p, {}});
            list = &pending.back().second;
        }
        list->push_back({u, u.matched != 0});
        c.last_upload = u.body;
        c.last_upload_matched = u.matched;
        // Arming is spent by one upload, matched or not; the next stays unmatched until a record
        // is armed again.
        c.armed_record = {};
        c.arming_generation = c.armed = 0;
    }
    void bind(InstanceCapture& c, uint64_t p, uint64_t d) {
        c.draw_buffer = p;
        c.draw_offset = d;
        c.draw_generation = generation;
        c.draw_valid = p && d;
        std::vector<Pending>* list = pending_of(p);
        if (!list) return;
        for (Pending& e : *list) {
            InstanceUploadRecord& r = e.r;
            uint64_t b;
            // Without a usable bound address the whole bound list is emptied. Offset 0x20 with
            // draw 0x100 gives 0x120; offset 0x10 with draw ~0 - 8 overflows. When d is 0 the
            // short circuit leaves b unset, and continue keeps it from being used.
            if (!d || __builtin_add_overflow(r.buffer_offset, d, &b) || b >= kTop) {
                bound.clear();
                continue;
            }
            // Done for unmatched uploads too: whatever was bound over this range is outdated once
            // another upload lands there. Bound ranges therefore never overlap each other.
            std::erase_if(bound, [&](const InstanceUploadRecord& x) {
                return instance_range_overlaps(x.body.bound_address, b, 64);
            });
            // Checked again at the draw because guest memory or the object may have changed since
            // the upload.
            if (r.matched && check(r.body) && holds(r.upload_address, r.body.matrix)) {
                if (bound.size() >= kInstanceMapCap) bound.clear();
                r.draw_offset = d;
                r.body.bound_address = b;
                r.body.bound_size = 64;
                bound.push_back(r);
            }
        }
        // The draw consumes the buffer's pending uploads whether they were bound or not, so a
        // second bind finds none.
        std::erase_if(pending, [&](const auto& entry) { return entry.first == p; });
    }
    bool match(const InstanceCapture& c, uint64_t address, InstanceDescription& out) {
        out = {};
        if (!c.draw_valid || c.draw_generation != generation) return false;
        for (const InstanceUploadRecord& r : bound) {
            if (r.body.bound_address != address) continue;
            // At most one entry has this address, so a failure here can answer at once. A range
            // bound by a draw with another buffer or offset is refused, even if its bytes still
            // agree.
            if (r.buffer != c.draw_buffer || r.draw_offset != c.draw_offset || !check(r.body) ||
                !holds(r.upload_address, r.body.matrix))
                return false;
            out = r.body;
            return true;
        }
        return false;
    }
    void forget(uint64_t model) {
        // Background records keep a zeroed puzzle, so forgetting model 0 would drop them all.
        if (!model) return;
        std::erase_if(records,
                      [&](const InstanceRecord& r) { return r.body.puzzle.model == model; });
        std::erase_if(bound,
                      [&](const InstanceUploadRecord& r) { return r.body.puzzle.model == model; });
        for (auto& [buffer, list] : pending)
            for (Pending& e : list)
                if (e.r.body.puzzle.model == model) e.r.matched = 0;
    }
};

template <typename Map, typename Value>
size_t count_entries(const Map& m, uint64_t key, const Value& value) {
    auto [first, last] = m.equal_range(key);
    return std::count_if(first, last, [&](const auto& e) { return e.second == value; });
}

// Every index of the registry names a live record, and every matched
// pending upload and every bound upload is indexed exactly once.
void expect_consistent(const InstanceUploadRegistry& reg) {
    ASSERT_LE(reg.spare_entries(), kInstanceSpareEntries);
    ASSERT_NE(reg.generation(), 0u);
    for (const auto& [buffer, indexes] : reg.matched_indexes()) {
        ASSERT_TRUE(reg.pending().count(buffer));
        for (uint64_t i : indexes) ASSERT_LT(i, reg.pending().at(buffer).size());
    }
    for (const auto& [address, ref] : reg.pending_by_address()) {
        ASSERT_TRUE(reg.pending().count(ref.buffer));
        ASSERT_LT(ref.index, reg.pending().at(ref.buffer).size());
        ASSERT_EQ(reg.pending().at(ref.buffer)[ref.index].upload_address, address);
    }
    for (const auto& [buffer, inner] : reg.pending_by_offset()) {
        ASSERT_TRUE(reg.pending().count(buffer));
        for (const auto& [offset, i] : inner) {
            ASSERT_LT(i, reg.pending().at(buffer).size());
            ASSERT_EQ(reg.pending().at(buffer)[i].buffer_offset, offset);
        }
    }
    // The checks above let an index entry outlive its match, as long as it still points at an
    // existing upload. This direction is stricter: a matched upload must appear exactly once in
    // each index.
    for (const auto& [buffer, list] : reg.pending()) {
        for (uint64_t i = 0; i < list.size(); ++i) {
            if (!list[i].matched) continue;
            const auto mi = reg.matched_indexes().find(buffer);
            ASSERT_NE(mi, reg.matched_indexes().end());
            ASSERT_EQ(std::count(mi->second.begin(), mi->second.end(), i), 1);
            ASSERT_EQ(count_entries(reg.pending_by_address(), list[i].upload_address,
                                    InstanceUploadRegistry::PendingRef{buffer, i}),
                      1u);
            ASSERT_EQ(count_entries(reg.pending_by_offset().at(buffer), list[i].buffer_offset, i),
                      1u);
        }
    }
    // Equal totals, together with each bound upload found exactly once below, leave no room for
    // leftover entries.
    size_t offset_entries = 0;
    for (const auto& [buffer, inner] : reg.bound_by_offset()) {
        ASSERT_FALSE(inner.empty());
        offset_entries += inner.size();
        for (const auto& [offset, b] : inner) ASSERT_TRUE(reg.bound().count(b));
    }
    ASSERT_EQ(reg.bound_by_address().size(), reg.bound().size());
    ASSERT_EQ(offset_entries, reg.bound().size());
    for (const auto& [b, r] : reg.bound()) {
        ASSERT_EQ(r.body.bound_address, b);
        ASSERT_EQ(count_entries(reg.bound_by_address(), r.upload_address, b), 1u);
        ASSERT_EQ(count_entries(reg.bound_by_offset().at(r.buffer), r.buffer_offset, b), 1u);
    }
}

void expect_same_contents(const InstanceUploadRegistry& reg, const Model& model) {
    ASSERT_EQ(reg.generation(), model.generation);
    ASSERT_EQ(reg.record_sequence(), model.sequence);
    ASSERT_EQ(reg.records().size(), model.records.size());
    for (const InstanceRecord& r : model.records) {
        const auto it = reg.records().find(r.matrix_address);
        ASSERT_NE(it, reg.records().end());
        ASSERT_TRUE(same(&it->second, &r, sizeof r));
    }
    ASSERT_EQ(reg.pending().size(), model.pending.size());
    for (const auto& [buffer, list] : model.pending) {
        const auto it = reg.pending().find(buffer);
        ASSERT_NE(it, reg.pending().end());
        ASSERT_EQ(it->second.size(), list.size());
        // Pending lists are compared by position, since order decides which upload wins when two
        // bind to one range.
        for (size_t i = 0; i < list.size(); ++i)
            ASSERT_TRUE(same(&it->second[i], &list[i].r, sizeof list[i].r)) << i;
    }
    ASSERT_EQ(reg.bound().size(), model.bound.size());
    for (const InstanceUploadRecord& r : model.bound) {
        const auto it = reg.bound().find(r.body.bound_address);
        ASSERT_NE(it, reg.bound().end());
        ASSERT_TRUE(same(&it->second, &r, sizeof r));
    }
}

TEST(InstanceRegistryProperty, RandomStepsAgreeWithAListModel) {
    nx::test::FixedGuestPages pages(kGuest, kGuestSize);
    ASSERT_TRUE(pages.ok());
    std::memset(reinterpret_cast<void*>(kGuest), 0, kGuestSize);
    // The fixed seed repeats the same run, so the traced step number leads back to a failure.
    std::mt19937_64 rng(0x1c0ffee);
    auto pick = [&](uint64_t n) { return rng() % n; };
    // Addresses 16 bytes apart in a small window, so ranges overlap often.
    auto matrix_address = [&] { return kGuest + 16 * pick(64); };
    auto upload_address = [&] { return kGuest + 0x2000 + 16 * pick(64); };
    const uint64_t buffers[] = {0x7200000000, 0x7200000040, 0x7200000080};
    // 0x100 and 0x140 differ by 64, so offset 0x40 on the first draw and offset 0 on the second
    // both bind 0x140, and the later evicts the earlier.
    const uint64_t draws[] = {0, 0x100, 0x140, 0x1000};
    const uint64_t models[] = {0, 0x7000dd0000, 0x7000dd1000};
    const uint64_t objects[] = {0x7000f00000, 0x7000f00100, 0x7000f00200};

    InstanceUploadRegistry reg;
    Model model;
    // Two captures stand for two threads, though all calls run on this one. Each has a registry
    // copy in real and a model copy in shadow, fed the same steps.
    InstanceCapture real[2]{}, shadow[2]{};
    size_t matched_answers = 0, bound_seen = 0;
    for (int step = 0; step < 20000; ++step) {
        SCOPED_TRACE(step);
        const uint64_t t = pick(2);
        switch (pick(15)) {
        case 0: { // the game writes a matrix, or overwrites an upload
            const uint64_t a = pick(2) ? matrix_address() : upload_address();
            float m[16];
            for (float& f : m) f = float(pick(3));
            std::memcpy(reinterpret_cast<void*>(a), m, 64);
            break;
        }
        case 1:
        case 2: { // a background instance or a puzzle object recorded
            const uint64_t a = matrix_address();
            const uint64_t object = objects[pick(3)];
            if (pick(2)) {
                InstanceIdentityHeader h{};
                h.id = object ^ 0x5a;
                h.guest_object = object;
                h.sub_object = object + 448;
                h.owner_word = h.matrix_array = h.instance_group = h.member_array = 0x7000aa0000;
                h.member_count = uint32_t(pick(66));
                ASSERT_EQ(reg.record_background_instance(h, a, read),
                          model.record_background(h, a));
            } else {
                PuzzleDrawRecord p{};
                p.set = 1;
                p.sequence = 1 + pick(2);
                p.model = models[1 + pick(2)];
                p.kind = pick(2) ? 9 : uint32_t(pick(13));
                p.variant = uint32_t(pick(13));
                ASSERT_EQ(reg.record_puzzle_instance(&p, object, a, read),
                          model.record_puzzle(p, object, a));
            }
            break;
        }
        case 3:
        case 13:
        case 14: { // a draw loads a stored record, now or from an earlier generation
            if (model.records.empty()) break;
            const InstanceRecord& r = model.records[pick(model.records.size())];
            // One in five arms with the previous generation, which an upload must not match.
            const uint64_t generation = pick(5) ? model.generation : model.generation - 1;
            for (InstanceCapture* c : {&real[t], &shadow[t]}) {
                c->armed_record = r;
                c->arming_generation = generation;
                c->armed = 1;
            }
            break;
        }
        case 4:
        case 5: { // an upload, of the armed matrix transposed when armed
            const uint64_t a = pick(200) ? upload_address() : 0;
            if (real[t].armed && pick(4)) {
                float m[16];
                for (int r = 0; r < 4; ++r)
                    for (int k = 0; k < 4; ++k)
                        m[r * 4 + k] = real[t].armed_record.body.matrix[k * 4 + r];
                if (a) std::memcpy(reinterpret_cast<void*>(a), m, 64);
            }
            const uint64_t p = pick(200) ? buffers[pick(3)] : 0;
            // kTop is refused and kTop - 1 is just accepted; one upload in 200 tries this border.
            const uint64_t o = pick(200) ? 16 * pick(16) : kTop - pick(2);
            reg.record_constant_upload(real[t], a, p, o, read, check);
            model.upload(shadow[t], a, p, o);
            ASSERT_EQ(real[t].last_upload_matched, shadow[t].last_upload_matched);
            ASSERT_TRUE(
                same(&real[t].last_upload, &shadow[t].last_upload, sizeof(InstanceDescription)));
            ASSERT_EQ(real[t].armed, shadow[t].armed);
            break;
        }
        case 6:
        case 7: { // a draw binds a buffer's uploads
            const uint64_t p = buffers[pick(3)];
            const uint64_t d = pick(30) ? draws[pick(20) ? 1 + pick(3) : 0] : ~uint64_t{0} - 8;
            reg.bind_uploads(real[t], p, d, read, check);
            model.bind(shadow[t], p, d);
            bound_seen += reg.bound().size();
            break;
        }
        case 8:
        case 9: { // the uniform binding asks for a range
            uint64_t address = 16 * pick(32) + draws[pick(4)];
            if (!model.bound.empty() && pick(4)) {
                // Mostly a range the thread's own latest draw bound.
                const InstanceUploadRecord& r = model.bound[pick(model.bound.size())];
                address = r.body.bound_address;
                for (const InstanceUploadRecord& own : model.bound)
                    if (own.buffer == shadow[t].draw_buffer && pick(2))
                        address = own.body.bound_address;
            }
            const uint64_t size = pick(10) ? 64 : 32;
            InstanceDescription got, want;
            const bool answer = reg.match_bound_range(real[t], address, size, got, read, check);
            const bool expected = size == 64 && model.match(shadow[t], address, want);
            // A size other than 64 skips model.match, leaving want unset; the registry is expected
            // to hand back zeros then.
            if (size != 64) want = {};
            ASSERT_EQ(answer, expected);
            ASSERT_TRUE(same(&got, &want, sizeof got));
            matched_answers += answer;
            break;
        }
        case 10: { // an object reset, a refused read or a record gone stale
            const uint64_t what = pick(4);
            if (what == 0) {
                const uint64_t m = models[pick(3)];
                reg.forget_object(m);
                model.forget(m);
            } else if (what == 1) {
                // At most one refused address and one stale object at a time.
                const uint64_t a = pick(2) ? matrix_address() : upload_address();
                refused.clear();
                if (pick(2)) refused.insert(a);
            } else {
                stale.clear();
                if (pick(2)) stale.insert(objects[pick(3)]);
            }
            break;
        }
        case 11: { // a rigid draw over a matrix range
            // Some ranges start 40 bytes before a slot, and lengths are 0, 32 or 64: the 32-byte
            // range from 40 below a slot ends 8 bytes short of it and misses a record there.
            const uint64_t a = matrix_address() - pick(2) * 40;
            const uint64_t n = pick(3) * 32;
            reg.erase_records_overlapping(a, n);
            model.erase_records(a, n);
            break;
        }
        case 12:
            if (pick(20) == 0) {
                reg.clear_all();
                model.clear_all();
            }
            break;
        }
        expect_consistent(reg);
        expect_same_contents(reg, model);
        // ASSERT in a helper returns only from that helper, so the loop has to stop here itself.
        if (HasFatalFailure()) return;
    }
    // The run must have reached the paths it claims to cover.
    EXPECT_GT(matched_answers, 50u) << bound_seen;
    EXPECT_GT(bound_seen, 500u);
    EXPECT_GT(model.generation, 3u);
}

} // namespace
