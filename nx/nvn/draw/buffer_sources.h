// The bytes of each buffer binding of a draw: the build of every recipe
// role, the per-submission caches of support blocks and driver constants,
// uniform sources with their static extents, shared zero blocks and the
// vertex-transform shortcut chain, and the reads the draw path makes of a
// recipe's uniform range.
#pragma once

#include "nx/nvn/draw/material_recipe.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/draw/uniform_extents.h"

#include <cstdint>
#include <vector>

namespace nx::nvn {

void build_support_buffer_binding(MaterialBufferBinding& out, VkCommandBuffer command_buffer,
                                  const MaterialRecipe& recipe, MaterialBuildScratch& scratch);
void build_driver_constants_binding(MaterialBufferBinding& out, VkCommandBuffer command_buffer,
                                    const MaterialRecipe& recipe, MaterialBuildScratch& scratch);
void build_constant_data_binding(MaterialBufferBinding& out, VkCommandBuffer command_buffer,
                                 const MaterialRecipe& recipe, MaterialBuildScratch& scratch);
void build_storage_slot_binding(MaterialBufferBinding& out, VkCommandBuffer command_buffer,
                                const MaterialRecipe& recipe, MaterialBuildScratch& scratch);
void build_uniform_block_binding(MaterialBufferBinding& out, VkCommandBuffer command_buffer,
                                 const MaterialRecipe& recipe, MaterialBuildScratch& scratch);
void build_zero_binding(MaterialBufferBinding& out, VkCommandBuffer command_buffer,
                        const MaterialRecipe& recipe, MaterialBuildScratch& scratch);
// The build of a role (0 to 9).
MaterialBuild material_build_for_role(BindingKind role);

inline constexpr uint32_t kBlockCacheEntries = 32;
// The cached support buffer of the render size (float bits); null once 32
// sizes are cached in this submission.
const SupportBuffer* support_buffer_block(uint32_t width_bits, uint32_t height_bits);
// The cached driver-constant block of the stage; null for compute shaders and
// once 32 blocks are cached.
const uint8_t* driver_constants_block(const ShaderRecord& shader, int32_t stage_index);
// Both caches start again (their storage stays).
void begin_submit_buffer_sources();

struct UniformSource {
    const void* bytes = nullptr; // what to stage, after any shortcut
    const void* bound = nullptr; // the bound range's host bytes
    uint64_t length = 0;         // at most 65,536
    uint32_t padded = 0;
    bool zero_block = false;
};
void resolve_uniform_source(UniformSource& out, const MaterialRecipe& recipe);
// The direct build from the reflected binding (plans off).
void stage_uniform_block(MaterialBufferBinding& out, VkCommandBuffer command_buffer,
                         const ShaderRecord& shader, const ShaderBinding& binding,
                         int32_t stage_index, const UniformExtents* extents);

// The uniform-binding table entry at the recipe's slot; zeros past slot 17.
BufferRange recipe_uniform_range(const MaterialRecipe& recipe);
// True when the recipe's source holds exactly 64 bytes, copied to `out`;
// with plans off, as the fast paths read a draw's uniform block.
bool recipe_uniform_bytes64(const MaterialRecipe& recipe, uint8_t out[64]);
// The 64-byte transform a draw's uniform binding holds (set and binding of
// the last stage of the stage index), read through the binding's recipe;
// false when the binding is not there, does not hold exactly 64 bytes or a
// dispatch of this submission writes them.
bool read_draw_transform(const std::vector<const ShaderRecord*>& stages, int32_t stage_index,
                         uint32_t set, uint32_t binding, uint8_t out[64]);

// The start of the 128 KiB of zeros; a zero block of e bytes is uploaded
// from start + e so equal sizes share one source.
const uint8_t* shared_zero_area();
inline constexpr uint64_t kSharedZeroBytes = 128 * 1024;

// "C02 C3 generic-bypass: %llu" under VORELIN_C02_TRANSLATION_QA "1".
void qa_count_generic_bypass();
uint64_t qa_generic_bypass_count();

struct BufferSourceCounts {
    uint64_t support_cached, support_fresh;
    uint64_t driver_cached, driver_fresh;
    uint64_t zero_blocks;
    uint64_t uniform_comparisons;
};
BufferSourceCounts buffer_source_counts();

// The fresh allocation the staging above the draw path takes (the fast
// paths' stagings of bytes not their binding's own); their own bytes go
// through CPU skinning's ranges to nx/nvn/resources/upload_reuse.h.
replay::RangeBinding fresh_alloc(uint64_t size, uint64_t alignment);

// Pacing's skinning-palette entry of its chain-uniform memo: the palette to
// upload in place of `palette` (`size` bytes), the keys the raw GPU
// addresses bound to compute storage slots 1 and 0. Unset, every palette is
// uploaded as it is; the program's wiring sets it.
using SkinPaletteSmoother = const void* (*)(const void* palette, uint64_t size, uint64_t first_key,
                                            uint64_t second_key);
void set_skin_palette_smoother(SkinPaletteSmoother smoother);

} // namespace nx::nvn
