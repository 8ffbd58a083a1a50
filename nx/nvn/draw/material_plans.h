// Native material plans: what every uniform and storage binding of a program
// reads, worked out once from the shaders' reflection. A recipe per binding
// carries its build and memo operations as function references, so the
// per-draw linker walks a list instead of switching on roles; a plan per
// (shader list, layout) holds the recipes in program order with the masks
// the draw path reads.
#pragma once

#include "nx/nvn/draw/material_recipe.h"
#include "nx/nvn/draw/uniform_extents.h"
#include "nx/nvn/shader/pipeline_layout.h"
#include "nx/nvn/shader/shader_record.h"

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nx::nvn {

struct MaterialMemoEntry;

// Whether the memo entry still holds this recipe's inputs for the render size.
using MaterialMemoHitFn = bool (*)(const MaterialRecipe& recipe, const MaterialMemoEntry& entry,
                                   float width, float height);
// Records the inputs into the entry; false refuses the store.
using MaterialMemoCaptureFn = bool (*)(const MaterialRecipe& recipe, MaterialMemoEntry& entry,
                                       float width, float height);

// A recipe as a plan keeps it: with the memo operations of its role (null:
// never memoised), so the linker does no role dispatch per draw.
struct PlannedRecipe {
    MaterialRecipe recipe;
    MaterialMemoHitFn memo_hit = nullptr;
    MaterialMemoCaptureFn memo_capture = nullptr;
};

using StaticExtents = UniformExtents;

struct ShaderMaterialSource {
    const ShaderRecord* shader = nullptr;
    std::vector<uint8_t> constant_data;
    std::vector<PlannedRecipe> recipes; // sets 0 and 1, in reflection order
    StaticExtents static_extents{};
    uint32_t texture_mask[2] = {}; // vertex, fragment
    uint32_t image_mask[2] = {};
    bool unsupported = false;
    bool has_storage_slot = false;
    bool has_images = false;
};

struct LinkedBinding {
    const PlannedRecipe* recipe = nullptr;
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
    std::vector<const PlannedRecipe*> storage_slots;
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

// The plan of the pair, built on a miss; never fails. The reference stays
// valid for the process.
const MaterialPlan& find_material_plan(const std::vector<const ShaderRecord*>& shaders,
                                       const DescriptorLayoutRecord* layout);
const ShaderMaterialSource& shader_material_source(const ShaderRecord& shader);
MaterialRecipe make_material_recipe(const ShaderBinding& binding, const ShaderRecord& shader,
                                    const StaticExtents& extents);
MaterialRecipe make_material_recipe_for_shader(const ShaderRecord& shader,
                                               const ShaderBinding& binding);
// The recipe with its memo operations: a compute shader's driver constants
// are never memoised, since they also hold its uniform bindings, which the
// storage table the memo compares does not show.
PlannedRecipe make_planned_recipe(const ShaderBinding& binding, const ShaderRecord& shader,
                                  const StaticExtents& extents);
MaterialPlanSummary material_plan_summary(const std::vector<const ShaderRecord*>& shaders,
                                          const DescriptorLayoutRecord* layout);

// The checks of plans mode 2; a difference ends the process.
void verify_material_recipe(const PlannedRecipe& recipe);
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
