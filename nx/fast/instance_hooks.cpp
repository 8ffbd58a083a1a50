/*
 * Follows background and puzzle instances from the game's rigid draws to the uniform ranges that
 * later carry their matrices. A rigid draw files a record under its matrix address; beginning a
 * model arms the calling thread's capture with that record, and the constant upload, the draw and
 * the uniform match then pass the capture through the shared registry. The tables and the registry
 * are shared by all threads under one lock, while each capture belongs to its thread. Atomic flags
 * let the handlers leave early when nothing is published. Handlers ask instance_paths_active
 * before they take the lock, since it may take the same lock itself.
 */
#include "nx/fast/instance_hooks.h"

#include "nx/core/env_switch.h"
#include "nx/core/pacing_word.h"
#include "nx/core/bytes_equal.h"
#include "nx/fast/fast_paths.h"
#include "nx/fast/front_end_state.h"
#include "nx/fast/guarded_reads.h"
#include "nx/fast/puzzle_objects.h"
#include "nx/pace/clock.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace nx::fast {

namespace {

// Bounds the identity and candidate tables; see insert_capped for what happens when one is full.
constexpr size_t kTableCap = 4096;
// A matrix array this high would wrap before its third matrix.
constexpr uint64_t kTopMatrixArray = ~uint64_t{0} - 128;
// The engine's graphics state and, in it, the command buffer it draws into.
constexpr uint64_t kGraphicsStatePointer = kEngineSingletonPointer;
constexpr uint64_t kCurrentCommandBuffer = 0x5CA0;

struct InstanceState {
    std::mutex lock; // plain: no handler re-enters another under it
    std::unordered_map<uint64_t, InstanceIdentity> identities;
    std::unordered_map<uint64_t, InstanceCandidate> candidates;
    // The last identity number given out. Zero is kept free, because a record whose identity id is
    // 0 is treated as a puzzle record.
    uint64_t last_id = 0;
    // Command buffers with a match not yet undone by a later failed one. Whenever match_live is 0
    // this set is empty.
    std::unordered_set<uint64_t> matched_buffers;
    std::unordered_set<uint64_t> puzzle_models;
    // Written under the lock; the early tests read them without it.
    std::atomic<uint8_t> background_published{0};
    std::atomic<uint8_t> puzzle_published{0};
    // Follows match_live so that the match and flush handlers can test it before they take the
    // lock.
    std::atomic<uint8_t> match_live_copy{0};
    uint8_t match_live = 0;
    uint64_t last_command_buffer = 0;
    InstanceUploadRegistry registry;
};

// Made once and never destroyed: game threads run the handlers on through
// the C runtime's exit, after static destructors would have freed it.
InstanceState& state() {
    static InstanceState* const made = new InstanceState;
    return *made;
}

// Builds the state during static initialisation, so the handlers need not pay for it later. A call
// from an earlier initialiser still works, since the static inside state() is made at first use.
[[maybe_unused]] const bool made_before_entry = (init_instance_state(), true);

bool background_switch_on() {
    // switch VORELIN_NATIVE_BACKGROUND_INSTANCES [on]: unless it begins with 0, the game's
    // rigid draws of instance-group members with a sibling turned apart are identified as
    // background instances whose transforms the replay may smooth; puzzle objects pass
    // either way. Read once.
    static const bool on = env::on_unless_leading_zero("VORELIN_NATIVE_BACKGROUND_INSTANCES");
    return on;
}

bool read_bytes(uint64_t address, void* out, uint64_t length) {
    return guarded_instance_read(address, out, length);
}

// The field at base + offset; false (and a zero value) when the sum wraps or
// the read is refused.
template <typename T> bool field(uint64_t base, uint64_t offset, T& out) {
    out = T{};
    uint64_t at;
    if (base == 0 || __builtin_add_overflow(base, offset, &at)) return false;
    if (guarded_instance_read(at, &out, sizeof out)) return true;
    // A refused read may have copied part of the bytes, so the value is zeroed again.
    out = T{};
    return false;
}

bool read_matrix(uint64_t address, float (&m)[16]) {
    if (read_bytes(address, m, sizeof m)) return true;
    std::memset(m, 0, sizeof m);
    return false;
}

bool usable_matrix_array(uint64_t array) {
    return array != 0 && array <= kTopMatrixArray;
}

InstanceCapture& thread_capture() {
    return front_end_thread_state().instance_capture;
}

// Looks at the block directly instead of through front_end_thread_state, so a thread that has none
// does not get one made just to be cleared.
void clear_active_capture() {
    FrontEndThreadState* s = host_thread_state().front_end;
    if (s && s->instance_capture.active) s->instance_capture = {};
}

// Replacing the value of a known key never empties the table. A new key arriving at 4,096 entries
// drops all of them first, which invalidates iterators and references into the map; callers must
// be done with theirs. Dropped objects are simply identified again at later draws.
template <typename Map, typename Value> void insert_capped(Map& map, uint64_t key, Value value) {
    auto found = map.find(key);
    if (found != map.end()) {
        found->second = value;
        return;
    }
    if (map.size() >= kTableCap) map.clear();
    map.emplace(key, value);
}

uint64_t new_id(InstanceState& s) {
    ++s.last_id;
    if (s.last_id == 0) ++s.last_id;
    return s.last_id;
}

// A sibling's matrix S at the same place as M but turned differently: the
// translation within 0.001 on every axis, some 3x3 element more than 0.01
// apart. A difference that is not a number is no difference.
bool sibling_matches(const float (&m)[16], const float (&s)[16]) {
    // The comparison is written negated so that a NaN fails it too.
    if (!(std::fabs(s[15] - 1.0f) <= 1e-5f)) return false;
    for (int e = 12; e <= 14; ++e) {
        if (!std::isfinite(m[e]) || !std::isfinite(s[e])) return false;
        if (!(std::fabs(m[e] - s[e]) < 0.001f)) return false;
    }
    // Elements 3, 7 and 11 are left out. For pure rotations about one axis, a turn of 1 degree
    // changes an element by about 0.0175 and counts, while half a degree changes it by about
    // 0.0087 and does not.
    for (int e : {0, 1, 2, 4, 5, 6, 8, 9, 10})
        if (std::fabs(m[e] - s[e]) > 0.01f) return true;
    return false;
}

// Whether a member of the object's group is a sibling at its place.
bool has_sibling(uint64_t object, const float (&m)[16], uint32_t class_number,
                 const uint64_t* members, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        // A member counts only if its class number equals the object's, and any one of its three
        // matrices may be the match. Members and matrices that cannot be read are passed over
        // rather than ending the search.
        const uint64_t member = members[i];
        if (member == object || member == 0) continue;
        uint64_t class_record = 0, matrices = 0;
        uint32_t number = 0;
        if (!field(member, 64, class_record) || class_record == 0 ||
            !field(class_record, 88, number) || number != class_number ||
            !field(member, 440, matrices) || !usable_matrix_array(matrices))
            continue;
        for (uint64_t k = 0; k < 3; ++k) {
            float s[16];
            if (!read_bytes(matrices + 64 * k, s, sizeof s)) continue;
            if (sibling_matches(m, s)) return true;
        }
    }
    return false;
}

