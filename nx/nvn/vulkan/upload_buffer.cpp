/*
 * Creates one persistently mapped, host-coherent buffer at device creation and hands out pieces of
 * it for CPU-written data. Requests come in through upload_alloc, which uses the ring while
 * set_upload_ring has one installed and the context's bump allocator otherwise; the inline fast
 * paths live in the header and fall back to the slow paths here. Whenever offsets may be given out
 * a second time, the registered hook runs so that caches of earlier uploads forget them. Until
 * create_upload_buffer has mapped the memory, requests get the empty allocation.
 */
#include "nx/nvn/vulkan/upload_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>

#include "nx/core/hook_census.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/switches.h"

namespace nx::nvn {
namespace {

constexpr VkBufferUsageFlags kUploadUsage =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
    VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
    VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
    VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
// Pins the flag values: 0x1 + 0x2 + 0x10 + 0x20 + 0x40 + 0x80 + 0x100 = 0x1F3. The
// descriptor-buffer flags below add 0x620000, so adding or dropping a usage means updating both
// assertions.
static_assert(kUploadUsage == 0x1F3);
constexpr VkBufferUsageFlags kDescriptorBufferUsage =
    VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT | VK_BUFFER_USAGE_SAMPLER_DESCRIPTOR_BUFFER_BIT_EXT |
    VK_BUFFER_USAGE_RESOURCE_DESCRIPTOR_BUFFER_BIT_EXT;
static_assert((kUploadUsage | kDescriptorBufferUsage) == 0x6201F3);

constexpr uint32_t kHostCoherent =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

std::atomic<UploadReuseInvalidation> invalidation{nullptr};
const bool hook_counted =
    nx::census::hook("nx/nvn/vulkan", "set_upload_reuse_invalidation_hook", invalidation);
UploadRing* active_ring = nullptr;
UploadRingRetirer active_retirer;

// The acquire load pairs with the release store in set_upload_reuse_invalidation_hook, so whatever
// was written before the hook was registered is visible when it runs. With no hook set this does
// nothing.
void invalidate_reuse_caches() {
    if (UploadReuseInvalidation hook = invalidation.load(std::memory_order_acquire)) hook();
}

// The mask trick holds only for powers of two: align_up(100, 64) is 163 with its low six bits
// cleared, 128. Alignments 0 and 1 leave the value alone.
uint64_t align_up(uint64_t value, uint64_t alignment) {
    return alignment > 1 ? (value + alignment - 1) & ~(alignment - 1) : value;
}

// No offset could hold it: the caller gets nothing rather than a pointer
// that runs past the mapping.
UploadAllocation too_large(uint64_t size) {
    render_log("nvn/vk: upload of %llu bytes is larger than the upload buffer",
               static_cast<unsigned long long>(size));
    return {};
}

} // namespace

uint32_t upload_ring_memory_type(const VkPhysicalDeviceMemoryProperties& memory, uint32_t type_bits,
                                 bool cached_wanted) {
    // Cached memory is only a preference, while coherence is demanded in both searches: CPU writes
    // through the mapping need no explicit flush, and no code here issues one.
    if (cached_wanted) {
        const uint32_t cached =
            find_memory_type(memory, type_bits, kHostCoherent | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
        if (cached != kNoMemoryType) {
            render_log("nvn/vk: upload ring in host-cached memory (type %u)", cached);
            return cached;
        }
    }
    return find_memory_type(memory, type_bits, kHostCoherent);
}

uint32_t upload_ring_memory_type(uint32_t type_bits) {
    return upload_ring_memory_type(vk_memory_properties(), type_bits, ring_cached_requested());
}

bool create_upload_buffer() {
    VulkanContext& c = vulkan_context();
    UploadBufferState& upload = c.upload;
    auto info = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = kUploadBufferUnit;
    info.usage = kUploadUsage | (c.descriptor_buffers ? kDescriptorBufferUsage : 0);
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (!vk_check(vkCreateBuffer(c.device, &info, nullptr, &upload.buffer), "vkCreateBuffer")) {
        // An output handle is undefined after a failed create call, so it is put back to null
        // rather than left in the context.
        upload.buffer = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements needs{};
    vkGetBufferMemoryRequirements(c.device, upload.buffer, &needs);
    const uint32_t type = upload_ring_memory_type(needs.memoryTypeBits);
    if (type == kNoMemoryType) {
        render_log("nvn/vk: no memory type for %s (bits %#x, flags %#x)", "the upload buffer",
                   needs.memoryTypeBits, kHostCoherent);
        return false;
    }
    auto flags = vk_struct<VkMemoryAllocateFlagsInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO);
    // Vulkan requires this flag on memory bound to a buffer with the device-address usage. It is
    // chained in only when kDescriptorBufferUsage was added above, so the two conditions must stay
    // the same.
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    auto allocate = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.pNext = c.descriptor_buffers ? &flags : nullptr;
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = type;
    if (!vk_check(vkAllocateMemory(c.device, &allocate, nullptr, &upload.memory),
                  "vkAllocateMemory")) {
        upload.memory = VK_NULL_HANDLE;
        return false;
    }
    if (!vk_check(vkBindBufferMemory(c.device, upload.buffer, upload.memory, 0),
                  "vkBindBufferMemory"))
        return false;
    void* mapped = nullptr;
    if (!vk_check(vkMapMemory(c.device, upload.memory, 0, VK_WHOLE_SIZE, 0, &mapped),
                  "vkMapMemory") ||
        !mapped) {
        return false;
    }
    upload.mapped = static_cast<uint8_t*>(mapped);
    // The usable size is the requested unit, not needs.size, which the driver may have rounded up.
    // The allocators' limits depend on this figure.
    upload.size = kUploadBufferUnit;
    upload.capacity_units = 1;
    upload.bump_offset = 0;
    if (c.descriptor_buffers) {
        auto address =
            vk_struct<VkBufferDeviceAddressInfo>(VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO);
        address.buffer = upload.buffer;
        const uint64_t value = vkGetBufferDeviceAddress(c.device, &address);
        const uint64_t alignment = c.descriptor_buffer_properties.descriptorBufferOffsetAlignment;
        // The buffer's start has to be usable as a descriptor-buffer base, so a misaligned address
        // is dropped: with alignment 64, 0x10040 is kept and 0x10020 becomes 0. Zero then stands
        // for "mode unavailable", and descriptor_buffer_properties() returns null on it; creation
        // itself still succeeds.
        upload.device_address = alignment && value % alignment == 0 ? value : 0;
        render_log("nvn/vk: descriptor buffer %s (offset alignment %llu)",
                   upload.device_address ? "enabled" : "unavailable",
                   static_cast<unsigned long long>(alignment));
    }
    return true;
}

namespace detail {

UploadAllocation bump_upload_full(UploadBufferState& upload, uint64_t offset, uint64_t size) {
    // Checked first, so a request that can never fit neither disturbs the offset nor empties the
    // caches. Otherwise allocation restarts: 100 MiB asked for at offset 200 MiB exceeds 256 MiB,
    // so it gets offset 0 and the next request begins at 100 MiB. Offset 0 satisfies every
    // alignment.
    if (size > uint64_t{upload.capacity_units} * kUploadBufferUnit) return too_large(size);
    render_log("nvn/vk: upload buffer full (%llu + %llu bytes)",
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size));
    invalidate_reuse_caches();
    upload.bump_offset = size;
    return {upload.buffer, 0, upload.mapped};
}

} // namespace detail

void reset_upload_bump() {
    vulkan_context().upload.bump_offset = 0;
    invalidate_reuse_caches(); // every offset may be handed out again
}

void invalidate_upload_reuse() {
    invalidate_reuse_caches();
}

namespace detail {

UploadAllocation ring_upload_slow(UploadRing& ring, const UploadRingRetirer& retirer, uint64_t size,
                                  uint64_t alignment) {
    if (size > ring.size) return too_large(size);
    // Positions are absolute and only their remainder is a buffer offset. In a ring of 1000 bytes
    // with write at 950, a request for 100 would cross the end, so start becomes 1000 (offset 0)
    // and end 1100. The 50 skipped bytes count as used until they retire with the rest.
    uint64_t start = align_up(ring.write, alignment);
    if (start % ring.size + size > ring.size) start = (start / ring.size + 1) * ring.size;
    const uint64_t end = start + size;
    // Bytes are free once the end lies within one ring size of the retired position; an end of
    // 1100 in a ring of 1000 needs retired to reach 100. Each callback is expected to advance
    // ring.retired on this same ring, and a missing callback counts as nothing left to retire.
    while (end > ring.retired + ring.size) {
        if (!retirer.retire_oldest || !retirer.retire_oldest(retirer.owner)) break;
    }
    if (end > ring.retired + ring.size) {
        if (retirer.wait_queued_parts) retirer.wait_queued_parts(retirer.owner);
        render_log("nvn/vk: upload buffer full (%llu bytes in this submit)",
                   static_cast<unsigned long long>(end - ring.submit_start));
        // The queued parts are done: every byte before the current part is
        // free. The current part's own bytes are still to be read, so the
        // retired position never moves past its start.
        if (ring.retired < ring.part_start) ring.retired = ring.part_start;
        // Uploads cached from the freed bytes may now be overwritten, so their offsets must be
        // forgotten before this allocation is returned.
        invalidate_reuse_caches();
    }
    ring.write = end;
    const uint64_t offset = start % ring.size;
    return {ring.buffer, offset, ring.mapped + offset};
}

} // namespace detail

// The ring is kept by pointer, so it must outlive its installation here; the retirer is copied,
// but its owner pointer must stay valid just as long. Passing null for the ring is enough to
// return to the bump allocator.
void set_upload_ring(UploadRing* ring, const UploadRingRetirer& retirer) {
    active_ring = ring;
    active_retirer = retirer;
}

uint64_t upload_bytes_in_submit() {
    if (active_ring) return ring_bytes_in_submit(*active_ring);
    // The bump offset doubles as the byte count because reset_upload_bump puts it back to 0 for
    // each submission. Alignment padding is included.
    return vulkan_context().upload.bump_offset;
}

uint64_t upload_ring_size() {
    return active_ring ? active_ring->size : 0;
}

UploadAllocation upload_alloc(uint64_t size, uint64_t alignment) {
    VulkanContext& c = vulkan_context();
    // Tested before the choice of allocator, so a ring also yields nothing while the context's
    // buffer is unmapped.
    if (!c.upload.mapped) return {};
    if (active_ring) return ring_upload_alloc(*active_ring, active_retirer, size, alignment);
    return bump_upload_alloc(c.upload, size, alignment);
}

UploadAllocation upload_data(const void* source, uint64_t size, uint64_t alignment) {
    const UploadAllocation allocation = upload_alloc(size, alignment);
    if (allocation.host && source && size) std::memcpy(allocation.host, source, size);
    return allocation;
}

uint64_t texel_copy_alignment(uint32_t texel_bytes) {
    // Texels of 4 or 8 bytes give 16, while 3, 6 and 12 bytes give 48. A texel size of 0 is
    // treated as 1, because an lcm of 0 would make the later modulo divide by zero.
    return std::lcm<uint64_t>(std::max<uint32_t>(texel_bytes, 1), 16);
}

UploadAllocation upload_alloc_texels(uint64_t size, uint32_t texel_bytes) {
    const uint64_t a = texel_copy_alignment(texel_bytes);
    if ((a & (a - 1)) == 0) return upload_alloc(size, a);
    // The allocators align to powers of two: take 16 and pad up to the
    // multiple.
    UploadAllocation r = upload_alloc(size + a, 16);
    if (!r.host) return r;
    // For 12-byte texels a is 48: an offset of 64 leaves remainder 16, so pad is 32 and the result
    // 96. The pad is always less than a, so the extra a bytes reserved above cover it. Offset and
    // host pointer must move together.
    const uint64_t pad = (a - r.offset % a) % a;
    r.offset += pad;
    r.host += pad;
    return r;
}

UploadAllocation upload_texels(const void* source, uint64_t size, uint32_t texel_bytes) {
    const UploadAllocation allocation = upload_alloc_texels(size, texel_bytes);
    if (allocation.host && source && size) std::memcpy(allocation.host, source, size);
    return allocation;
}

void set_upload_reuse_invalidation_hook(UploadReuseInvalidation hook) {
    invalidation.store(hook, std::memory_order_release);
}

VkBuffer upload_buffer() {
    return vulkan_context().upload.buffer;
}

uint64_t upload_buffer_address() {
    return vulkan_context().upload.device_address;
}

const VkPhysicalDeviceDescriptorBufferPropertiesEXT* descriptor_buffer_properties() {
    const VulkanContext& c = vulkan_context();
    return c.upload.device_address ? &c.descriptor_buffer_properties : nullptr;
}

uint64_t descriptor_size(const VkPhysicalDeviceDescriptorBufferPropertiesEXT& p,
                         bool robust_buffer_access, VkDescriptorType type) {
    switch (type) {
    case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
        return p.combinedImageSamplerDescriptorSize;
    case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
        return p.storageImageDescriptorSize;
    case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
        // Drivers may use larger buffer descriptors when robustBufferAccess is on, so the payload
        // stride has to follow the feature actually enabled on the device. Image descriptors have
        // no such second size.
        return robust_buffer_access ? p.robustUniformBufferDescriptorSize
                                    : p.uniformBufferDescriptorSize;
    case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
        return robust_buffer_access ? p.robustStorageBufferDescriptorSize
                                    : p.storageBufferDescriptorSize;
    default:
        return 0;
    }
}

uint64_t descriptor_size(VkDescriptorType type) {
    const VulkanContext& c = vulkan_context();
    return descriptor_size(c.descriptor_buffer_properties,
                           c.enabled_features.robustBufferAccess != VK_FALSE, type);
}

} // namespace nx::nvn
