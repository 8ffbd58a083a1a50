// The voice-over cut: stream slots keyed by the guest decoder's handle, armed
// from the same bindings snapshot the rebuilt tutorial message was made from.
#include "nx/plat/voice_cut.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace nx::plat {

namespace {

constexpr uint32_t kHcaHeader = 0x00414348; // "HCA" and a zero byte
// Drops the top bit of each header byte, so a header with those bits set still counts as the start
// of a stream.
constexpr uint32_t kHeaderMask = 0x7F7F7F7F;
constexpr size_t kDigestBytes = 96;
constexpr uint32_t kFadeSamples = 128;
// Kept as silence where the name was: about 59 ms.
constexpr uint32_t kPauseSamples = 2816;
// Larger blocks pass through unchanged and do not advance the stream's position.
constexpr uint32_t kMaxBlock = 128;

// A record's place here is also its index into the flags. In a record with two ranges the second
// must come later, because the end of the last flagged range frees the slot.
constexpr VoiceCutRecord kGameRecords[] = {
    {1, 0x070A50105ABFDF18ull, {0, "A", 1710, 1925}, false, {}},
    {2, 0x132BF3548A893220ull, {6, "L", 2775, 3015}, false, {}},
    {3, 0x5517B36483E04FCFull, {7, "R", 2680, 2950}, false, {}},
    {4, 0x6C480A433C7E7035ull, {2, "X", 2260, 2507}, false, {}},
    {5, 0x669702DE78B42CA3ull, {3, "Y", 3245, 3559}, true, {1, "B", 5835, 6114}},
    {6, 0xA8CC84E4C4CA4942ull, {10, "+", 1535, 1810}, false, {}},
    {7, 0x75870FC43157DD55ull, {0, "Cross", 370, 860}, false, {}},
};

// One decoder stream being cut, from its recognised header to the end of its last flagged range.
struct StreamSlot {
    uint64_t key; // the guest decoder handle; 0 = free
    // Points into the records in use, so their storage must outlive the stream.
    const VoiceCutRecord* record;
    // Bit 0 cuts range1, bit 1 range2. Being a copy, it keeps a later arming from changing a cut
    // already running.
    uint32_t flags;    // copied at stream start
    // Counts removed samples too, so it stays in step with the file's own time line.
    uint32_t position; // input samples consumed so far
    uint64_t sequence; // of its start
};
static_assert(sizeof(StreamSlot) == 32);

// The mutex guards everything but `active`, which mirrors the number of occupied slots.
struct TutorialVoiceCut {
    std::span<const VoiceCutRecord> records{kGameRecords};
    uint32_t flags[kVoiceCutMaxRecords]{};
    StreamSlot slots[kVoiceCutSlots]{};
    std::mutex mutex;
    // Read without the lock, so blocks of streams without a cut cost one load.
    std::atomic<uint32_t> active{0};
    uint64_t sequence = 0;

    // Call only with the lock held and on an occupied slot; a free one would take the count below
    // zero.
    void clear(StreamSlot& slot) {
        slot = StreamSlot{};
        active.fetch_sub(1, std::memory_order_relaxed);
    }
};

TutorialVoiceCut& voice_cut() {
    static TutorialVoiceCut state;
    return state;
}

// Four bits per action, so action 10 is read from bit 40. The mask on the action keeps the shift
// below 64.
uint32_t field_of(uint64_t map, uint32_t action) {
    return static_cast<uint32_t>(map >> (4 * (action & 15)) & 15);
}

// Compares the names as text and not the button numbers, because the same button is called
// differently under each layout kind. A missing name counts as different.
bool name_differs(const TutorialBindings& b, const VoiceCutRange& range) {
    const char* bound = button_name(b.layout_kind, field_of(b.gamepad_map, range.action));
    return bound == nullptr || std::strcmp(bound, range.spoken) != 0;
}

// The byte at `index` of the two pieces taken as one.
uint8_t byte_at(const uint8_t* first, size_t first_length, const uint8_t* second, size_t index) {
    return index < first_length ? first[index] : second[index - first_length];
}

// What a range makes of absolute input sample u: removed (false), or kept
// with `gain` applied.
bool keep_sample(uint32_t u, uint32_t s, uint32_t e, float& gain) {
    // Signed 64-bit values let start - 256 go below zero for a range near the start of the file.
    // With record 1 the bounds are 82048 and 92416.
    const int64_t v = u, start = s, end = e;
    if (v >= start - 256 && v <= start - 129) {
        // Fades out over 128 samples, from gain 1 at start - 256 to 0 at start - 129: 81792 to
        // 81919 in record 1.
        gain *= static_cast<float>(start - 129 - v) / 127.0f;
    } else if (v >= start - 128 && v <= start + kPauseSamples - 129 && v < end - 128) {
        // The silent pause, 81920 to 84735 in record 1. In a range too short for the full pause it
        // stops where the fade-in begins, and nothing is removed.
        gain = 0.0f;
    } else if (v >= start + kPauseSamples - 128 && v <= end - 129) {
        // Only this middle part shortens the audio: 84736 to 92287 in record 1, which is 7552
        // samples or 59 whole blocks.
        return false;
    } else if (v >= end - 128 && v <= end - 1) {
        // Fades back in from 0 at end - 128 to full gain at end - 1.
        gain *= static_cast<float>(v - end + 128) / 127.0f;
    }
    return true;
}

} // namespace

