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