void publish(InstanceState& s, const InstanceIdentity& identity, uint64_t matrix_address) {
    // The flag goes up before the record is stored, but both happen under the lock: a handler that
    // sees the flag early must still take the lock, and by then the record is there.
    s.background_published.store(1, std::memory_order_release);
    s.registry.record_background_instance(identity, matrix_address, &read_bytes);
}

// The background steps of a rigid draw, under the lock: true when the draw
// was published (known or newly identified).
bool identify(InstanceState& s, uint64_t object, uint32_t index, uint64_t matrix_address,
              pace::PacingWord word) {
    // Three stages follow: a recent failure is refused cheaply, a recent identity is reused, and
    // only then is the whole object examined.
    const uint32_t tick = pace::pacing_tick(word);
    const uint64_t matrix_offset = 64 * uint64_t{index};

    uint8_t retried = 0;
    if (auto c = s.candidates.find(object); c != s.candidates.end()) {
        uint64_t sub_object = 0, owner = 0;
        float now[16];
        // A failed read counts as a change, so the candidate is dropped and the object examined
        // afresh.
        const bool unchanged =
            field(object, 448, sub_object) && field(object, 8, owner) &&
            read_bytes(matrix_address, now, sizeof now) && sub_object == c->second.sub_object &&
            owner == c->second.owner_word && bytes_equal(now, c->second.matrix, sizeof now);
        if (unchanged) {
            // An unchanged candidate gets one second chance, two ticks after its failure. One
            // filed at tick 100 is refused at 101 and examined again at 102; if that fails too it
            // is filed with retried set, and is refused for as long as it stays unchanged and in
            // the table.
            if (c->second.retried || tick - c->second.tick < 2) return false;
            retried = 1;
        }
        s.candidates.erase(c);
    }

    if (auto known = s.identities.find(object); known != s.identities.end()) {
        InstanceIdentity& entry = known->second;
        // An identity last drawn at tick 10 can be reused up to tick 12, provided the game's
        // structures still agree with it. The search for a sibling is then skipped, and the new
        // pacing word extends its life. After a longer gap the full examination runs again.
        if (instance_identity_valid(entry) && tick - pace::pacing_tick(entry.pacing_word) <= 2) {
            uint64_t matrices = 0;
            if (!field(object, 440, matrices) || !usable_matrix_array(matrices) ||
                matrix_address != matrices + matrix_offset)
                return false;
            entry.matrix_array = matrices;
            entry.pacing_word = word;
            publish(s, entry, matrix_address);
            return true;
        }
    }

    // The draw must use the object's own matrix for this index, and the header's palette slot for
    // that index must be empty. For index 2 that means the matrix at array + 128 and the slot at
    // header + 24. A failure here files no candidate, so the next draw examines the object again.
    uint64_t owner = 0, sub_object = 0, matrices = 0, header = 0, palette = 0, group = 0,
             members = 0;
    uint32_t flags = 0, count = 0;
    if (!field(object, 8, owner) || owner == 0 || !field(object, 32, flags) || (flags & 1) ||
        !field(object, 448, sub_object) || sub_object == 0 || !field(object, 440, matrices) ||
        !usable_matrix_array(matrices) || matrix_address != matrices + matrix_offset ||
        !field(sub_object, 312, header) || header == 0 ||
        !field(header, 8 + 8 * uint64_t{index}, palette) || palette != 0 ||
        !field(sub_object, 56, group) || group == 0 || !field(group, 8, count) || count < 1 ||
        count > 64 || !field(group, 16, members) || members == 0)
        return false;
    // The test above holds count to 64, the size of this array, so the read cannot overrun it.
    uint64_t member[64];
    if (!read_bytes(members, member, 8 * uint64_t{count})) return false;
    // The object must be listed exactly once; a group that omits it or repeats it is rejected.
    uint32_t seen = 0;
    for (uint32_t i = 0; i < count; ++i) seen += member[i] == object;
    if (seen != 1) return false;

    float m[16];
    uint64_t class_record = 0;
    uint32_t class_number = 0;
    const bool readable = read_matrix(matrix_address, m) && field(object, 64, class_record) &&
                          class_record != 0 && field(class_record, 88, class_number) &&
                          class_number != 0;
    if (readable && has_sibling(object, m, class_number, member, count)) {
        InstanceIdentity identity{};
        const auto old = s.identities.find(object);
        // Keeping the id keeps records made under it current, since instance_record_current
        // compares ids. A different sub-object or owner word, or a gap of more than two ticks,
        // gets a new id and so makes the older records stale.
        const bool keep_id = old != s.identities.end() && old->second.sub_object == sub_object &&
                             old->second.owner_word == owner &&
                             tick - pace::pacing_tick(old->second.pacing_word) <= 2;
        identity.id = keep_id ? old->second.id : new_id(s);
        identity.guest_object = object;
        identity.sub_object = sub_object;
        identity.owner_word = owner;
        identity.matrix_array = matrices;
        identity.instance_group = group;
        identity.member_array = members;
        identity.pacing_word = word;
        identity.member_count = count;
        insert_capped(s.identities, object, identity);
        publish(s, identity, matrix_address);
        return true;
    }

    // No sibling was found or a read failed. What was seen is kept, so that the next draws can
    // tell an unchanged object without walking its group again.
    InstanceCandidate candidate{};
    candidate.sub_object = sub_object;
    candidate.owner_word = owner;
    candidate.tick = tick;
    candidate.retried = retried;
    std::memcpy(candidate.matrix, m, sizeof m); // zero when its read failed
    insert_capped(s.candidates, object, candidate);
    return false;
}

