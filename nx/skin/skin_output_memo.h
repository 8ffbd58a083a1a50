// Where skinned outputs computed from a replaced palette lie in host memory,
// with the first 12 bytes of each element. A morph over such an output, and a
// uniform reader about to substitute a transform, ask it first: neither may
// transform those bytes again. Every recorded write over an element's first
// 12 bytes forgets that element, answers are confirmed against the bytes they
// were made from, and a slot per question remembers its candidates so that a
// repeated question costs one validation. Replay thread only; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace nx::nvn {
struct ShaderRecord;
}

namespace nx::nvn::replay {

struct WriteBackRegion;

struct SkinOutputMemoRecord {
    uint64_t start = 0;  // host address of element 0
    uint64_t count = 0;  // elements
    uint64_t stride = 0; // bytes per element, at least 12
    uint64_t epoch = 0;
    uint64_t version = 0;
    uint8_t pending = 1;          // still in a shadow of the submit that made it
    std::vector<uint8_t> keys;    // first 12 bytes of each element, or empty
    uint64_t shadow_location = 0; // the bytes inside a write-back region's shadow
    uint8_t invalid = 0;
    uint64_t last_event = 0;
    const uint8_t* last_bytes = nullptr;
};

inline constexpr uint32_t kMemoSlots = 16384;
inline constexpr uint32_t kMemoCandidates = 8;
inline constexpr size_t kMemoMostRecords = 1024;
inline constexpr uint64_t kMemoMostKeyBytes = 0x2000000; // 32 MiB

struct SkinOutputMemoSlot {
    uint64_t stamp = 0; // the generation it was filled in
    uint64_t host = 0, number = 0, stride = 0;
    uint32_t candidate_count = 0;
    uint32_t next_index = 0;
    uint32_t candidates[kMemoCandidates] = {};
    uint8_t overflow = 0;
};

// A byte question the memo answered through its slot's first candidate,
// remembered under a cheaper index than the slot hash. The era moves with
// every event, every generation change, every slot reset or overflow and
// every change of a record's state that neither covers, so while it stands
// the slot would give the same record the same unchanged-bytes acceptance:
// a repeat then needs no look at the slot or at the record's fields.
struct SkinOutputMemoRepeat {
    uint64_t host = 0;
    uint32_t bytes = 0, unused = 0;
    uint64_t era = 0; // 0 never matches: a memo's starts at 1
    SkinOutputMemoRecord* record = nullptr;
};
// Two ways per index, the last filled first: two questions of one draw that
// share an index do not push each other out.
struct alignas(64) SkinOutputMemoRepeatSet {
    SkinOutputMemoRepeat way[2];
};
static_assert(sizeof(SkinOutputMemoRepeatSet) == 64, "one cache line per index");
inline constexpr uint32_t kMemoRepeatSets = 256;

// A byte question its slot settled as a miss, remembered under the repeats'
// index in a table of its own (a no never pushes out a remembered hit). It
// holds while the era stands: no record can have come to answer it.
struct SkinOutputMemoMiss {
    uint64_t host = 0;
    uint64_t era = 0; // 0 never matches
    uint32_t bytes = 0, unused = 0;
};

// The fields a repeated question reads and raises come first, in one cache
// line; the two it raises after the check count are kept apart, as one
// vector update of both waits longer on the last one's store.
struct alignas(64) SkinOutputMemo {
    uint64_t events = 0;
    uint64_t slot_era = 1; // what a remembered repeat holds in (see above)
    uint64_t memo_hits = 0;
    uint64_t checks = 0; // of skin_output_memo_hit
    uint64_t sequence = 0;
    uint64_t verify_checked = 0, verify_wrong = 0;
    std::vector<SkinOutputMemoRecord> records; // oldest first
    uint8_t dirty = 0;
    std::unique_ptr<SkinOutputMemoSlot[]> slots{new SkinOutputMemoSlot[kMemoSlots]};
    uint64_t generation = 1;
    uint64_t epoch = 0;
    SkinOutputMemoRepeatSet repeats[kMemoRepeatSets];
    SkinOutputMemoMiss misses[kMemoRepeatSets];
};

SkinOutputMemo& skin_output_memo();

// The slot of the question (host, elements or bytes, stride; 0 for bytes).
inline uint32_t memo_slot_index(uint64_t h, uint64_t e, uint64_t g) {
    uint64_t c = (h >> 4) ^ (e * 0x9e3779b97f4a7c15ull) ^ (g * 0xbf58476d1ce4e5b9ull);
    c = (c ^ (c >> 30)) * 0xbf58476d1ce4e5b9ull;
    c = (c ^ (c >> 27)) * 0x94d049bb133111ebull;
    return static_cast<uint32_t>((c ^ (c >> 31)) & 0x3fff);
}

// VORELIN_PARALLEL105 (0 always compares, 1 skips an unchanged comparison,
// 2 compares what 1 would skip and counts it) and VORELIN_PARALLEL141 (trim
// records in place where no split is needed), each read once.
int memo_verify_mode();
bool memo_fast_trim();
// In place of the environment, and an empty memo: tests and the probe.
void set_memo_switches_for_testing(int verify_mode, bool fast_trim);
void reset_skin_output_memo();

// Whether a record holds [h, +e·g) on an element boundary, with stride g.
bool find_memo_output(const void* h, uint64_t e, uint64_t g);
// Whether the a bytes at p lie in the first 12 bytes of one element.
bool find_memo_bytes(const void* p, uint64_t a);
bool validate_memo_record(SkinOutputMemoRecord& record);
// A write of [h, +n): every element whose first 12 bytes it touches leaves.
void note_memo_range_written(const void* h, uint64_t n);
void add_memo_output(const void* start, uint64_t count, uint64_t stride, const uint8_t* bytes);
// At write-back collection: the region {shadow s, host h, n bytes} holds the
// bytes of this epoch's pending records inside it.
void locate_memo_outputs(const void* s, uint64_t h, uint64_t n);
// After the region was copied to guest memory: its pending records are
// confirmed from the shadow's bytes, or dropped.
void refresh_memo_after_write_back(const void* s, uint64_t h, uint64_t n);
void refresh_memo_after_region(const WriteBackRegion& region);
void compact_skin_output_memo();
// Per submit: pending records of earlier submits stop validating.
void advance_skin_output_memo_epoch();

// The uniform readers' question: a bytes (1 to 12) at p are the start of a
// memoised element. Counts the check; every 2^20th prints the cmd105 line.
bool skin_output_memo_hit(const void* p, uint32_t a);

// The dispatch replay's two steps: the memo-hit mark of a recognised morph
// whose input is a memoised output, and after any dispatch the storage its
// program wrote, with the output recorded when memoisable.
void query_memo_for_dispatch();
void note_memo_dispatch_outputs(const ShaderRecord* program, uint32_t x, bool written_args);

} // namespace nx::nvn::replay
