// The 256 MiB persistently mapped upload buffer through which the replay hands
// the GPU everything it writes on the CPU side, and its two allocators: a bump
// allocator reset per submission (synchronous submits) and a ring shared by
// the submissions in flight (asynchronous submits).
#pragma once

#include <cstdint>

#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx::nvn {

inline constexpr uint64_t kUploadBufferUnit = 0x10000000; // 256 MiB

// All three zero when nothing could be allocated.
struct UploadAllocation {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    uint8_t* host = nullptr;
};

// Makes the buffer, its memory and mapping at device creation; false, after
// a logged line, when any of them fails.
bool create_upload_buffer();

// The upload buffer's memory type among `type_bits`: host-visible, coherent
// and cached when `cached_wanted` and there is one (logged), else
// host-visible and coherent; kNoMemoryType when neither exists.
uint32_t upload_ring_memory_type(const VkPhysicalDeviceMemoryProperties& memory, uint32_t type_bits,
                                 bool cached_wanted);
// The same over the context's device and NX_RING_CACHED.
uint32_t upload_ring_memory_type(uint32_t type_bits);

// Reserves `size` bytes at a multiple of `alignment` (a power of two) in the
// context's upload buffer, by the bump allocator or the ring. A request larger
// than the whole buffer gets the empty allocation and a line.
UploadAllocation upload_alloc(uint64_t size, uint64_t alignment);
// upload_alloc, then the bytes copied in when `source` is non-null and
// `size` non-zero.
UploadAllocation upload_data(const void* source, uint64_t size, uint64_t alignment);

// A buffer-to-image copy starts at a multiple of both 16 and its texel (or
// block) size, which for 3-, 6- and 12-byte texels is no power of two:
// lcm(texel bytes, 16).
uint64_t texel_copy_alignment(uint32_t texel_bytes);
// upload_alloc at such an offset.
UploadAllocation upload_alloc_texels(uint64_t size, uint32_t texel_bytes);
// The same with the bytes copied in (when `source` is non-null and `size`
// non-zero).
UploadAllocation upload_texels(const void* source, uint64_t size, uint32_t texel_bytes);

// The bump allocator over a buffer's state: when the bytes do not fit, logs
// "nvn/vk: upload buffer full (offset + size bytes)", invalidates the upload
// reuse caches and starts again at 0.
inline UploadAllocation bump_upload_alloc(UploadBufferState& upload, uint64_t size,
                                          uint64_t alignment);
// A submission's allocations start again at 0 once the previous one is done.
void reset_upload_bump();

// What the ring needs of the submission machinery.
struct UploadRingRetirer {
    // Retires the oldest submission in flight (waiting for its fences and
    // advancing the ring's retired position); false when none is left.
    bool (*retire_oldest)(void* owner) = nullptr;
    // Waits for the parts of the current submission that are already queued.
    void (*wait_queued_parts)(void* owner) = nullptr;
    void* owner = nullptr;
};

// Positions grow without bound; the buffer offset is position modulo size.
struct UploadRing {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint8_t* mapped = nullptr;
    uint64_t size = 0;
    uint64_t write = 0;
    uint64_t retired = 0;      // every byte below it is free again
    uint64_t submit_start = 0; // write position when the submission began
    uint64_t part_start = 0;   // write position when the current part began
};

// The ring allocation: never wraps inside itself (a request that would cross
// the end starts at the next turn, the skipped tail counted as used), retires
// submissions while the bytes are still in use, and when nothing is left to
// retire waits for the submission's queued parts, logs "nvn/vk: upload buffer
// full (N bytes in this submit)" and invalidates the upload reuse caches.
inline UploadAllocation ring_upload_alloc(UploadRing& ring, const UploadRingRetirer& retirer,
                                          uint64_t size, uint64_t alignment);
// At a submission's start: when every byte handed out has retired, the ring
// skips the rest of its turn and starts again at the buffer's beginning, as
// the bump allocator does at every submission. A load that keeps little in
// flight then reuses the same bytes, warm in the cache, instead of walking
// the whole buffer, which a driver that commits its memory lazily would make
// resident page by page. True when the ring moved.
inline bool restart_idle_ring(UploadRing& ring) {
    if (ring.size == 0 || ring.write != ring.retired || ring.write % ring.size == 0) return false;
    ring.write = ring.retired = (ring.write / ring.size + 1) * ring.size;
    return true;
}
inline uint64_t ring_bytes_in_submit(const UploadRing& ring) {
    return ring.write - ring.submit_start;
}
inline uint64_t ring_bytes_in_part(const UploadRing& ring) {
    return ring.write - ring.part_start;
}

// Bytes the current submission has taken so far, by either allocator (the
// submission is split on it).
uint64_t upload_bytes_in_submit();
// The ring's size while asynchronous submission hands one, else 0.
uint64_t upload_ring_size();

// The asynchronous machinery hands its ring here; null returns to the bump
// allocator.
void set_upload_ring(UploadRing* ring, const UploadRingRetirer& retirer);

// Called whenever bytes may be reused while older uploads are still cached
// (the buffer filled up); the upload-reuse caches drop everything.
using UploadReuseInvalidation = void (*)();
void set_upload_reuse_invalidation_hook(UploadReuseInvalidation hook);
// Runs the hook: every submission starts a new upload generation.
void invalidate_upload_reuse();

VkBuffer upload_buffer();
// The buffer's device address in descriptor-buffer mode, else 0.
uint64_t upload_buffer_address();
// Non-null exactly when the device address is non-zero.
const VkPhysicalDeviceDescriptorBufferPropertiesEXT* descriptor_buffer_properties();
// Bytes of one descriptor of the type in a descriptor-buffer payload; 0 for
// the types that payloads do not hold.
uint64_t descriptor_size(VkDescriptorType type);
uint64_t descriptor_size(const VkPhysicalDeviceDescriptorBufferPropertiesEXT& properties,
                         bool robust_buffer_access, VkDescriptorType type);

// The allocators' common case is an offset computation in the caller; only a
// full buffer, a wrap or a retirement leaves it.
namespace detail {
UploadAllocation bump_upload_full(UploadBufferState& upload, uint64_t offset, uint64_t size);
UploadAllocation ring_upload_slow(UploadRing& ring, const UploadRingRetirer& retirer, uint64_t size,
                                  uint64_t alignment);
} // namespace detail

inline UploadAllocation bump_upload_alloc(UploadBufferState& upload, uint64_t size,
                                          uint64_t alignment) {
    const uint64_t a = alignment ? alignment : 1;
    const uint64_t offset = (upload.bump_offset + a - 1) & ~(a - 1);
    if (offset + size > uint64_t{upload.capacity_units} * kUploadBufferUnit) [[unlikely]]
        return detail::bump_upload_full(upload, offset, size);
    upload.bump_offset = offset + size;
    return {upload.buffer, offset, upload.mapped + offset};
}

inline UploadAllocation ring_upload_alloc(UploadRing& ring, const UploadRingRetirer& retirer,
                                          uint64_t size, uint64_t alignment) {
    const uint64_t a = alignment ? alignment : 1;
    const uint64_t start = (ring.write + a - 1) & ~(a - 1);
    const uint64_t mask = ring.size - 1;
    if ((ring.size & mask) == 0) {
        const uint64_t offset = start & mask;
        const uint64_t end = start + size;
        if (offset + size <= ring.size && end <= ring.retired + ring.size) [[likely]] {
            ring.write = end;
            return {ring.buffer, offset, ring.mapped + offset};
        }
    }
    return detail::ring_upload_slow(ring, retirer, size, alignment);
}

} // namespace nx::nvn