// This and check_valid are the callbacks given to the registry. They run with the lock held, so
// neither may take it.
bool check_current(const InstanceDescription& record) {
    return instance_record_current(record);
}
bool check_valid(const InstanceDescription& record) {
    return instance_record_valid(record);
}

} // namespace

void init_instance_state() {
    state();
}

// Also the place where outdated state is dropped. When frames are no longer short, the identities,
// candidates and registry go and the background flag falls; the puzzle side is then judged
// separately and may still answer true. The lock is taken inside, so calling this with it held
// would deadlock.
bool instance_paths_active() {
    InstanceState& s = state();
    if (s.background_published.load(std::memory_order_acquire)) {
        if (pace::pacing_short_frame(pace::pacing_word())) return true;
        std::lock_guard<std::mutex> hold(s.lock);
        s.identities.clear();
        s.candidates.clear();
        s.background_published.store(0, std::memory_order_release);
        s.registry.clear_all();
    }
    if (s.puzzle_published.load(std::memory_order_acquire)) {
        if (puzzle_objects_active() == 1) return true;
        std::lock_guard<std::mutex> hold(s.lock);
        // Asked again under the lock, because the puzzle objects may have become active while this
        // thread waited for it.
        if (puzzle_objects_active() == 1) return true;
        s.registry.clear_all();
        s.puzzle_models.clear();
        s.puzzle_published.store(0, std::memory_order_release);
    }
    return false;
}