std::span<const VoiceCutRecord> game_voice_cut_records() {
    return kGameRecords;
}

uint64_t fnv1a64(const uint8_t* bytes, size_t size, uint64_t basis) {
    uint64_t h = basis;
    for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
    return h;
}

// Flags are set anew for each record of the family, and become 0 when all spoken names are right,
// which undoes an earlier arming. They last until the next one and reach streams that start
// afterwards.
void arm_voice_cut(int family, const TutorialBindings& bindings) {
    TutorialVoiceCut& vc = voice_cut();
    std::lock_guard lock(vc.mutex);
    for (size_t i = 0; i < vc.records.size(); ++i) {
        const VoiceCutRecord& r = vc.records[i];
        if (static_cast<int64_t>(r.family) != family) continue;
        uint32_t flags = 0;
        if (bindings.layout_kind == 0) {
            // Every spoken button name is wrong on keyboard and mouse.
            flags = r.has_range2 ? 3 : 1;
        } else {
            // In record 5, a right "Y" and a wrong "B" give flags 2, so only the second name is
            // cut.
            if (name_differs(bindings, r.range1)) flags |= 1;
            if (r.has_range2 && name_differs(bindings, r.range2)) flags |= 2;
        }
        vc.flags[i] = flags;
    }
}

void voice_cut_note_stream(uint64_t handle, const uint8_t* first, int32_t first_length,
                           const uint8_t* second, int32_t second_length) {
    if (handle == 0 || first_length < 0 || second_length < 0) return;
    if ((first_length > 0 && !first) || (second_length > 0 && !second)) return;
    const size_t n1 = static_cast<size_t>(first_length);
    const size_t total = n1 + static_cast<size_t>(second_length);
    if (total < 4) return;

    uint32_t header = 0;
    // Goes through byte_at because the four bytes may be split between the two pieces.
    for (size_t i = 0; i < 4; ++i) header |= uint32_t{byte_at(first, n1, second, i)} << (8 * i);
    // Data without a header continues a stream and must leave its slot alone.
    if ((header & kHeaderMask) != kHcaHeader) return;

    uint64_t digest = 0; // matches no record
    // A header with top bits set, or fewer than 96 bytes, keeps digest 0. It still goes on to end
    // the old stream on this handle.
    if (header == kHcaHeader && total >= kDigestBytes) {
        uint8_t head[kDigestBytes];
        for (size_t i = 0; i < kDigestBytes; ++i) head[i] = byte_at(first, n1, second, i);
        digest = fnv1a64(head, kDigestBytes);
    }

    TutorialVoiceCut& vc = voice_cut();
    std::lock_guard lock(vc.mutex);
    StreamSlot* cleared = nullptr;
    StreamSlot* free_slot = nullptr;
    // Runs to the end without a break, since the handle's old slot may lie behind the first free
    // one.
    for (StreamSlot& slot : vc.slots) {
        if (slot.key == handle) {
            // A new stream on a handle ends the old one.
            vc.clear(slot);
            cleared = &slot;
        } else if (slot.key == 0 && !free_slot) {
            free_slot = &slot;
        }
    }

    const VoiceCutRecord* record = nullptr;
    uint32_t flags = 0;
    for (size_t i = 0; digest != 0 && i < vc.records.size(); ++i) {
        if (vc.records[i].digest == digest) {
            record = &vc.records[i];
            flags = vc.flags[i];
            break;
        }
    }
    // Comes after the old slot was cleared, so an unknown or unflagged file still stops the
    // previous cut.
    if (!record || flags == 0) return;

    StreamSlot* slot = cleared ? cleared : free_slot;
    if (!slot) {
        // With all 64 slots taken, the stream that started first gives way. Clearing it lowers the
        // count that is raised again below.
        slot = &vc.slots[0];
        for (StreamSlot& s : vc.slots)
            if (s.sequence < slot->sequence) slot = &s;
        vc.clear(*slot);
    }
    ++vc.sequence;
    *slot = StreamSlot{handle, record, flags, 0, vc.sequence};
    vc.active.fetch_add(1, std::memory_order_relaxed);
}

