// Native material plans: what every uniform and storage binding of a program
// reads, worked out once from the shaders' reflection. A recipe per binding
// carries its build and memo operations as function references, so the
// per-draw linker walks a list instead of switching on roles; a plan per
// (shader list, layout) holds the recipes in program order with the masks
// the draw path reads.
#pragma once

#include "nx/nvn/draw/uniform_extents.h"
#include "nx/nvn/shader/pipeline_layout.h"
#include "nx/nvn/shader/shader_record.h"

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nx::nvn {

struct MaterialRecipe;
struct MaterialMemoEntry;

// The linker's per-draw scratch that the support and driver-constant builds
// share: the render size as float bits, whether their caches may be used, and
// the support block once built for this draw.
struct MaterialDrawScratch {
    uint32_t width_bits = 0;
    uint32_t height_bits = 0;
    bool use_caches = true;
    bool built = false;
    SupportBuffer support{};
};

// {buffer, offset, range} of one buffer binding for one draw.
using MaterialBinding = VkDescriptorBufferInfo;
static_assert(sizeof(MaterialBinding) == 24);

// Produces a binding; records copies and barriers on the command buffer.
using MaterialBuildFn = void (*)(MaterialBinding& result, VkCommandBuffer command_buffer,
                                 const MaterialRecipe& recipe, MaterialDrawScratch& scratch);
// Whether the memo entry still holds this recipe's inputs for the render size.
using MaterialMemoHitFn = bool (*)(const MaterialRecipe& recipe, const MaterialMemoEntry& entry,
                                   float width, float height);
// Records the inputs into the entry; false refuses the store.
using MaterialMemoCaptureFn = bool (*)(const MaterialRecipe& recipe, MaterialMemoEntry& entry,
                                       float width, float height);

// The build operations by role. The buffer sources install theirs; until
// then (and in tests) least forms stand in that stage the same bytes.
struct MaterialBuilds {
    MaterialBuildFn support_buffer = nullptr;   // role 1
    MaterialBuildFn driver_constants = nullptr; // role 2
    MaterialBuildFn constant_data = nullptr;    // role 3
    MaterialBuildFn storage_slot = nullptr;     // role 5
    MaterialBuildFn uniform_block = nullptr;    // roles 4 and 6
    MaterialBuildFn zero = nullptr;             // 4,096 zero bytes: every other role
};
// Recipes made after this call use these operations (null members keep the
// least forms).
void set_material_builds(const MaterialBuilds& builds);
const MaterialBuilds& material_builds();
// The stand-ins: the support block for the render size, the stage's driver
// constants, the constant data, the storage slot's bytes (65,536 zeros when
// unmapped) and the bound uniform block, each uploaded plainly.
MaterialBuilds least_material_builds();

struct MaterialRecipe {
    const ShaderBinding* binding = nullptr;
    const ShaderRecord* shader = nullptr;
    uint32_t descriptor_type = 0;
    uint32_t set = 0;
    uint32_t binding_number = 0;
    uint32_t count = 1;
    uint8_t dynamic = 0; // always 0 here; the plan decides
    uint8_t spare[3] = {};
    MaterialBuildFn build = nullptr;
    MaterialMemoHitFn memo_hit = nullptr;         // null: never memoised
    MaterialMemoCaptureFn memo_capture = nullptr; // null: never memoised
    int32_t stage_index = 0;                      // 0, 1 or 5
    uint32_t slot = UINT32_MAX;
    uint8_t uniform_reader = 0;
    uint8_t vertex_c3 = 0;
    uint8_t rewritten = 0;
    uint8_t set0_uniform = 0;
    uint8_t storage_slot = 0;
    uint8_t compute = 0;
    uint8_t written = 0;
    uint8_t special_key = 0;
    uint32_t static_extent = 0;
};

using StaticExtents = UniformExtents;

struct ShaderMaterialSource {
    const ShaderRecord* shader = nullptr;
    std::vector<uint8_t> constant_data;
    std::vector<MaterialRecipe> recipes; // sets 0 and 1, in reflection order
    StaticExtents static_extents{};
    uint32_t texture_mask[2] = {}; // vertex, fragment
    uint32_t image_mask[2] = {};
    bool unsupported = false;
    bool has_storage_slot = false;
    bool has_images = false;
};

struct LinkedBinding {
    const MaterialRecipe* recipe = nullptr;
    uint32_t descriptor_type = 0; // 8 when dynamic
    uint32_t set = 0;
    uint32_t binding_number = 0;
    uint32_t count = 1;
    bool dynamic = false;
};

// One set-0 binding as reflected, for the draw path.
struct MaterialSetBinding {
    uint32_t descriptor_type = 0;
    uint32_t set = 0;
    uint32_t binding_number = 0;
    uint32_t count = 1;
};

struct MaterialPlan {
    std::vector<const ShaderMaterialSource*> sources;
    std::vector<LinkedBinding> linked;
    std::vector<const MaterialRecipe*> storage_slots;
    std::vector<MaterialSetBinding> set0;
    uint32_t texture_mask[2] = {};
    uint32_t image_mask[2] = {};
    bool unsupported = false;
    bool has_storage_slot = false;
    bool has_images = false;
    bool all_single = true;
};

struct MaterialPlanSummary {
    uint32_t texture_mask[2] = {};
    uint32_t image_mask[2] = {};
    bool unsupported = false;
    bool has_storage_slot = false;
    bool has_images = false;
};

// The replay's binding-table index of a shader stage: fragment 1, compute 5,
// anything else 0.
int32_t material_stage_index(ShaderStage stage);

// The plan of the pair, built on a miss; never fails. The reference stays
// valid for the process.
const MaterialPlan& find_material_plan(const std::vector<const ShaderRecord*>& shaders,
                                       const DescriptorLayoutRecord* layout);
const ShaderMaterialSource& shader_material_source(const ShaderRecord& shader);
MaterialRecipe make_material_recipe(const ShaderBinding& binding, const ShaderRecord& shader,
                                    const StaticExtents& extents);
MaterialRecipe make_material_recipe_for_shader(const ShaderRecord& shader,
                                               const ShaderBinding& binding);
MaterialPlanSummary material_plan_summary(const std::vector<const ShaderRecord*>& shaders,
                                          const DescriptorLayoutRecord* layout);

// The checks of plans mode 2; a difference ends the process.
void verify_material_recipe(const MaterialRecipe& recipe);
void verify_material_plan_metadata(const MaterialPlan& plan,
                                   const std::vector<const ShaderRecord*>& shaders);

// VORELIN_VULKAN_MATERIAL_PLANS: 0 direct, 1 plans, 2 plans verified.
int material_plans_enabled_mode();
// VORELIN_MATERIAL_PLAN_LOOKUP: exactly "1" 1, exactly "2" 2, else 0.
int material_plan_lookup_mode();
int parse_material_plan_lookup(const char* value);

// The native materials' counters, shown in the "Native materials" line; they
// only grow.
struct MaterialCounters {
    uint64_t shader_plans, linked_plans, writes, memo_hits;
    uint64_t recipe_comparisons, memo_comparisons, uniform_comparisons, tower_comparisons;
    uint64_t fallbacks, image_fallbacks;
};
MaterialCounters& material_counters();

struct MaterialPlanLookupCounters {
    uint64_t calls, last_hits, lookups, hits, misses, insert_copies, oracle_copies, compared;
};
MaterialPlanLookupCounters material_plan_lookup_counters();

} // namespace nx::nvn