// Compares ids only and reads no game memory for a background record, which makes it the cheaper
// test, given to the registry for draws and matches. It searches the identities without locking,
// so the caller must hold the lock.
bool instance_record_current(const InstanceDescription& record) {
    if (record.identity.id == 0) return puzzle_record_current(record.puzzle);
    const InstanceState& s = state();
    const auto found = s.identities.find(record.identity.guest_object);
    return found != s.identities.end() && found->second.id == record.identity.id;
}

// Reads the object again and compares it with what was stored when it was identified. It is
// stricter than identify about the palette: all three slots must be empty, not just the one drawn
// with. The caller holds the lock here as well.
bool instance_identity_valid(const InstanceIdentity& identity) {
    const InstanceState& s = state();
    const auto found = s.identities.find(identity.guest_object);
    if (found == s.identities.end() || found->second.id != identity.id) return false;
    const uint64_t object = identity.guest_object;
    uint64_t owner = 0, sub_object = 0, header = 0, group = 0, members = 0;
    uint32_t flags = 0, count = 0;
    uint64_t slots[3];
    return field(object, 8, owner) && owner == identity.owner_word && field(object, 32, flags) &&
           !(flags & 1) && field(object, 448, sub_object) && sub_object == identity.sub_object &&
           field(sub_object, 312, header) && header != 0 && header <= ~uint64_t{0} - 32 &&
           read_bytes(header + 8, slots, sizeof slots) && slots[0] == 0 && slots[1] == 0 &&
           slots[2] == 0 && field(sub_object, 56, group) && group == identity.instance_group &&
           field(group, 8, count) && count == identity.member_count && field(group, 16, members) &&
           members == identity.member_array;
}

// The full test, given to the registry for constant uploads, where a background record is checked
// against the game's memory and not just by id.
bool instance_record_valid(const InstanceDescription& record) {
    if (record.identity.id == 0) return puzzle_record_current(record.puzzle);
    return instance_identity_valid(record.identity);
}

void instance_rigid_draw(uint64_t object, uint32_t matrix_index, uint64_t matrix_address) {
    // The puzzle registry takes its own lock: asked before this one is held.
    PuzzleDrawRecord puzzle{};
    const bool described =
        describe_puzzle_rigid_draw(object, matrix_index, matrix_address, &puzzle) == 1;
    InstanceState& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    // A puzzle description wins: such a draw never reaches the background tests, so the background
    // switch and the frame length do not affect it.
    if (described) {
        s.puzzle_models.insert(puzzle.model);
        s.puzzle_published.store(1, std::memory_order_release);
        s.registry.record_puzzle_instance(&puzzle, object, matrix_address, &read_bytes);
        return;
    }
    const pace::PacingWord word = pace::pacing_word();
    // Index 2 is the highest accepted, as the object is treated as having three matrices. The
    // reads of game memory in identify come last, after the cheap tests.
    if (background_switch_on() && matrix_index <= 2 && object != 0 &&
        pace::pacing_short_frame(word) && identify(s, object, matrix_index, matrix_address, word))
        return;
    // Not an instance this time: only what was stored over its matrix goes.
    s.registry.record_puzzle_instance(nullptr, object, matrix_address, &read_bytes);
}

