// Stand-ins for the buffer sources' build operations: each stages the bytes
// the binding reads with a plain upload and no caches.
#include "nx/nvn/draw/material_plans.h"

#include "nx/nvn/draw/material_ranges.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/resources/upload_reuse.h"

#include <cstring>

namespace nx::nvn {

namespace {

// The smallest range bound for constants and uniform blocks, so a shader reading a little past
// short data still stays inside the binding.
constexpr uint64_t kZeroBindingSize = 4096;
constexpr uint64_t kStoragePadding = 65536;
// 256 is the largest uniform offset alignment a Vulkan device may ask for, so offsets aligned to
// it fit every device.
constexpr uint64_t kUniformAlignment = 256;

// Rounds up to a multiple of 16: 16 stays 16, and 17 becomes 32.
uint64_t round16(uint64_t n) {
    return (n + 15) & ~uint64_t{15};
}

// A failed allocation has no host pointer and is passed on as a range of 0.
void from_allocation(MaterialBinding& result, const UploadAllocation& a, uint64_t range) {
    result.buffer = a.buffer;
    result.offset = a.offset;
    result.range = a.host ? range : 0;
}

// `size` must not exceed `padded`, as the tail length is their unsigned difference. `bytes` may be
// null when size is 0, which is why the copy is guarded. The zeroed tail keeps leftovers of
// earlier uploads from the shader.
void stage_bytes(MaterialBinding& result, const void* bytes, uint64_t size, uint64_t padded) {
    UploadAllocation a = upload_alloc(padded, kUniformAlignment);
    if (a.host) {
        if (size) std::memcpy(a.host, bytes, size);
        std::memset(a.host + size, 0, padded - size);
    }
    from_allocation(result, a, padded);
}

void least_zero(MaterialBinding& result, VkCommandBuffer, const MaterialRecipe&,
                MaterialDrawScratch&) {
    stage_bytes(result, nullptr, 0, kZeroBindingSize);
}

void least_support(MaterialBinding& result, VkCommandBuffer, const MaterialRecipe&,
                   MaterialDrawScratch& scratch) {
    // The block is built once per draw and shared by its support bindings through `scratch`. The
    // size arrives as raw float bits, so it is copied and not converted.
    if (!scratch.built) {
        float width, height;
        std::memcpy(&width, &scratch.width_bits, 4);
        std::memcpy(&height, &scratch.height_bits, 4);
        default_support_buffer(scratch.support);
        set_support_buffer_viewport(scratch.support, width, height, false);
        scratch.built = true;
    }
    stage_bytes(result, &scratch.support, sizeof scratch.support, round16(sizeof scratch.support));
}

void least_driver_constants(MaterialBinding& result, VkCommandBuffer, const MaterialRecipe& recipe,
                            MaterialDrawScratch&) {
    uint8_t block[kBindingSnapshotSize];
    // The snapshot takes kind 3 for compute and 2 for the graphics stages.
    const uint32_t kind = recipe.shader->stage == ShaderStage::compute ? 3 : 2;
    snapshot_buffer_bindings(block, kind, static_cast<uint32_t>(recipe.stage_index));
    stage_bytes(result, block, sizeof block, sizeof block);
}

void least_constant_data(MaterialBinding& result, VkCommandBuffer, const MaterialRecipe& recipe,
                         MaterialDrawScratch&) {
    const std::vector<uint8_t>& data = shader_material_source(*recipe.shader).constant_data;
    // 100 bytes of data bind 4096, and 5000 bind 5008.
    const uint64_t padded =
        data.size() > kZeroBindingSize ? round16(data.size()) : kZeroBindingSize;
    stage_bytes(result, data.data(), data.size(), padded);
}

void least_storage(MaterialBinding& result, VkCommandBuffer, const MaterialRecipe& recipe,
                   MaterialDrawScratch&) {
    const HostBytes r = stage_storage_range(recipe.stage_index, recipe.slot);
    // Storage ranges are padded to at least 64 KiB: 100 bytes bind 65536, and 70001 bind 70016.
    const uint64_t padded = r.size > kStoragePadding ? round16(r.size) : kStoragePadding;
    const UploadAllocation a =
        upload_guest_range(reinterpret_cast<uint64_t>(r.host), r.size, padded, kUniformAlignment);
    from_allocation(result, a, padded);
}

void least_uniform(MaterialBinding& result, VkCommandBuffer, const MaterialRecipe& recipe,
                   MaterialDrawScratch&) {
    const HostBytes r = stage_uniform_range(recipe.stage_index, recipe.slot);
    // A rewritten block binds 65536 bytes whatever the size of the guest's range; otherwise the
    // 4096-byte minimum applies.
    const uint64_t padded = recipe.rewritten            ? 65536
                            : r.size > kZeroBindingSize ? round16(r.size)
                                                        : kZeroBindingSize;
    const UploadAllocation a =
        upload_guest_range(reinterpret_cast<uint64_t>(r.host), r.size, padded, kUniformAlignment);
    from_allocation(result, a, padded);
}

} // namespace

// Each function keeps the common build signature, so a recipe can call whichever one it carries
// without knowing the source. Parameters a source does not need are left unnamed.
MaterialBuilds least_material_builds() {
    MaterialBuilds b;
    b.support_buffer = least_support;
    b.driver_constants = least_driver_constants;
    b.constant_data = least_constant_data;
    b.storage_slot = least_storage;
    b.uniform_block = least_uniform;
    b.zero = least_zero;
    return b;
}

} // namespace nx::nvn
