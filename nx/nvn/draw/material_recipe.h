// One material recipe: how one set-0 or set-1 buffer binding of a shader is
// built per draw, with the flags that steer the build. Plans make them once
// per shader; the buffer sources build from them. Kept in a header of its
// own so the plan, memo and linker code share the one definition.
#pragma once

#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>

namespace nx::nvn {

inline constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

// What a build produces.
struct MaterialBufferBinding {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    uint64_t range = 0;
};

// The linker's per-draw scratch of the support and driver-constant builds.
struct MaterialBuildScratch {
    uint32_t width_bits = 0, height_bits = 0; // the render size as float bits
    uint8_t use_caches = 1;
    uint8_t built = 0;
    SupportBuffer support{};
    uint8_t driver_constants[4096];
};

struct MaterialRecipe;
using MaterialBuild = void (*)(MaterialBufferBinding& out, VkCommandBuffer command_buffer,
                               const MaterialRecipe& recipe, MaterialBuildScratch& scratch);

struct MaterialRecipe {
    const ShaderBinding* binding = nullptr;
    const ShaderRecord* shader = nullptr;
    uint32_t descriptor_type = 0;
    uint32_t set = 0;
    uint32_t binding_number = 0;
    uint32_t count = 1;
    uint8_t dynamic = 0;
    uint8_t spare[3] = {};
    MaterialBuild build = nullptr;
    int32_t stage_index = 0; // 0 vertex, 1 fragment, 5 compute
    uint32_t slot = kNoSlot;
    uint8_t uniform_reader = 0; // roles 4 and 6
    uint8_t vertex_c3 = 0;      // a vertex shader's cbuf 3
    uint8_t rewritten = 0;
    uint8_t set0_uniform = 0;
    uint8_t storage_slot = 0;
    uint8_t compute = 0;
    uint8_t written = 0;
    uint8_t special_key = 0;
    uint32_t static_extent = 0;
};

// A shader stage's index in the replay's binding tables.
inline int32_t stage_index_of(ShaderStage stage) {
    return stage == ShaderStage::fragment ? 1 : stage == ShaderStage::compute ? 5 : 0;
}

} // namespace nx::nvn