// Arms the thread's capture only when the record filed for this address is still current and the
// matrix in memory still has the same bytes. If the game has rewritten the matrix since the rigid
// draw, the capture stays active but unarmed, with the earlier record wiped.
void instance_model_begin(uint64_t matrix_address) {
    if (!instance_paths_active()) return clear_active_capture();
    InstanceState& s = state();
    InstanceCapture& c = thread_capture();
    std::lock_guard<std::mutex> hold(s.lock);
    c.active = 1;
    c.last_upload = {};
    c.last_upload_matched = 0;
    const auto stored = s.registry.records().find(matrix_address);
    float now[16];
    if (stored == s.registry.records().end() || !instance_record_current(stored->second.body) ||
        !read_bytes(matrix_address, now, sizeof now) ||
        !bytes_equal(now, stored->second.body.matrix, sizeof now)) {
        c.armed_record = {};
        c.arming_generation = 0;
        c.armed = 0;
        return;
    }
    // The record is copied, since the registry's entry may change once the lock is released; the
    // generation it was taken at is kept beside it.
    c.armed_record = stored->second;
    c.arming_generation = s.registry.generation();
    c.armed = 1;
}

void instance_constants(uint64_t upload_address, uint64_t buffer, uint64_t buffer_offset) {
    if (!instance_paths_active()) return clear_active_capture();
    InstanceState& s = state();
    InstanceCapture& c = thread_capture();
    std::lock_guard<std::mutex> hold(s.lock);
    // Marking the capture active lets clear_active_capture wipe it once the paths go quiet.
    c.active = 1;
    s.registry.record_constant_upload(c, upload_address, buffer, buffer_offset, &read_bytes,
                                      &check_valid);
}

// Hands the thread's capture to the registry so that uploads can be bound to this buffer and draw
// offset, with records tested by id alone.
void instance_draw(uint64_t buffer, uint64_t draw_offset) {
    if (!instance_paths_active()) return clear_active_capture();
    InstanceState& s = state();
    InstanceCapture& c = thread_capture();
    std::lock_guard<std::mutex> hold(s.lock);
    c.active = 1;
    s.registry.bind_uploads(c, buffer, draw_offset, &read_bytes, &check_current);
}

// The description must have room for a whole InstanceDescription. It is written on every path,
// with zeros when nothing matches, and is filled by byte copy so the pointer needs no alignment.
int instance_match_uniform_range(uint64_t command_buffer, uint64_t address, uint64_t size,
                                 uint8_t* description) {
    InstanceState& s = state();
    // The third flag keeps calls coming through after both kinds have been withdrawn, so that
    // buffers matched earlier can still be taken out of the set below.
    if (!s.background_published.load(std::memory_order_acquire) &&
        !s.puzzle_published.load(std::memory_order_acquire) &&
        !s.match_live_copy.load(std::memory_order_acquire)) {
        std::memset(description, 0, sizeof(InstanceDescription));
        return 0;
    }
    const bool active = instance_paths_active();
    InstanceCapture& c = thread_capture();
    std::lock_guard<std::mutex> hold(s.lock);
    bool matched = false;
    if (active) {
        InstanceDescription d; // all zero when it does not match
        matched = s.registry.match_bound_range(c, address, size, d, &read_bytes, &check_current);
        std::memcpy(description, &d, sizeof d);
        if (matched) {
            s.matched_buffers.insert(command_buffer);
            s.match_live = 1;
        } else {
            s.matched_buffers.erase(command_buffer);
        }
    } else {
        std::memset(description, 0, sizeof(InstanceDescription));
        s.matched_buffers.erase(command_buffer);
        // Only here, with the paths inactive and the last buffer gone, does match_live fall. A
        // failed match while they are active removes the buffer but leaves the flag up.
        if (s.matched_buffers.empty()) s.match_live = 0;
    }
    s.last_command_buffer = command_buffer;
    s.match_live_copy.store(s.match_live, std::memory_order_release);
    return matched ? 1 : 0;
}