uint32_t voice_cut_process(uint64_t handle, float* const* channels, uint32_t count) {
    if (count < 1 || count > kMaxBlock || !channels) return count;
    TutorialVoiceCut& vc = voice_cut();
    // A relaxed load is enough as a hint; the slot itself is looked up under the lock.
    if (vc.active.load(std::memory_order_relaxed) == 0) return count;

    std::lock_guard lock(vc.mutex);
    StreamSlot* slot = nullptr;
    for (StreamSlot& s : vc.slots)
        if (s.key == handle && handle != 0) slot = &s;
    if (!slot) return count;

    const uint32_t f = slot->position;
    // Advanced before the samples are touched, so a block with a null channel still moves the
    // stream on.
    slot->position += count;

    struct Bounds {
        uint32_t s, e;
    } ranges[2];
    size_t n = 0;
    const VoiceCutRecord& r = *slot->record;
    if (slot->flags & 1)
        ranges[n++] = {voice_cut_sample_of(r.range1.start_ms),
                       voice_cut_sample_of(r.range1.end_ms)};
    if ((slot->flags & 2) && r.has_range2)
        ranges[n++] = {voice_cut_sample_of(r.range2.start_ms),
                       voice_cut_sample_of(r.range2.end_ms)};

    uint32_t result = count;
    float* samples = channels[0];
    if (samples) {
        bool touched = false;
        for (size_t k = 0; k < n; ++k) {
            // A block is touched only if it overlaps start - 256 to end - 1, which takes in the
            // fades. The 64-bit sum avoids wrapping.
            const int64_t block_end = int64_t{f} + count;
            if (block_end <= int64_t{ranges[k].s} - 256 || f >= ranges[k].e) continue;
            touched = true;
        }
        if (touched) {
            uint32_t kept = 0;
            for (uint32_t i = 0; i < count; ++i) {
                float gain = 1.0f;
                bool keep = true;
                for (size_t k = 0; k < n && keep; ++k)
                    keep = keep_sample(f + i, ranges[k].s, ranges[k].e, gain);
                if (!keep) continue;
                // Packs the kept samples in place. `kept` never exceeds `i`, so no sample is
                // overwritten before it is read.
                samples[kept++] = samples[i] * gain;
            }
            // May be 0 when the whole block lies in the removed part.
            result = kept;
        }
    }

    // The slot ends with the last flagged range.
    if (n > 0 && slot->position >= ranges[n - 1].e) vc.clear(*slot);
    if (n == 0) vc.clear(*slot);
    return result;
}

// Only the view is stored, so the caller's array must stay alive. Records past the sixteenth are
// ignored, and flags already set stay with their index.
void set_voice_cut_records(std::span<const VoiceCutRecord> records) {
    TutorialVoiceCut& vc = voice_cut();
    std::lock_guard lock(vc.mutex);
    vc.records = records.empty()
                     ? std::span<const VoiceCutRecord>(kGameRecords)
                     : records.first(std::min<size_t>(records.size(), kVoiceCutMaxRecords));
}

// Leaves the records in use as they are; only an empty span to set_voice_cut_records brings the
// game's back.
void reset_voice_cut() {
    TutorialVoiceCut& vc = voice_cut();
    std::lock_guard lock(vc.mutex);
    for (uint32_t& f : vc.flags) f = 0;
    for (StreamSlot& s : vc.slots) s = StreamSlot{};
    vc.active.store(0);
    vc.sequence = 0;
}

uint32_t voice_cut_flags(uint32_t record) {
    TutorialVoiceCut& vc = voice_cut();
    std::lock_guard lock(vc.mutex);
    return record < kVoiceCutMaxRecords ? vc.flags[record] : 0;
}

uint32_t voice_cut_active_streams() {
    return voice_cut().active.load();
}

int voice_cut_stream_record(uint64_t handle) {
    TutorialVoiceCut& vc = voice_cut();
    std::lock_guard lock(vc.mutex);
    // The index is a pointer difference, so it holds only while the records the stream started
    // with are still in use.
    for (const StreamSlot& s : vc.slots)
        if (handle != 0 && s.key == handle) return static_cast<int>(s.record - vc.records.data());
    return -1;
}

} // namespace nx::plat
