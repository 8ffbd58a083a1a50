// The sampled textures and storage images of a draw: before the draw is
// linked, every set-2 binding of the program's shaders reads the texture
// handle the game bound, resolves it at the replay mark, marks the texture
// used and reports what needs attention first; while linking, the gathered
// textures become the image writes of sets 2 and 3. The compatibility path
// walks the reflection every draw; image materials build a plan per shader
// list once, with a handle reader and an image contract per binding.
#pragma once

#include "nx/nvn/draw/texture_handles.h"
#include "nx/nvn/resources/image_contract.h"
#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <vector>

namespace nx::nvn {

using ProgramShaderList = std::vector<const ShaderRecord*>;

struct GatherEntry {
    const ShaderRecord* shader;
    const ShaderBinding* binding;
    bool operator==(const GatherEntry&) const = default;
};

struct GatheredTexture {
    uint64_t texture = 0; // 0: none used
    SamplerValues sampler_values{};
    PoolView view{};
    uint8_t has_view = 0;
    VkSampler sampler = VK_NULL_HANDLE;
    // Image materials: where the texture sits in the submission's native
    // texture-binding list (index -1: not appended).
    uint64_t binding_publication = 0;
    int64_t binding_index = -1;
};

// The last gather's lists (process-wide storage, rebuilt every draw).
struct TextureGather {
    std::vector<GatherEntry> entries;
    std::vector<uint64_t> handles;
    std::vector<GatheredTexture> records;
};
TextureGather& texture_gather();

// Flags: 3 when a used texture's image is a current render target; else bit
// 0 when something needs preparing first (a set-3 binding, a texture not
// ready or attached to the pass, a dummy not made yet).
uint32_t gather_draw_textures(const ProgramShaderList& shaders);
uint32_t gather_textures(const ProgramShaderList& shaders);

enum class HandleReader : uint8_t { none, texture_table, image_table, uniform_word };

// The handle a binding names by the compatibility rules.
uint64_t compatibility_texture_handle(const ShaderRecord& shader, const ShaderBinding& binding);
// The 32-bit word at `byte_offset` of the stage's uniform binding `slot`,
// when it is mapped and that long; else 0.
uint64_t texture_handle_from_uniform_block(int32_t stage_index, uint32_t slot, int64_t byte_offset);
uint64_t texture_handle_from_table(int32_t stage_index, uint32_t slot);
uint64_t image_handle_from_table(int32_t stage_index, uint32_t slot);

struct ImageRecipe {
    const ShaderRecord* shader = nullptr;
    const ShaderBinding* binding = nullptr;
    int32_t stage_index = 0;
    uint32_t descriptor_type = 0, set = 0, binding_number = 0, count = 1;
    HandleReader reader = HandleReader::none;
    int32_t reader_stage = 0;
    uint32_t reader_slot = kNoHandleSlot;
    int64_t reader_offset = 0;
    ImageContract contract{};
    static constexpr uint32_t kNoHandleSlot = 0xFFFFFFFFu;
};
uint64_t read_image_handle(const ImageRecipe& recipe);

struct ImageMaterialPlan {
    std::vector<ImageRecipe> sampled; // set 2
    std::vector<ImageRecipe> images;  // set 3
    bool supported = true;
};
const ImageMaterialPlan& image_material_plan(const ProgramShaderList& shaders);
// The supported flag; the fallback line the first time it is false.
bool image_plan_supported(const ImageMaterialPlan& plan);
uint32_t gather_image_materials(const ImageMaterialPlan& plan);

// The view type a binding declares (VkImageViewType numbering).
uint32_t binding_view_type(const ShaderImageInfo& image);

// The image writes of sets 2 and 3 for the last gather.
struct ImageWrite {
    uint32_t set, binding, descriptor_type;
    VkDescriptorImageInfo info;
};
void append_compatibility_image_writes(std::vector<ImageWrite>& out, VkCommandBuffer command_buffer,
                                       const ProgramShaderList& shaders);
// The same from an image plan, after gather_image_materials: views made for
// each recipe's contract.
void append_image_material_writes(std::vector<ImageWrite>& out, VkCommandBuffer command_buffer,
                                  const ImageMaterialPlan& plan);

struct ImageMaterialCounts {
    uint64_t plans, gathers, sampled_writes, storage_writes, comparisons, fallbacks;
};
ImageMaterialCounts image_material_counts();

// The stamp a used texture takes.
uint64_t current_pass_stamp();

} // namespace nx::nvn