// Answers 1 when a match may concern the current command buffer. Suppose B matched earlier and the
// last match call was for A and failed: with this thread's last upload unmatched, a current buffer
// of A gives 0, B gives 1, and a buffer C not yet asked about also gives 1.
int instance_flush() {
    InstanceState& s = state();
    const FrontEndThreadState* f = host_thread_state().front_end;
    const bool last_matched = f && f->instance_capture.last_upload_matched;
    const auto published = [&] {
        return s.background_published.load(std::memory_order_acquire) ||
               s.puzzle_published.load(std::memory_order_acquire);
    };
    if (!s.match_live_copy.load(std::memory_order_acquire)) return published() && last_matched;
    std::lock_guard<std::mutex> hold(s.lock);
    // Tested again because the flag may have fallen between the early read and the lock.
    if (!s.match_live) return published() && last_matched;
    uint64_t graphics = 0, current = 0;
    // If the current command buffer cannot be read while a match is live, the answer leans to 1.
    if (!field(kGraphicsStatePointer, 0, graphics) || graphics == 0 ||
        graphics > ~uint64_t{0} - kCurrentCommandBuffer ||
        !field(graphics, kCurrentCommandBuffer, current) || current == 0)
        return 1; // match live
    if (last_matched || s.matched_buffers.count(current)) return 1;
    return current != s.last_command_buffer ? 1 : 0;
}

// The address may be that of an object or of a sub-object, so identities are dropped on either.
void instance_object_reset(uint64_t object) {
    InstanceState& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.registry.forget_object(object);
    for (auto it = s.identities.begin(); it != s.identities.end();)
        it = it->second.guest_object == object || it->second.sub_object == object
                 ? s.identities.erase(it)
                 : std::next(it);
    // The erase must have removed something: resetting an object that was no puzzle model leaves
    // the registry and the flag alone even when the set is already empty.
    if (s.puzzle_models.erase(object) && s.puzzle_models.empty()) {
        s.registry.clear_all();
        s.puzzle_published.store(0, std::memory_order_release);
    }
}

// Takes a copy of the counts and flags under the lock, so they agree with each other. An object of
// 0 asks for the totals alone.
InstanceStateView instance_state_view(uint64_t object) {
    InstanceState& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    InstanceStateView v{};
    v.background_published = s.background_published.load();
    v.puzzle_published = s.puzzle_published.load();
    v.match_live = s.match_live;
    v.match_live_copy = s.match_live_copy.load();
    v.identities = s.identities.size();
    v.candidates = s.candidates.size();
    v.matched_buffers = s.matched_buffers.size();
    v.puzzle_models = s.puzzle_models.size();
    v.records = s.registry.records().size();
    size_t pending = 0;
    // Counts the uploads themselves, not the buffers they wait under.
    for (const auto& [buffer, uploads] : s.registry.pending()) pending += uploads.size();
    v.pending = pending;
    v.bound = s.registry.bound().size();
    v.last_command_buffer = s.last_command_buffer;
    if (auto i = s.identities.find(object); object && i != s.identities.end()) {
        v.has_identity = true;
        v.identity = i->second;
    }
    if (auto c = s.candidates.find(object); object && c != s.candidates.end()) {
        v.has_candidate = true;
        v.candidate = c->second;
    }
    return v;
}

InstanceCapture instance_thread_capture() {
    const FrontEndThreadState* f = host_thread_state().front_end;
    return f ? f->instance_capture : InstanceCapture{};
}

// Clears the shared state and the calling thread's capture; captures of other threads stay. The id
// counter runs on, so a record left in one of those captures does not share an id with an identity
// made later.
void clear_instance_state_for_testing() {
    InstanceState& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.identities.clear();
    s.candidates.clear();
    s.matched_buffers.clear();
    s.puzzle_models.clear();
    s.background_published.store(0);
    s.puzzle_published.store(0);
    s.match_live = 0;
    s.match_live_copy.store(0);
    s.last_command_buffer = 0;
    s.registry.clear_all();
    clear_active_capture();
}

} // namespace nx::fast
