/*
 * Turns shader reflection into lists of binding recipes and keeps them for reuse. Each shader gets
 * one source holding its recipes, masks and flags; a plan joins the sources of a shader list, in
 * order, with the dynamic bindings its layout asks for. find_material_plan tries the last plan
 * returned, then the map, and builds only when both fail. Plans point into sources, sources point
 * into the shader records, and the store hands out references, so none of these may move or go
 * away while in use. The verify functions work the same facts out again from reflection and end
 * the process on a difference.
 */
#include "nx/nvn/draw/material_plans.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/draw/buffer_sources.h"
#include "nx/nvn/draw/material_memo.h"
#include "nx/nvn/draw/material_switches.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/render_log.h"

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace nx::nvn {

namespace {

// Keys of the game's two skinning compute shaders, whose first storage slot
// holds data the buffer sources recognise.
constexpr const char* kSpecialKeys[] = {"eb49fe48c6f84ebf", "01c7cddd0aab2b5c"};

// The length test is a quick way out for other keys; both listed keys have 16 characters.
bool is_special_key(const std::string& key) {
    if (key.size() != 16) return false;
    for (const char* k : kSpecialKeys)
        if (key == k) return true;
    return false;
}

// Shader order is part of the key: the same shaders in another order make another plan. Null list
// entries count in the key too, although build_plan skips them.
struct PlanKey {
    std::vector<const ShaderRecord*> shaders;
    const DescriptorLayoutRecord* layout = nullptr;
};
// The caller's list and layout, searched for without a copy.
struct PlanKeyView {
    // Borrowed from the caller's vector, so a view is good for a search during the call and must
    // not be stored.
    const ShaderRecord* const* shaders;
    size_t count;
    const DescriptorLayoutRecord* layout;
};

// Orders by shader addresses, then by list length, then by layout address. For {A} and {A, B} the
// shared part is equal, so 1 < 2 puts the shorter list first. Addresses are compared as integers
// because the pointers belong to unrelated objects.
int compare_keys(const ShaderRecord* const* a, size_t na, const DescriptorLayoutRecord* la,
                 const ShaderRecord* const* b, size_t nb, const DescriptorLayoutRecord* lb) {
    const size_t n = na < nb ? na : nb;
    for (size_t i = 0; i < n; ++i) {
        const auto x = reinterpret_cast<uint64_t>(a[i]);
        const auto y = reinterpret_cast<uint64_t>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (na != nb) return na < nb ? -1 : 1;
    const auto x = reinterpret_cast<uint64_t>(la);
    const auto y = reinterpret_cast<uint64_t>(lb);
    return x == y ? 0 : (x < y ? -1 : 1);
}

// The is_transparent alias lets std::map::find take a PlanKeyView directly. Owned and borrowed
// keys are reduced to the same view before comparing, so both searches follow one order.
struct PlanKeyLess {
    using is_transparent = void;
    static PlanKeyView view(const PlanKey& k) {
        return {k.shaders.data(), k.shaders.size(), k.layout};
    }
    static PlanKeyView view(const PlanKeyView& k) { return k; }
    template <class A, class B> bool operator()(const A& a, const B& b) const {
        const PlanKeyView x = view(a), y = view(b);
        return compare_keys(x.shaders, x.count, x.layout, y.shaders, y.count, y.layout) < 0;
    }
};

// FNV-1a over the eight address bytes, lowest byte first, so addresses that differ only in a few
// bits still spread over the buckets.
struct AddressHash {
    size_t operator()(const ShaderRecord* p) const {
        uint64_t v = reinterpret_cast<uint64_t>(p);
        uint64_t h = 0xcbf29ce484222325ull;
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xff;
            h *= 0x100000001b3ull;
        }
        return static_cast<size_t>(h);
    }
};

// The containers are chosen for stable addresses. Each source sits behind a unique_ptr, so a
// rehash does not move it, and std::map nodes stay put on insertion, which keeps last_key,
// last_plan and the returned references valid. Erasing or replacing an entry would break them.
struct PlanStore {
    std::unordered_map<const ShaderRecord*, std::unique_ptr<ShaderMaterialSource>, AddressHash>
        sources;
    std::map<PlanKey, MaterialPlan, PlanKeyLess> plans;
    const PlanKey* last_key = nullptr;
    const MaterialPlan* last_plan = nullptr;
    MaterialPlanLookupCounters counters{};
};

// Never destroyed: the program's end runs the static destructors while the
// replay thread may still be in a draw that looks a shader up here.
PlanStore& store() {
    static PlanStore& s = *new PlanStore;
    return s;
}

// Prints on call 1 and then on each multiple of 100000. find_material_plan calls it just before
// returning, once the outcome is counted, so the printed totals include the current call.
void print_lookup_stats() {
    const MaterialPlanLookupCounters& c = store().counters;
    if (c.calls != 1 && c.calls % 100000 != 0) return;
    render_log(
        "Material plan lookup: calls %llu lastHits %llu lookups %llu hits %llu misses "
        "%llu insertCopies %llu oracleCopies %llu compared %llu",
        static_cast<unsigned long long>(c.calls), static_cast<unsigned long long>(c.last_hits),
        static_cast<unsigned long long>(c.lookups), static_cast<unsigned long long>(c.hits),
        static_cast<unsigned long long>(c.misses), static_cast<unsigned long long>(c.insert_copies),
        static_cast<unsigned long long>(c.oracle_copies),
        static_cast<unsigned long long>(c.compared));
}

// Compares field by field, memo functions included. A field added to MaterialRecipe has to be
// added here as well, or verification will not notice when it differs.
bool same_recipe(const PlannedRecipe& pa, const PlannedRecipe& pb) {
    const MaterialRecipe& a = pa.recipe;
    const MaterialRecipe& b = pb.recipe;
    return pa.memo_hit == pb.memo_hit && pa.memo_capture == pb.memo_capture &&
           a.binding == b.binding && a.shader == b.shader &&
           a.descriptor_type == b.descriptor_type && a.set == b.set &&
           a.binding_number == b.binding_number && a.count == b.count && a.dynamic == b.dynamic &&
           a.build == b.build && a.stage_index == b.stage_index && a.slot == b.slot &&
           a.uniform_reader == b.uniform_reader && a.vertex_c3 == b.vertex_c3 &&
           a.rewritten == b.rewritten && a.set0_uniform == b.set0_uniform &&
           a.storage_slot == b.storage_slot && a.compute == b.compute && a.written == b.written &&
           a.special_key == b.special_key && a.static_extent == b.static_extent;
}

// The masks and flags one shader's reflection gives, for the direct form of
// the summary and the metadata check.
struct ReflectedMeta {
    uint32_t texture_mask[2] = {};
    uint32_t image_mask[2] = {};
    bool unsupported = false;
    bool has_storage_slot = false;
    bool has_images = false;
};

// Adds one shader's bindings to what meta already holds, so calling it for several shaders gives
// the union. Fragment shaders use mask index 1 and other graphics stages index 0; a sampler in
// fragment slot 5 sets texture_mask[1] bit 0x20. Compute shaders have no mask, so a sampler or
// image binding in one marks the result unsupported.
void add_reflected_meta(ReflectedMeta& meta, const ShaderRecord& shader) {
    const bool compute = shader.stage == ShaderStage::compute;
    const int mask_index = shader.stage == ShaderStage::fragment ? 1 : 0;
    for (const ShaderBinding& b : shader.reflection.bindings) {
        if (b.set < 2 && b.role == BindingKind::storage_buffer) meta.has_storage_slot = true;
        if (b.set == 3) meta.has_images = true;
        if (b.role == BindingKind::image_binding) {
            // Image slots must be 0 to 15 and sampler slots 0 to 31. The check also keeps the
            // shift below the 32 bits of the mask.
            if (!compute && b.slot >= 0 && b.slot < 16)
                meta.image_mask[mask_index] |= 1u << b.slot;
            else
                meta.unsupported = true;
        } else if (b.role == BindingKind::sampler_binding) {
            if (!compute && b.slot >= 0 && b.slot < 32)
                meta.texture_mask[mask_index] |= 1u << b.slot;
            else
                meta.unsupported = true;
        }
    }
}

// Joins the shaders' sources in list order, which verify_material_plan_metadata relies on. A null
// layout means no dynamic bindings, and null shaders are left out.
MaterialPlan build_plan(const std::vector<const ShaderRecord*>& shaders,
                        const DescriptorLayoutRecord* layout) {
    MaterialPlan plan;
    const uint64_t dynamic_mask = layout ? layout->dynamic_ubo_mask : 0;
    for (const ShaderRecord* shader : shaders) {
        if (!shader) continue;
        const ShaderMaterialSource& source = shader_material_source(*shader);
        plan.sources.push_back(&source);
        plan.unsupported |= source.unsupported;
        plan.has_storage_slot |= source.has_storage_slot;
        plan.has_images |= source.has_images;
        for (int i = 0; i < 2; ++i) {
            plan.texture_mask[i] |= source.texture_mask[i];
            plan.image_mask[i] |= source.image_mask[i];
        }
        // Taken by reference on purpose: the plan stores the address of each planned recipe, which
        // must be the one inside the long-lived source and not a loop copy.
        for (const PlannedRecipe& planned : source.recipes) {
            const MaterialRecipe& recipe = planned.recipe;
            if (recipe.count != 1) plan.all_single = false;
            LinkedBinding linked;
            linked.recipe = &planned;
            linked.set = recipe.set;
            linked.binding_number = recipe.binding_number;
            linked.count = recipe.count;
            // The mask covers set 0, bindings 0 to 63; the range test comes first because shifting
            // a 64-bit value by 64 or more is undefined. A mask of 0x5 makes bindings 0 and 2
            // dynamic.
            linked.dynamic = recipe.set == 0 && recipe.binding_number < 64 &&
                             ((dynamic_mask >> recipe.binding_number) & 1) != 0;
            linked.descriptor_type = linked.dynamic
                                         ? uint32_t{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC}
                                         : recipe.descriptor_type;
            plan.linked.push_back(linked);
            if (recipe.storage_slot) plan.storage_slots.push_back(&planned);
            // Keeps the type as reflected, even for a binding that linked lists as dynamic.
            if (recipe.set == 0)
                plan.set0.push_back(
                    {recipe.descriptor_type, recipe.set, recipe.binding_number, recipe.count});
        }
    }
    return plan;
}

} // namespace

MaterialCounters& material_counters() {
    static MaterialCounters counters{};
    return counters;
}

// Copies the common fields and then fills in what the role needs; fields the switch does not touch
// keep their defaults. The recipe holds pointers to the binding and the shader, so both must
// outlive it.
MaterialRecipe make_material_recipe(const ShaderBinding& binding, const ShaderRecord& shader,
                                    const StaticExtents& extents) {
    MaterialRecipe r;
    r.binding = &binding;
    r.shader = &shader;
    r.descriptor_type = binding.descriptor_type;
    r.set = binding.set;
    r.binding_number = binding.binding;
    r.count = binding.count;
    r.stage_index = stage_index_of(shader.stage);
    r.build = material_build_for_role(binding.role);
    switch (binding.role) {
    case BindingKind::storage_buffer:
        r.storage_slot = 1;
        r.slot = static_cast<uint32_t>(binding.slot);
        r.compute = shader.stage == ShaderStage::compute;
        // The mask has one bit per binding number, so a number above 63 reads as not written
        // instead of shifting out of range.
        r.written = binding.binding <= 63 && ((shader.written_mask >> binding.binding) & 1) != 0;
        // Needs all three: a compute shader, storage slot 0 and one of the listed keys.
        r.special_key = r.compute && binding.slot == 0 && is_special_key(shader.key);
        break;
    case BindingKind::uniform_block:
    case BindingKind::uniform_block_as_storage:
        r.uniform_reader = 1;
        r.slot = static_cast<uint32_t>(binding.slot);
        // This flag makes the uniform memo functions refuse the binding, so a vertex shader's cbuf
        // 3 is not served from the memo on the plan path.
        r.vertex_c3 = shader.stage == ShaderStage::vertex && binding.cbuf == 3;
        r.set0_uniform =
            binding.set == 0 && binding.descriptor_type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        // The bound protects both the shift and the index into extents. The rewrite bit is taken
        // for whatever descriptor type the binding has, but the static extent only for a plain
        // uniform buffer; others get 0.
        if (binding.set == 0 && binding.binding <= 63) {
            r.rewritten = ((shader.rewrite_mask >> binding.binding) & 1) != 0;
            r.static_extent = r.set0_uniform ? extents[binding.binding] : 0;
        }
        break;
    default:
        break;
    }
    return r;
}

// Starts from the pair that accepts without comparing, then replaces it for roles whose result
// depends on more than the binding and the generation. Hit and capture must be changed together: a
// hit function reads what its partner recorded.
PlannedRecipe make_planned_recipe(const ShaderBinding& binding, const ShaderRecord& shader,
                                  const StaticExtents& extents) {
    PlannedRecipe p;
    p.recipe = make_material_recipe(binding, shader, extents);
    p.memo_hit = memo_hit_always;
    p.memo_capture = memo_capture_always;
    switch (binding.role) {
    case BindingKind::support_buffer:
        p.memo_hit = memo_hit_support_buffer;
        p.memo_capture = memo_capture_support_buffer;
        break;
    case BindingKind::driver_constants:
        if (shader.stage != ShaderStage::compute) {
            p.memo_hit = memo_hit_driver_constants;
            p.memo_capture = memo_capture_driver_constants;
        } else {
            p.memo_hit = nullptr;
            p.memo_capture = nullptr;
        }
        break;
    case BindingKind::storage_buffer:
        p.memo_hit = nullptr;
        p.memo_capture = nullptr;
        break;
    case BindingKind::uniform_block:
    case BindingKind::uniform_block_as_storage:
        p.memo_hit = memo_hit_uniform_block;
        p.memo_capture = memo_capture_uniform_block;
        break;
    default:
        break;
    }
    return p;
}

// Builds a shader's source on first request and returns the same object afterwards, looked up by
// the record's address. The recipes point at elements of reflection.bindings, so that vector must
// not be reallocated once this has run.
const ShaderMaterialSource& shader_material_source(const ShaderRecord& shader) {
    auto& sources = store().sources;
    auto it = sources.find(&shader);
    if (it != sources.end()) return *it->second;
    auto source = std::make_unique<ShaderMaterialSource>();
    source->shader = &shader;
    source->constant_data = shader.constant_data;
    source->static_extents = analyze_uniform_static_extents(shader);
    ReflectedMeta meta;
    add_reflected_meta(meta, shader);
    for (const ShaderBinding& b : shader.reflection.bindings) {
        // Recipes cover sets 0 and 1 only. Bindings of higher sets still count, through the masks
        // and flags add_reflected_meta gathered above.
        if (b.set > 1) continue;
        source->recipes.push_back(make_planned_recipe(b, shader, source->static_extents));
        if (source->recipes.back().recipe.storage_slot) source->has_storage_slot = true;
    }
    for (int i = 0; i < 2; ++i) {
        source->texture_mask[i] = meta.texture_mask[i];
        source->image_mask[i] = meta.image_mask[i];
    }
    source->unsupported = meta.unsupported;
    source->has_images = meta.has_images;
    ++material_counters().shader_plans;
    // The source is complete before it is stored, so pointers later taken into its recipes vector
    // are not invalidated by growth.
    return *sources.emplace(&shader, std::move(source)).first->second;
}

// Goes through the cached source so that the extent analysis is not repeated for each binding.
MaterialRecipe make_material_recipe_for_shader(const ShaderRecord& shader,
                                               const ShaderBinding& binding) {
    return make_material_recipe(binding, shader, shader_material_source(shader).static_extents);
}

// Finds or builds the plan for the pair. In the counted modes each call ends as a last hit or a
// lookup, and each lookup as a hit or a miss, so calls equals lastHits plus lookups.
const MaterialPlan& find_material_plan(const std::vector<const ShaderRecord*>& shaders,
                                       const DescriptorLayoutRecord* layout) {
    PlanStore& s = store();
    const int m = material_plan_lookup_mode();
    MaterialPlanLookupCounters& c = s.counters;
    if (m != 0) ++c.calls;
    // Repeated draws with the same program end here without a map search. The layout and the
    // length are compared before the pointer arrays, and the empty case skips memcmp because
    // data() may be null.
    if (s.last_plan && s.last_key->layout == layout &&
        s.last_key->shaders.size() == shaders.size() &&
        (shaders.empty() || std::memcmp(s.last_key->shaders.data(), shaders.data(),
                                        shaders.size() * sizeof(shaders[0])) == 0)) {
        if (m != 0) {
            ++c.last_hits;
            print_lookup_stats();
        }
        return *s.last_plan;
    }
    // The copied key is made only where it is needed: before the search in mode 0, for the
    // comparison in mode 2, and in mode 1 not until a plan has to be inserted.
    std::optional<PlanKey> owning;
    auto found = s.plans.end();
    if (m == 0) {
        owning.emplace(PlanKey{shaders, layout});
        found = s.plans.find(*owning);
    } else {
        ++c.lookups;
        found = s.plans.find(PlanKeyView{shaders.data(), shaders.size(), layout});
        if (m == 2) {
            owning.emplace(PlanKey{shaders, layout});
            ++c.oracle_copies;
            const auto oracle = s.plans.find(*owning);
            ++c.compared;
            // Equal iterators mean that both searches reached the same plan or that both found
            // none.
            if (oracle != found)
                fatal_graphics_error(
                    "Borrowed material-plan lookup differs from owning key lookup");
        }
    }
    if (found != s.plans.end()) {
        // Points at the map's own key, not the caller's list, which may be gone by the next call.
        s.last_key = &found->first;
        s.last_plan = &found->second;
        if (m != 0) {
            ++c.hits;
            print_lookup_stats();
        }
        return found->second;
    }
    if (!owning) {
        owning.emplace(PlanKey{shaders, layout});
        if (m != 0) ++c.insert_copies;
    }
    // Built before the insertion, so the map does not hold a half-filled plan. Building may add
    // shader sources but leaves the plans map alone.
    MaterialPlan plan = build_plan(shaders, layout);
    auto inserted = s.plans.emplace(std::move(*owning), std::move(plan)).first;
    ++material_counters().linked_plans;
    s.last_key = &inserted->first;
    s.last_plan = &inserted->second;
    if (m != 0) {
        ++c.misses;
        print_lookup_stats();
    }
    return inserted->second;
}

// Makes the recipe again from its own binding and shader and compares the two. The extents come
// from the cached source, so this checks how they were applied, not the analysis behind them.
void verify_material_recipe(const PlannedRecipe& planned) {
    const MaterialRecipe& recipe = planned.recipe;
    const ShaderMaterialSource& source = shader_material_source(*recipe.shader);
    const PlannedRecipe fresh =
        make_planned_recipe(*recipe.binding, *recipe.shader, source.static_extents);
    if (!same_recipe(fresh, planned))
        fatal_graphics_error("Native material recipe differs from shader reflection");
    // The source keeps a copy of the constant bytes; this catches a shader record whose bytes
    // changed after the copy was made.
    if (recipe.binding->role == BindingKind::constant_data &&
        source.constant_data != recipe.shader->constant_data)
        fatal_graphics_error(
            "Native material constant bytes differ from immutable shader constants");
    ++material_counters().recipe_comparisons;
}

// Walks reflection and the plan in step, so a missing, extra or reordered binding is caught as
// well as a wrong mask.
void verify_material_plan_metadata(const MaterialPlan& plan,
                                   const std::vector<const ShaderRecord*>& shaders) {
    ReflectedMeta meta;
    size_t next = 0;
    size_t reflected = 0;
    for (const ShaderRecord* shader : shaders) {
        if (!shader) continue;
        add_reflected_meta(meta, *shader);
        for (const ShaderBinding& b : shader->reflection.bindings) {
            if (b.set > 1) continue;
            ++reflected;
            // Checks the bound first, so a plan that is too short is reported rather than read
            // past its end.
            if (next >= plan.linked.size() || plan.linked[next].recipe->recipe.binding != &b)
                fatal_graphics_error("Native material order differs from reflection");
            ++next;
        }
    }
    // The loop cannot see surplus entries at the end of the plan: with 3 reflected bindings and 4
    // linked ones each step passes, and the count catches it here.
    bool differs = reflected != plan.linked.size() || meta.unsupported != plan.unsupported ||
                   meta.has_storage_slot != plan.has_storage_slot ||
                   meta.has_images != plan.has_images;
    for (int i = 0; i < 2; ++i)
        differs = differs || meta.texture_mask[i] != plan.texture_mask[i] ||
                  meta.image_mask[i] != plan.image_mask[i];
    if (differs) fatal_graphics_error("Native tower material metadata differs from reflection");
    for (const LinkedBinding& linked : plan.linked) verify_material_recipe(*linked.recipe);
    ++material_counters().tower_comparisons;
}

// Gives the same summary by two routes. With plans on it copies from the cached plan, checked
// first in mode 2; with mode 0 it reads reflection on each call and leaves the plan store alone.
MaterialPlanSummary material_plan_summary(const std::vector<const ShaderRecord*>& shaders,
                                          const DescriptorLayoutRecord* layout) {
    MaterialPlanSummary summary;
    if (material_plans_enabled_mode() != 0) {
        const MaterialPlan& plan = find_material_plan(shaders, layout);
        if (material_plans_enabled_mode() == 2) verify_material_plan_metadata(plan, shaders);
        for (int i = 0; i < 2; ++i) {
            summary.texture_mask[i] = plan.texture_mask[i];
            summary.image_mask[i] = plan.image_mask[i];
        }
        summary.unsupported = plan.unsupported;
        summary.has_storage_slot = plan.has_storage_slot;
        summary.has_images = plan.has_images;
        return summary;
    }
    ReflectedMeta meta;
    for (const ShaderRecord* shader : shaders)
        if (shader) add_reflected_meta(meta, *shader);
    for (int i = 0; i < 2; ++i) {
        summary.texture_mask[i] = meta.texture_mask[i];
        summary.image_mask[i] = meta.image_mask[i];
    }
    summary.unsupported = meta.unsupported;
    summary.has_storage_slot = meta.has_storage_slot;
    summary.has_images = meta.has_images;
    return summary;
}

int material_plans_enabled_mode() {
    return material_plans_mode();
}

// Matches the whole string, so "01", "3" and an empty value all give 0, as does a null pointer for
// an unset variable.
int parse_material_plan_lookup(const char* value) {
    if (!value) return 0;
    if (std::strcmp(value, "1") == 0) return 1;
    if (std::strcmp(value, "2") == 0) return 2;
    return 0;
}

// switch VORELIN_MATERIAL_PLAN_LOOKUP [0]: "1": plans are searched with the caller's shader list as
// it stands, and counted; "2": also with a copied key, compared (a difference ends the process);
// else with a copied key.
int material_plan_lookup_mode() {
    // Evaluated on the first call and kept, so changing the variable later has no effect.
    static const int mode = [] {
        const std::optional<std::string> v = nx::env::value("VORELIN_MATERIAL_PLAN_LOOKUP");
        return parse_material_plan_lookup(v ? v->c_str() : nullptr);
    }();
    return mode;
}

// Returns a copy, so the caller's numbers stay as they were at the time of the call.
MaterialPlanLookupCounters material_plan_lookup_counters() {
    return store().counters;
}

} // namespace nx::nvn
