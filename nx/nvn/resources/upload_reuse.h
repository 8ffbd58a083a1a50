// Uploads of guest ranges into the upload buffer, with reuse of an identical
// request made earlier in the same upload generation unless the host wrote
// into the range meanwhile. All of it runs on the replaying thread.
#pragma once

#include "nx/nvn/vulkan/upload_buffer.h"

#include <atomic>
#include <cstdint>

namespace nx::nvn {

// Raised by every forget; cached values pointing into the upload buffer end
// when it changes.
std::atomic<uint64_t>& upload_generation();

// Plain data (uniform and storage ranges): the bytes of [address, address +
// size) and zeros up to `padded`, at a multiple of `alignment`.
UploadAllocation upload_guest_range(uint64_t address, uint64_t size, uint64_t padded,
                                    uint64_t alignment);
// Several plain-data ranges of one caller in one call: range k as
// upload_guest_range(address, size, padded, alignment) gives it, into out[k],
// in order, with the same reuse, copies, counts and lines.
struct GuestRange {
    uint64_t address, size, padded;
};
void upload_guest_ranges(const GuestRange* ranges, uint32_t count, uint64_t alignment,
                         UploadAllocation* out);

namespace detail {
// The flat cache's entry, 64 bytes: the reuse's own (upload_reuse.cpp),
// declared here for the repeat test below.
struct FlatEntry {
    uint64_t address;
    uint64_t size;
    uint64_t padded;
    VkBuffer buffer;
    uint64_t offset;
    uint8_t* host;
    uint64_t generation;
    uint32_t log_position;
    uint8_t valid;
    uint8_t arena;
    uint8_t reserved[2];
};
static_assert(sizeof(FlatEntry) == 64);
constexpr uint32_t kFlatEntries = 8192;

inline uint32_t flat_slot(uint64_t a) {
    return static_cast<uint32_t>(((a >> 4) ^ (a >> 17) ^ (a >> 31)) & (kFlatEntries - 1));
}

inline bool offset_fits(uint64_t offset, uint64_t alignment) {
    if (alignment == 0) return false;
    // Alignments are powers of two but for the odd caller: no division then.
    const uint64_t low = alignment - 1;
    return (alignment & low) == 0 ? (offset & low) == 0 : offset % alignment == 0;
}

// What a repeated request reads and counts besides its entry, at the head
// of the reuse state, in one line of its own.
struct alignas(64) FlatRepeat {
    uint64_t flat_generation = 1;
    uint32_t log_count = 0;
    bool flat_active = true;
    uint64_t reused_bytes = 0;
    FlatEntry* flat_entries = nullptr;
};

// The flat cache's entry for a plain request made again in its generation
// with no write logged since, counted as reused; false leaves the request,
// untouched, to the full lookup.
[[gnu::always_inline]] inline bool flat_repeat_hit(FlatRepeat& s, uint64_t address, uint64_t size,
                                                   uint64_t padded, uint64_t alignment,
                                                   UploadAllocation& hit) {
    const FlatEntry& e = s.flat_entries[flat_slot(address)];
    if (e.generation != s.flat_generation || e.address != address || !e.valid || e.size != size ||
        e.padded != padded || e.arena || e.log_position != s.log_count ||
        !offset_fits(e.offset, alignment))
        return false;
    s.reused_bytes += padded;
    hit = {e.buffer, e.offset, e.host};
    return true;
}

// Set by the first request that read the switches when they choose the flat
// cache (null before, in the address map's mode and under NX_NO_DEDUP).
inline FlatRepeat* flat_repeat = nullptr;

// upload_guest_range past its repeat test, when that found no earlier upload.
UploadAllocation upload_past_flat_repeat(uint64_t address, uint64_t size, uint64_t padded,
                                         uint64_t alignment);
} // namespace detail

// upload_guest_range, inline where a caller stages a range per draw: a
// repeat in the flat cache's mode is answered here, counted as reused, with
// no call at all, and a request it does not answer takes the call that
// upload_guest_range would make next.
[[gnu::always_inline]] inline UploadAllocation
upload_guest_range_inline(uint64_t address, uint64_t size, uint64_t padded, uint64_t alignment) {
    detail::FlatRepeat* s = detail::flat_repeat;
    if (!s || !s->flat_active || address == 0 || size == 0) [[unlikely]]
        return upload_guest_range(address, size, padded, alignment);
    UploadAllocation hit;
    if (detail::flat_repeat_hit(*s, address, size, padded, alignment, hit)) return hit;
    return detail::upload_past_flat_repeat(address, size, padded, alignment);
}

// Vertex or index data, alignment 16.
UploadAllocation upload_geometry_range(uint64_t address, uint64_t size, uint64_t padded,
                                       bool index);

// Starts a new upload generation: at every submit and when the upload
// buffer wraps.
void forget_upload_reuse();
// The host wrote into this guest range (replayed updates, skinning
// write-backs): later requests for it copy again.
void note_guest_range_written(uint64_t address, uint64_t size);

// Host writes noted so far: a caller that keeps an upload of its own across
// requests (in one generation) drops it when this changes.
uint64_t guest_writes_noted();
// Whether identical requests may share an upload at all (not NX_NO_DEDUP).
bool upload_reuse_allowed();
// Such a caller's kept upload, counted as the reuse it stands for.
void note_upload_reused(uint64_t padded);

// "nvn: uploads copied %.1f MB, reused %.1f MB" when anything moved since the
// last print.
void print_upload_reuse_stats();

struct UploadReuseCounters {
    uint64_t copied_bytes, reused_bytes;
    uint64_t copies; // plain copies made (tests)
    bool flat_active;
};
UploadReuseCounters upload_reuse_counters();

} // namespace nx::nvn
