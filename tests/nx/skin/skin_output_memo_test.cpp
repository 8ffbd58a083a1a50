// The skin-output memo against a naive model of its records (random adds,
// overlapping writes, write-backs, epochs and compactions), the slot hash,
// the byte and element questions at their edges, the verify modes and the
// cmd105 line.
#include "nx/skin/skin_output_memo.h"

#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/skin/shadow_ranges.h"
#include "tests/nx/skin/compute_written.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <random>
#include <string>
#include <vector>

namespace nx::nvn::replay {
namespace {

// Guest memory of the tests: no shadows, so the memo reads these bytes.
alignas(64) uint8_t g_guest[256 * 1024];

uint64_t at(uint64_t offset) {
    return reinterpret_cast<uintptr_t>(g_guest) + offset;
}
const void* ptr(uint64_t offset) {
    return g_guest + offset;
}

class SkinOutputMemoTest : public ::testing::Test {
public:
    void SetUp() override {
        reset_compute_ranges();
        reset_skin_output_memo();
        set_memo_switches_for_testing(1, true);
        for (size_t i = 0; i < sizeof g_guest; ++i) g_guest[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    void TearDown() override {
        reset_skin_output_memo();
        set_memo_switches_for_testing(1, true);
    }
    static const std::vector<SkinOutputMemoRecord>& records() { return skin_output_memo().records; }
};

// --- The naive model -------------------------------------------------------

uint64_t g_model_evictions = 0;

struct ModelRecord {
    uint64_t start, count, stride, epoch, version;
    bool pending;
    std::vector<uint8_t> keys;
    uint64_t location;
};

// Every element on its own: an element leaves when a write touches its
// first 12 bytes; what stays of a record are its unbroken runs.
struct Model {
    std::vector<ModelRecord> records;
    uint64_t epoch = 0, sequence = 0;

    static std::vector<uint8_t> keys_of(const uint8_t* bytes, uint64_t count, uint64_t stride) {
        std::vector<uint8_t> k;
        for (uint64_t i = 0; i < count; ++i)
            k.insert(k.end(), bytes + i * stride, bytes + i * stride + 12);
        return k;
    }
    void note(uint64_t h, uint64_t n) {
        if (!h || !n || h + n < h) return;
        std::vector<ModelRecord> out;
        for (const ModelRecord& r : records) {
            uint64_t run = 0;
            auto flush = [&](uint64_t end) {
                if (end == run) return;
                ModelRecord p = r;
                p.start = r.start + run * r.stride;
                p.count = end - run;
                if (!r.keys.empty())
                    p.keys.assign(r.keys.begin() + run * 12, r.keys.begin() + end * 12);
                if (r.location) p.location = r.location + run * r.stride;
                out.push_back(p);
            };
            for (uint64_t k = 0; k < r.count; ++k) {
                const uint64_t e = r.start + k * r.stride;
                if (h < e + 12 && e < h + n) {
                    flush(k);
                    run = k + 1;
                }
            }
            flush(r.count);
        }
        records = out;
    }
    void compact() {
        for (;;) {
            uint64_t keys = 0;
            for (const ModelRecord& r : records) keys += r.keys.size();
            if (records.size() <= 1024 && keys <= 0x2000000) return;
            auto oldest = records.end();
            for (auto it = records.begin(); it != records.end(); ++it)
                if (!it->pending && (oldest == records.end() || it->version < oldest->version))
                    oldest = it;
            if (oldest == records.end()) return;
            records.erase(oldest);
            ++g_model_evictions;
        }
    }
    void add(uint64_t start, uint64_t count, uint64_t stride, const uint8_t* bytes) {
        note(start, count * stride);
        records.push_back({start, count, stride, epoch, ++sequence, true,
                           bytes ? keys_of(bytes, count, stride) : std::vector<uint8_t>{}, 0});
        compact();
    }
    static bool inside(const ModelRecord& r, uint64_t h, uint64_t n) {
        return r.start >= h && r.start + r.count * r.stride <= h + n;
    }
    void locate(uint64_t s, uint64_t h, uint64_t n) {
        for (ModelRecord& r : records)
            if (r.pending && r.epoch == epoch && inside(r, h, n)) r.location = s + (r.start - h);
    }
    void refresh(uint64_t s, uint64_t h, uint64_t n) {
        std::vector<ModelRecord> out;
        for (ModelRecord& r : records) {
            if (r.pending && inside(r, h, n) && r.location == s + (r.start - h)) {
                r.keys = keys_of(reinterpret_cast<const uint8_t*>(r.location), r.count, r.stride);
                if (r.keys != keys_of(reinterpret_cast<const uint8_t*>(r.start), r.count, r.stride))
                    continue;
                r.pending = false;
                r.version = ++sequence;
            }
            out.push_back(r);
        }
        records = out;
        compact();
    }
    // Bytes only change through notes, so a record's keys always hold: the
    // answer is the first matching record whose epoch still counts.
    template <class Matches> bool find(Matches matches) {
        for (ModelRecord& r : records) {
            if (!matches(r)) continue;
            if (r.pending && r.epoch != epoch) continue;
            if (!(r.pending && r.keys.empty())) r.version = ++sequence;
            return true;
        }
        return false;
    }
    bool output(uint64_t h, uint64_t e, uint64_t g) {
        return find([&](const ModelRecord& r) {
            if (r.stride != g || h < r.start || (h - r.start) % g) return false;
            const uint64_t i = (h - r.start) / g;
            return i < r.count && r.count - i >= e;
        });
    }
    bool bytes(uint64_t p, uint64_t a) {
        return find([&](const ModelRecord& r) {
            return p >= r.start && (p - r.start) / r.stride < r.count &&
                   (p - r.start) % r.stride + a <= 12;
        });
    }
    bool hit(uint64_t p, uint64_t a) {
        if (!p || a < 1 || a > 12) return false;
        if (bytes(p, a)) return true;
        compact();
        return false;
    }
};

std::string describe(const SkinOutputMemoRecord& r) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "start %#llx count %llu stride %llu epoch %llu version %llu "
                  "pending %d location %#llx keys %zu",
                  (unsigned long long)r.start, (unsigned long long)r.count,
                  (unsigned long long)r.stride, (unsigned long long)r.epoch,
                  (unsigned long long)r.version, r.pending, (unsigned long long)r.shadow_location,
                  r.keys.size());
    return text;
}

void expect_same_records(const std::vector<SkinOutputMemoRecord>& real, const Model& model,
                         const char* when) {
    ASSERT_EQ(real.size(), model.records.size()) << when;
    for (size_t k = 0; k < real.size(); ++k) {
        const SkinOutputMemoRecord& r = real[k];
        const ModelRecord& m = model.records[k];
        const bool same = r.start == m.start && r.count == m.count && r.stride == m.stride &&
                          r.epoch == m.epoch && r.version == m.version &&
                          (r.pending != 0) == m.pending && r.keys == m.keys &&
                          r.shadow_location == m.location && r.invalid == 0;
        ASSERT_TRUE(same) << when << ": record " << k << " is " << describe(r);
    }
}

// One random run: the memo's answers against the model's at every question,
// and the record lists every so often. Returns the memo's final records.
size_t g_most_records = 0; // the largest record list a run reached

std::vector<SkinOutputMemoRecord> random_run(uint64_t seed, int verify_mode, bool fast_trim) {
    reset_compute_ranges();
    reset_skin_output_memo();
    set_memo_switches_for_testing(verify_mode, fast_trim);
    for (size_t i = 0; i < sizeof g_guest; ++i) g_guest[i] = static_cast<uint8_t>(i * 13 + 1);
    Model model;
    std::mt19937_64 random(seed);
    const auto pick = [&](uint64_t n) { return n ? random() % n : 0; };
    const uint64_t strides[] = {12, 16, 32, 48, 64};
    std::list<std::vector<uint8_t>> shadows; // every shadow lives to the end
    const uint64_t size = sizeof g_guest;

    for (int step = 0; step < 6000; ++step) {
        const uint64_t what = pick(100);
        if (what < 30) {
            const uint64_t stride = strides[pick(5)];
            const uint64_t count = 1 + pick(4);
            const uint64_t start = 64 + pick(size - 64 - count * stride);
            const uint8_t* keys = pick(8) == 0 ? nullptr : static_cast<const uint8_t*>(ptr(start));
            add_memo_output(ptr(start), count, stride, keys);
            model.add(at(start), count, stride, keys);
        } else if (what < 45) {
            const uint64_t h = pick(size - 80), n = 1 + pick(80);
            note_memo_range_written(ptr(h), n);
            model.note(at(h), n);
            for (uint64_t k = 0; k < n; ++k) g_guest[h + k] ^= 0x5a;
        } else if (what < 50) {
            // A submit's write-back of one window: located, copied (the guest
            // already holds the bytes), one located output raced by the
            // guest, then confirmed.
            const uint64_t n = 1024 + pick(16384), h = pick(size - n);
            shadows.emplace_back(g_guest + h, g_guest + h + n);
            const uint64_t s = reinterpret_cast<uintptr_t>(shadows.back().data());
            locate_memo_outputs(shadows.back().data(), at(h), n);
            model.locate(s, at(h), n);
            if (pick(3) == 0)
                for (const ModelRecord& r : model.records)
                    if (r.pending && r.location == s + (r.start - at(h))) {
                        g_guest[r.start - at(0)] ^= 0xff;
                        break;
                    }
            refresh_memo_after_write_back(shadows.back().data(), at(h), n);
            model.refresh(s, at(h), n);
        } else if (what < 52) {
            advance_skin_output_memo_epoch();
            model.epoch += 1;
        } else if (what < 54) {
            compact_skin_output_memo();
            model.compact();
        } else {
            // Questions aimed at records most of the time.
            uint64_t p = pick(size);
            uint64_t stride = strides[pick(5)];
            if (!model.records.empty() && pick(4) != 0) {
                const ModelRecord& r = model.records[pick(model.records.size())];
                stride = r.stride;
                p = r.start - at(0) + pick(r.count) * r.stride +
                    (pick(3) == 0 ? pick(r.stride) : 0);
            }
            const uint64_t kind = pick(3);
            bool real = false, expected = false;
            if (kind == 0) {
                const uint64_t e = 1 + pick(4);
                real = find_memo_output(ptr(p), e, stride);
                expected = model.output(at(p), e, stride);
            } else if (kind == 1) {
                const uint64_t a = 1 + pick(12);
                real = find_memo_bytes(ptr(p), a);
                expected = model.bytes(at(p), a);
            } else {
                const uint32_t a = static_cast<uint32_t>(pick(14));
                real = skin_output_memo_hit(ptr(p), a);
                expected = model.hit(at(p), a);
            }
            if (real != expected) {
                ADD_FAILURE() << "seed " << seed << " step " << step << " question " << kind
                              << " at " << p << ": memo " << real << ", model " << expected;
                return {};
            }
        }
        g_most_records = std::max(g_most_records, skin_output_memo().records.size());
        if (step % 250 == 0 || step == 5999) {
            expect_same_records(skin_output_memo().records, model, "during the run");
            if (::testing::Test::HasFatalFailure()) return {};
        }
    }
    return skin_output_memo().records;
}

TEST_F(SkinOutputMemoTest, AnswersAndRecordsFollowANaiveModel) {
    for (const uint64_t seed : {1ull, 2ull, 3ull}) {
        const std::vector<SkinOutputMemoRecord> trimmed = random_run(seed, 1, true);
        ASSERT_FALSE(HasFailure());
        const std::vector<SkinOutputMemoRecord> rebuilt = random_run(seed, 1, false);
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(trimmed.size(), rebuilt.size());
        for (size_t k = 0; k < trimmed.size(); ++k)
            ASSERT_EQ(describe(trimmed[k]), describe(rebuilt[k])) << seed << " record " << k;
        // Bytes only change through notes here, so comparing always gives
        // the answer the skips give.
        random_run(seed, 0, true);
        random_run(seed, 2, true);
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(skin_output_memo().verify_wrong, 0u);
    }
    EXPECT_GE(g_most_records, kMemoMostRecords) << "the runs reach the bound compaction keeps";
    EXPECT_GT(g_model_evictions, 0u);
}

TEST_F(SkinOutputMemoTest, RunsPastTheRecordLimitEvictTheOldestConfirmed) {
    // Confirmed one-element outputs, far more than the memo keeps.
    std::vector<uint8_t> shadow(g_guest, g_guest + 1200 * 16);
    for (uint64_t k = 0; k < 1200; ++k) add_memo_output(ptr(k * 16), 1, 16, g_guest + k * 16);
    EXPECT_EQ(records().size(), 1200u) << "pending outputs are never evicted";
    locate_memo_outputs(shadow.data(), at(0), shadow.size());
    refresh_memo_after_write_back(shadow.data(), at(0), shadow.size());
    ASSERT_EQ(records().size(), kMemoMostRecords);
    EXPECT_EQ(records().front().start, at(176 * 16)) << "the first confirmed went first";
    for (const SkinOutputMemoRecord& r : records()) EXPECT_EQ(r.pending, 0);
}

TEST(SkinOutputMemoSlots, TheSlotHashGivesItsVector) {
    EXPECT_EQ(memo_slot_index(0x7000123450ull, 1024, 48), 11964u);
    EXPECT_EQ(memo_slot_index(0x10, 12, 0), 3070u);
    EXPECT_EQ(memo_slot_index(0, 0, 0), 0u);
    EXPECT_EQ(memo_slot_index(~0ull, ~0ull, ~0ull), 343u);
}

TEST_F(SkinOutputMemoTest, ByteQuestionsAnswerWithinAnElementsFirstTwelveBytes) {
    add_memo_output(ptr(0x100), 4, 32, g_guest + 0x100);
    struct Case {
        uint64_t offset;
        uint32_t a;
        bool hit;
    } cases[] = {
        {0x100, 12, true},          {0x104, 8, true},        {0x104, 9, false},
        {0x100 + 96, 12, true},     {0x100 + 128, 1, false}, {0x100 + 12, 1, false},
        {0x100 + 32 + 11, 1, true}, {0xff, 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(skin_output_memo_hit(ptr(c.offset), c.a), c.hit) << c.offset << " " << c.a;
}

TEST_F(SkinOutputMemoTest, ZeroOrThirteenBytesAnswerFalseWithoutASearch) {
    add_memo_output(ptr(0x100), 4, 32, g_guest + 0x100);
    const SkinOutputMemo& m = skin_output_memo();
    for (const uint32_t a : {0u, 13u}) {
        const uint64_t checks = m.checks;
        EXPECT_FALSE(skin_output_memo_hit(ptr(0x100), a));
        EXPECT_EQ(m.checks, checks + 1) << "counted";
        EXPECT_EQ(m.slots[memo_slot_index(at(0x100), a, 0)].stamp, 0u) << "no slot filled";
    }
    EXPECT_FALSE(skin_output_memo_hit(nullptr, 12));
    EXPECT_TRUE(skin_output_memo_hit(ptr(0x100), 12));
    EXPECT_NE(m.slots[memo_slot_index(at(0x100), 12, 0)].stamp, 0u);
}

// From the third identical miss on, the answer is the settled no the second
// remembered. Whatever happens between two questions, the next answers as a
// fresh memo with the same records would.
TEST_F(SkinOutputMemoTest, ARepeatedMissIsCountedAndEndsWithTheFirstRecordThatAnswersIt) {
    struct Case {
        const char* what;
        void (*between)();
        bool answer;
    } cases[] = {
        {"nothing", [] {}, false},
        {"a record elsewhere", [] { add_memo_output(ptr(0x900), 1, 16, g_guest + 0x900); }, false},
        {"a record at the question", [] { add_memo_output(ptr(0x800), 1, 16, g_guest + 0x800); },
         true},
        {"a pending record without keys", [] { add_memo_output(ptr(0x7f0), 2, 16, nullptr); },
         true},
        {"a record around the question, then one elsewhere",
         [] {
             add_memo_output(ptr(0x7c0), 4, 64, g_guest + 0x7c0);
             add_memo_output(ptr(0x900), 1, 16, g_guest + 0x900);
         },
         true},
        {"a write over the question", [] { note_memo_range_written(ptr(0x800), 12); }, false},
        {"a new epoch", [] { advance_skin_output_memo_epoch(); }, false},
    };
    const SkinOutputMemo& m = skin_output_memo();
    for (const Case& c : cases) {
        reset_skin_output_memo();
        add_memo_output(ptr(0x100), 4, 32, g_guest + 0x100);
        for (int k = 0; k < 3; ++k) {
            const uint64_t checks = m.checks;
            EXPECT_FALSE(skin_output_memo_hit(ptr(0x800), 12)) << c.what << " " << k;
            EXPECT_EQ(m.checks, checks + 1) << c.what << " " << k;
        }
        ASSERT_TRUE(std::any_of(std::begin(m.misses), std::end(m.misses),
                                [&](const SkinOutputMemoMiss& n) {
                                    return n.host == at(0x800) && n.era == m.slot_era;
                                }))
            << c.what << ": the miss is not remembered, and the case shows nothing";
        c.between();
        const uint64_t checks = m.checks;
        EXPECT_EQ(skin_output_memo_hit(ptr(0x800), 12), c.answer) << c.what;
        EXPECT_EQ(skin_output_memo_hit(ptr(0x800), 12), c.answer) << c.what << ", asked again";
        EXPECT_EQ(m.checks, checks + 2) << c.what;
    }
}

TEST_F(SkinOutputMemoTest, AWriteIntoFirstBytesSplitsAndOnePastThemLeavesTheElement) {
    add_memo_output(ptr(0x100), 4, 32, g_guest + 0x100);
    note_memo_range_written(ptr(0x100 + 32 + 12), 20); // bytes 12 to 31 of element 1
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].count, 4u);
    EXPECT_TRUE(find_memo_output(ptr(0x100), 4, 32));

    note_memo_range_written(ptr(0x100 + 64), 1); // element 2's first byte
    ASSERT_EQ(records().size(), 2u);
    EXPECT_EQ(records()[0].start, at(0x100));
    EXPECT_EQ(records()[0].count, 2u);
    EXPECT_EQ(records()[1].start, at(0x100 + 96));
    EXPECT_EQ(records()[1].count, 1u);
    EXPECT_EQ(records()[1].keys, std::vector<uint8_t>(g_guest + 0x160, g_guest + 0x16c));
    EXPECT_FALSE(skin_output_memo_hit(ptr(0x100 + 64), 1));
    EXPECT_TRUE(skin_output_memo_hit(ptr(0x100 + 96), 12));
    EXPECT_FALSE(find_memo_output(ptr(0x100), 3, 32));
    EXPECT_TRUE(find_memo_output(ptr(0x100), 2, 32));
}

// Null questions take the search; a question its slot settled as a miss is
// answered before it, and still counts and prints; a confirmed record's
// repeated question is answered from its remembered repeat from the third
// on, and its line shows the hits before the millionth check's own.
TEST_F(SkinOutputMemoTest, OnlyAMillionChecksPrintTheCmd105Line) {
    struct Case {
        bool repeat, settled;
        const char* line;
    } cases[] = {
        {false, false,
         "cmd105: 1048576 skin-output checks; memo hits 0; verify: 0 checked, 0 would "
         "have been wrong"},
        {false, true,
         "cmd105: 1048576 skin-output checks; memo hits 0; verify: 0 checked, 0 would "
         "have been wrong"},
        {true, false,
         "cmd105: 1048576 skin-output checks; memo hits 1048574; verify: 0 checked, 0 "
         "would have been wrong"},
    };
    for (const Case& c : cases) {
        reset_skin_output_memo();
        const void* question = nullptr;
        if (c.settled) {
            add_memo_output(ptr(0x100), 1, 12, g_guest + 0x100);
            question = ptr(0x800);
        }
        if (c.repeat) {
            add_memo_output(ptr(0x100), 1, 12, g_guest + 0x100);
            locate_memo_outputs(g_guest + 0x100, at(0x100), 12);
            refresh_memo_after_write_back(g_guest + 0x100, at(0x100), 12);
            question = ptr(0x100);
        }
        ::testing::internal::CaptureStderr();
        for (uint32_t k = 0; k < (1u << 20) + 5; ++k)
            ASSERT_EQ(skin_output_memo_hit(question, 12), c.repeat) << k;
        const std::string printed = ::testing::internal::GetCapturedStderr();
        size_t lines = 0;
        for (size_t p = printed.find("cmd105: "); p != std::string::npos;
             p = printed.find("cmd105: ", p + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << printed;
        EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
    }
}

// A byte the memo was not told of changes under a record: the comparison
// catches it, the skip does not. Asked as an output and as the uniform
// readers' repeated byte question, which has a shorter path of its own.
TEST_F(SkinOutputMemoTest, VerifyModesCompareOrSkipAsTheyClaim) {
    struct Case {
        int mode;
        bool answer_after_change;
        uint64_t hits, checked, wrong;
    } cases[] = {{0, false, 0, 0, 0}, {1, true, 2, 0, 0}, {2, false, 0, 2, 1}};
    for (const bool bytes : {false, true}) {
        const auto ask = [bytes] {
            return bytes ? skin_output_memo_hit(ptr(0x200), 12)
                         : find_memo_output(ptr(0x200), 2, 16);
        };
        for (const Case& c : cases) {
            const std::string label = std::to_string(c.mode) + (bytes ? ", bytes" : ", output");
            reset_skin_output_memo();
            set_memo_switches_for_testing(c.mode, true);
            add_memo_output(ptr(0x200), 2, 16, g_guest + 0x200);
            // Written back and confirmed, as the readers' questions find them.
            locate_memo_outputs(g_guest + 0x200, at(0x200), 32);
            refresh_memo_after_write_back(g_guest + 0x200, at(0x200), 32);
            ASSERT_EQ(skin_output_memo().records[0].pending, 0) << label;
            ASSERT_TRUE(ask()) << label; // compares: first time
            ASSERT_TRUE(ask()) << label;
            g_guest[0x200] ^= 1;
            EXPECT_EQ(ask(), c.answer_after_change) << label;
            g_guest[0x200] ^= 1;
            const SkinOutputMemo& m = skin_output_memo();
            EXPECT_EQ(m.memo_hits, c.hits) << label;
            EXPECT_EQ(m.verify_checked, c.checked) << label;
            EXPECT_EQ(m.verify_wrong, c.wrong) << label;
            if (bytes && !c.answer_after_change) {
                EXPECT_TRUE(m.records.empty()) << label << ": compacted after the miss";
                continue;
            }
            ASSERT_EQ(m.records.size(), 1u) << label;
            EXPECT_EQ(m.records[0].invalid, c.answer_after_change ? 0 : 1) << label;
            if (c.answer_after_change) {
                EXPECT_EQ(m.records[0].version, m.sequence) << label;
            }
        }
    }
}

// The third identical question is answered from the remembered repeat, not
// the slot. A question that takes the same slot in between, or a write over
// the element, must send the next one back through the slot, which then
// holds the question again.
TEST_F(SkinOutputMemoTest, ARememberedRepeatAnswersOnlyWhileItsSlotWould) {
    add_memo_output(ptr(0x100), 4, 16, g_guest + 0x100);
    locate_memo_outputs(g_guest + 0x100, at(0x100), 64);
    refresh_memo_after_write_back(g_guest + 0x100, at(0x100), 64);
    const uint32_t slot = memo_slot_index(at(0x120), 12, 0);
    uint64_t other = 0; // a question outside the record that takes the same slot
    uint32_t bytes = 0;
    for (uint64_t o = 0x1000; o < sizeof g_guest && !other; o += 16)
        for (uint32_t a = 1; a <= 12 && !other; ++a)
            if (memo_slot_index(at(o), a, 0) == slot) other = o, bytes = a;
    ASSERT_NE(other, 0u);
    const SkinOutputMemo& m = skin_output_memo();
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(skin_output_memo_hit(ptr(0x120), 12)) << k;
    EXPECT_EQ(m.memo_hits, 2u);
    EXPECT_FALSE(skin_output_memo_hit(ptr(other), bytes));
    EXPECT_EQ(m.slots[slot].host, at(other));
    EXPECT_TRUE(skin_output_memo_hit(ptr(0x120), 12));
    EXPECT_EQ(m.slots[slot].host, at(0x120)) << "the slot took the question back";
    EXPECT_EQ(m.memo_hits, 3u);
    EXPECT_EQ(m.records[0].version, m.sequence);
    EXPECT_TRUE(skin_output_memo_hit(ptr(0x120), 12));
    note_memo_range_written(ptr(0x120), 1);
    EXPECT_FALSE(skin_output_memo_hit(ptr(0x120), 12));
    EXPECT_EQ(m.checks, 7u);
}

// A remembered repeat stops at any memo event (here a new epoch, which
// changes neither the records nor a slot), and also where the record's
// state changes with no event at all: the verify mode is switched, or the
// record was compared through a shadow (its bytes found equal there, or
// not) that has gone again by the next question. Each then answers as the
// search does.
TEST_F(SkinOutputMemoTest, ARememberedRepeatEndsWithTheStateItSkippedOn) {
    struct Case {
        const char* what;
        int mode;   // switched to after the repeat was remembered
        int shadow; // 0 none; 1 a shadow of equal bytes; 2 one byte differs
        bool epoch;
        bool answer;            // of the next question
        uint64_t hits, checked; // of that question
    } cases[] = {
        {"nothing between", 1, 0, false, true, 1, 0},
        {"a new epoch", 1, 0, true, true, 0, 0},
        {"mode 2", 2, 0, false, true, 0, 1},
        {"mode 0", 0, 0, false, true, 0, 0},
        {"compared equal in a shadow", 1, 1, false, true, 0, 0},
        {"compared unequal in a shadow", 1, 2, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        reset_compute_ranges();
        reset_skin_output_memo();
        set_memo_switches_for_testing(1, true);
        add_memo_output(ptr(0x100), 4, 16, g_guest + 0x100);
        locate_memo_outputs(g_guest + 0x100, at(0x100), 64);
        refresh_memo_after_write_back(g_guest + 0x100, at(0x100), 64);
        // The element question's slot is filled before the repeat is, so
        // asking it again below resets no slot.
        ASSERT_TRUE(find_memo_output(ptr(0x100), 4, 16)) << c.what;
        for (int k = 0; k < 3; ++k) ASSERT_TRUE(skin_output_memo_hit(ptr(0x120), 12)) << c.what;
        const SkinOutputMemo& m = skin_output_memo();
        const uint64_t events = m.events;
        if (c.mode != 1) set_memo_switches_for_testing(c.mode, true);
        if (c.shadow) {
            ASSERT_NO_FATAL_FAILURE(nx::test::insert_compute_written(ptr(0x100), 64));
            if (c.shadow == 2) shadow_ranges().find(at(0x100))->second.copy.host[0x20] ^= 1;
            EXPECT_EQ(find_memo_output(ptr(0x100), 4, 16), c.shadow == 1) << c.what;
            reset_compute_ranges();
        }
        if (c.epoch) advance_skin_output_memo_epoch();
        ASSERT_EQ(m.events, events + (c.epoch ? 1 : 0))
            << c.what << ": an unforeseen event, and the case shows nothing";
        const uint64_t hits = m.memo_hits, checked = m.verify_checked;
        EXPECT_EQ(skin_output_memo_hit(ptr(0x120), 12), c.answer) << c.what;
        EXPECT_EQ(m.memo_hits - hits, c.hits) << c.what;
        EXPECT_EQ(m.verify_checked - checked, c.checked) << c.what;
    }
}

TEST_F(SkinOutputMemoTest, APendingRecordOfAnOldEpochNeverValidates) {
    add_memo_output(ptr(0x300), 1, 12, g_guest + 0x300);
    add_memo_output(ptr(0x400), 1, 12, nullptr); // no keys: accepted while its epoch lasts
    EXPECT_TRUE(skin_output_memo_hit(ptr(0x300), 12));
    EXPECT_TRUE(skin_output_memo_hit(ptr(0x400), 12));
    advance_skin_output_memo_epoch();
    EXPECT_FALSE(skin_output_memo_hit(ptr(0x300), 12));
    EXPECT_FALSE(skin_output_memo_hit(ptr(0x400), 12));
    compact_skin_output_memo();
    EXPECT_EQ(records().size(), 2u) << "it stays until a write overlaps it";
    note_memo_range_written(ptr(0x300), 1);
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(SkinOutputMemoTest, AWriteBackConfirmsFromTheShadowOrDrops) {
    add_memo_output(ptr(0x1000), 2, 16, nullptr);
    add_memo_output(ptr(0x1100), 2, 16, nullptr);
    std::vector<uint8_t> shadow(g_guest + 0x1000, g_guest + 0x1200);
    locate_memo_outputs(shadow.data(), at(0x1000), shadow.size());
    EXPECT_EQ(records()[0].shadow_location, reinterpret_cast<uintptr_t>(shadow.data()));
    EXPECT_EQ(records()[1].shadow_location, reinterpret_cast<uintptr_t>(shadow.data()) + 0x100);
    g_guest[0x1100 + 16] ^= 1; // the guest's bytes differ from the shadow's there
    refresh_memo_after_write_back(shadow.data(), at(0x1000), shadow.size());
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].pending, 0);
    EXPECT_EQ(records()[0].keys.size(), 24u);
    advance_skin_output_memo_epoch();
    EXPECT_TRUE(skin_output_memo_hit(ptr(0x1000), 12)) << "confirmed outputs outlive the submit";
}

TEST_F(SkinOutputMemoTest, TheGenerationWrapClearsEveryStamp) {
    add_memo_output(ptr(0x100), 1, 12, g_guest + 0x100);
    EXPECT_TRUE(find_memo_bytes(ptr(0x100), 4));
    SkinOutputMemo& m = skin_output_memo();
    m.generation = ~0ull;
    m.slots[memo_slot_index(at(0x100), 4, 0)].stamp = ~0ull; // as if filled just now
    add_memo_output(ptr(0x200), 1, 12, g_guest + 0x200);
    EXPECT_EQ(m.generation, 1u);
    EXPECT_EQ(m.slots[memo_slot_index(at(0x100), 4, 0)].stamp, 0u);
    EXPECT_TRUE(find_memo_bytes(ptr(0x100), 4));
    EXPECT_TRUE(find_memo_bytes(ptr(0x200), 4));
}

} // namespace
} // namespace nx::nvn::replay
