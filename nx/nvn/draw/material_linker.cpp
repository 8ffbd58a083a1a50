/*
 * Turns the buffers and images a draw's shaders bind into descriptor writes, or into compact
 * values for descriptor buffers, and stages the draw's vertex and index data. LinkNativeMaterials
 * resets one shared MaterialWrites, links the buffers through a cached plan or binding by binding,
 * runs the image stage, and sets the info pointers last because the lists can move while they
 * grow. Each buffer binding is answered by a memo, or else built and stored there. The geometry
 * half, entered at stage_draw_index_range, keeps the last draw's streams in a memo of its own. All
 * this state is static and unlocked, so one thread must do the linking.
 */
#include "nx/nvn/draw/material_linker.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/draw/buffer_sources.h"
#include "nx/nvn/draw/material_memo.h"
#include "nx/nvn/draw/material_ranges.h"
#include "nx/nvn/draw/material_sets.h"
#include "nx/nvn/draw/material_switches.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/draw/texture_gather.h"
#include "nx/nvn/draw/uniform_extents.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/dummy_images.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/resources/vk_conversions.h"
#include "nx/nvn/resources/vk_formats.h"
#include "nx/nvn/resources/watched_geometry.h"
#include "nx/nvn/vulkan/descriptors.h"

#include <cstring>
#include <optional>
#include <string>

namespace nx::nvn {

namespace {

// Marks an entry of info_index as an index into image_infos and not buffer_infos: 0x80000003 is
// image info 3, and 3 is buffer info 3.
constexpr uint32_t kImageInfoBit = 0x80000000u;
constexpr size_t kReservedBufferInfos = 1024;
constexpr size_t kReservedImageInfos = 1024;
constexpr size_t kReservedWrites = 2048;
constexpr uint64_t kStoragePadding = 65536;
// stage_draw_index_range has indices of this type widened to 16 bits, so it does not reach the
// draw as an index type.
constexpr uint32_t kIndexTypeUint8 = 1000265000;

void gather_image_writes(VkCommandBuffer command_buffer,
                         const std::vector<const ShaderRecord*>& shaders,
                         const DescriptorLayoutRecord* layout);
// Never null: set_material_image_stage puts the default back when given null, and
// LinkNativeMaterials calls it without a check.
MaterialImageStage g_image_stage = gather_image_writes;
void (*g_storage_seam)(StorageSlotSource&) = nullptr;
bool g_fallback_printed = false;

// Rounds up to 16 and then to at least 64 KiB: 100 gives 65536, and 70001 gives 70016.
uint64_t padded_storage_size(uint64_t size) {
    const uint64_t rounded = (size + 15) & ~uint64_t{15};
    return rounded < kStoragePadding ? kStoragePadding : rounded;
}

// clear() keeps a vector's capacity, so these calls allocate at the first draw and cost next to
// nothing later. A draw with more entries still works, as the lists then simply grow.
void reserve_lists(MaterialWrites& out) {
    out.buffer_infos.reserve(kReservedBufferInfos);
    out.image_infos.reserve(kReservedImageInfos);
    out.writes.reserve(kReservedWrites);
    out.set_indices.reserve(kReservedWrites);
    out.info_index.reserve(kReservedWrites);
}

void start_draw(MaterialWrites& out) {
    // Swapping with an empty vector also frees the storage, which clear() would keep.
    if (draw_slow_has(kDrawSlowLists)) {
        // Every draw from nothing, to show what the reused lists would hide.
        std::vector<VkWriteDescriptorSet>().swap(out.writes);
        std::vector<uint8_t>().swap(out.set_indices);
        std::vector<VkDescriptorBufferInfo>().swap(out.buffer_infos);
        std::vector<VkDescriptorImageInfo>().swap(out.image_infos);
        std::vector<uint32_t>().swap(out.info_index);
        std::vector<CompactDescriptorValue>().swap(out.compact);
        std::vector<SetKeyRecord>().swap(out.key_scratch);
        std::memset(out.sets, 0, sizeof out.sets);
        std::memset(out.dynamic_offsets, 0, sizeof out.dynamic_offsets);
    } else {
        out.writes.clear();
        out.set_indices.clear();
        out.buffer_infos.clear();
        out.image_infos.clear();
        out.info_index.clear();
    }
    // The offsets themselves are not cleared on the fast path. An entry of dynamic_offsets counts
    // only if its bit is set here.
    out.dynamic_present = 0;
}

// Allocates a set at the first write that needs it, so sets the draw does not use cost nothing.
// When sets are not used, or the layout lacks this one, the write carries a null set and its
// number is still found in set_indices.
VkDescriptorSet set_for(MaterialWrites& out, uint32_t set) {
    if (out.no_descriptor_sets || set >= kMaterialSets) return VK_NULL_HANDLE;
    if (!out.sets[set] && out.layout && out.layout->set_layouts[set])
        out.sets[set] = allocate_descriptor_set(out.layout->set_layouts[set]);
    return out.sets[set];
}

// writes, set_indices and info_index run in parallel and must grow together; point_writes_at_infos
// pairs them by position. The info pointer is left null here.
void append_write(MaterialWrites& out, uint32_t type, uint32_t set, uint32_t binding,
                  uint32_t info_index) {
    out.set_indices.push_back(static_cast<uint8_t>(set));
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set_for(out, set);
    w.dstBinding = binding;
    w.dstArrayElement = 0;
    w.descriptorCount = 1;
    w.descriptorType = static_cast<VkDescriptorType>(type);
    out.writes.push_back(w);
    out.info_index.push_back(info_index);
}

// The info lists are complete: every write points at its own info now.
void point_writes_at_infos(MaterialWrites& out) {
    // Pointers taken earlier could dangle, since a push_back past the reserved capacity moves the
    // infos. After this step nothing may be added to either info list.
    for (size_t i = 0; i < out.writes.size(); ++i) {
        const uint32_t index = out.info_index[i];
        if (index & kImageInfoBit) {
            out.writes[i].pImageInfo = &out.image_infos[index & ~kImageInfoBit];
            out.writes[i].pBufferInfo = nullptr;
        } else {
            out.writes[i].pBufferInfo = &out.buffer_infos[index];
            out.writes[i].pImageInfo = nullptr;
        }
    }
}

// Moves the offset out of the descriptor into the bind-time offset; leaving it in both would add
// it twice. Offset 0x1200 at binding 3 sets bit 3, stores 0x1200 in entry 3 and leaves 0 in the
// descriptor. The binding must be below 64, which layout_dynamic ensures.
void record_dynamic(MaterialWrites& out, uint32_t binding, MaterialBufferBinding& result) {
    out.dynamic_present |= uint64_t{1} << binding;
    out.dynamic_offsets[binding] = static_cast<uint32_t>(result.offset);
    result.offset = 0;
}

bool layout_dynamic(const DescriptorLayoutRecord* layout, uint32_t set, uint32_t binding) {
    return layout && set == 0 && binding < 64 && ((layout->dynamic_ubo_mask >> binding) & 1) != 0;
}

void prepare_storage(VkCommandBuffer command_buffer, const StorageSlotSource& source) {
    // Concerns just the ranges the shader may write. Empty ranges, read-only ones and runs with
    // separate skinning compute enabled need no resolving.
    if (!source.host || !source.size || !source.written) return;
    if (replay::cpu_skinning().compute_separate_enabled()) return;
    replay::cpu_skinning().resolve_range_for_graphics(command_buffer, source.host, source.size,
                                                      padded_storage_size(source.size));
}

void print_materials_line() {
    const MaterialCounters& c = material_counters();
    render_log("Native materials: %llu shader plans, %llu linked plans, %llu writes, %llu memo "
               "hits, %llu recipe comparisons, %llu memo comparisons, %llu uniform comparisons, "
               "%llu tower comparisons",
               static_cast<unsigned long long>(c.shader_plans),
               static_cast<unsigned long long>(c.linked_plans),
               static_cast<unsigned long long>(c.writes),
               static_cast<unsigned long long>(c.memo_hits),
               static_cast<unsigned long long>(c.recipe_comparisons),
               static_cast<unsigned long long>(c.memo_comparisons),
               static_cast<unsigned long long>(buffer_source_counts().uniform_comparisons),
               static_cast<unsigned long long>(c.tower_comparisons));
}

void build_direct(MaterialBufferBinding& result, VkCommandBuffer command_buffer,
                  const ShaderRecord& shader, const ShaderBinding& binding,
                  MaterialBuildScratch& scratch) {
    // Uniform blocks take their own path because their size depends on the shader's static extent.
    // The other roles do without extents, so the recipe below is made with an empty set of them.
    if (binding.role == BindingKind::uniform_block ||
        binding.role == BindingKind::uniform_block_as_storage) {
        stage_uniform_block(result, command_buffer, shader, binding, stage_index_of(shader.stage),
                            uniform_static_extent(shader));
        return;
    }
    // The operation the binding's recipe would carry, chosen by role here.
    static const StaticExtents kNoExtents{};
    const MaterialRecipe recipe = make_material_recipe(binding, shader, kNoExtents);
    recipe.build(result, command_buffer, recipe, scratch);
}

// A plan-path memo answer checked against the direct form's.
bool verified_memo_lookup(const PlannedRecipe& planned, float width, float height,
                          MaterialBufferBinding& result) {
    const MaterialRecipe& recipe = planned.recipe;
    const bool hit = material_memo_lookup(planned, width, height, result);
    MaterialBufferBinding direct{};
    // The second lookup exists just for the check, so the hit count is put back afterwards and the
    // statistics stay those of one lookup.
    const uint64_t hits_before = material_counters().memo_hits;
    const bool direct_hit = material_memo_lookup_direct(*recipe.shader, *recipe.binding,
                                                        recipe.stage_index, width, height, direct);
    material_counters().memo_hits = hits_before;
    // Both forms must agree on hit or miss, and on a hit every byte must be equal. Two misses
    // leave nothing to compare.
    if (hit != direct_hit || (hit && std::memcmp(&result, &direct, sizeof result) != 0))
        fatal_graphics_error("Native material memo hit differs from legacy bytes/decision");
    ++material_counters().memo_comparisons;
    return hit;
}

void link_plan(VkCommandBuffer command_buffer, const MaterialPlan& plan,
               const DescriptorLayoutRecord* layout, float width, float height,
               MaterialBuildScratch& scratch, bool verify) {
    MaterialWrites& out = material_writes();
    // Storage ranges are resolved before the first binding is linked, since a memo hit or an
    // upload below would otherwise take a range from before the resolve.
    for (const PlannedRecipe* planned : plan.storage_slots) {
        if (verify) verify_material_recipe(*planned);
        prepare_storage(command_buffer, storage_slot_source(planned->recipe));
    }
    const uint64_t writes_before = material_counters().writes;
    for (const LinkedBinding& linked : plan.linked) {
        const PlannedRecipe& planned = *linked.recipe;
        const MaterialRecipe& recipe = planned.recipe;
        // The plan's stored destination is worked out again from the binding and the layout in use
        // now, which catches a plan reused with a layout it was not made for.
        if (verify) {
            verify_material_recipe(planned);
            const ShaderBinding& b = *recipe.binding;
            const bool dynamic = layout_dynamic(layout, b.set, b.binding);
            const uint32_t type =
                dynamic ? uint32_t{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC} : b.descriptor_type;
            if (linked.set != b.set || linked.binding_number != b.binding ||
                linked.dynamic != dynamic || linked.descriptor_type != type)
                fatal_graphics_error(
                    "Native material linked Vulkan destination differs from legacy");
        }
        MaterialBufferBinding result{};
        const bool hit = verify ? verified_memo_lookup(planned, width, height, result)
                                : material_memo_lookup(planned, width, height, result);
        if (!hit) {
            recipe.build(result, command_buffer, recipe, scratch);
            // Stored before record_dynamic, which sets result.offset to zero. In the other order a
            // later hit would bind the start of the buffer.
            material_memo_store(planned, width, height, result);
        }
        ++material_counters().writes;
        if (linked.dynamic) record_dynamic(out, linked.binding_number, result);
        emit_material_buffer_write(linked.descriptor_type, linked.set, linked.binding_number,
                                   {result.buffer, result.offset, result.range});
    }
    // At the first linked plan and every millionth write; a program without
    // buffer bindings adds no writes and must not print at every draw.
    const uint64_t writes_after = material_counters().writes;
    static bool printed = false;
    // Compares whole millions before and after: going from 999,990 to 1,000,010 writes changes the
    // quotient from 0 to 1 and prints, however many writes one draw adds.
    if (!printed || writes_after / 1000000 != writes_before / 1000000) {
        printed = true;
        print_materials_line();
    }
}

void link_direct(VkCommandBuffer command_buffer, const std::vector<const ShaderRecord*>& shaders,
                 const DescriptorLayoutRecord* layout, float width, float height,
                 MaterialBuildScratch& scratch) {
    MaterialWrites& out = material_writes();
    // As in link_plan, storage is prepared for all bindings before any is linked. Only compute
    // shaders matter, because other stages' storage does not count as written.
    for (const ShaderRecord* shader : shaders) {
        if (!shader || shader->stage != ShaderStage::compute) continue;
        for (const ShaderBinding& b : shader->reflection.bindings)
            if (b.set < 2 && b.role == BindingKind::storage_buffer)
                prepare_storage(command_buffer, storage_slot_source_direct(*shader, b));
    }
    for (const ShaderRecord* shader : shaders) {
        if (!shader) continue;
        const int32_t stage_index = stage_index_of(shader->stage);
        for (const ShaderBinding& b : shader->reflection.bindings) {
            // Just sets 0 and 1 get their buffers here; bindings of higher sets get no buffer
            // write.
            if (b.set >= 2) continue;
            MaterialBufferBinding result{};
            if (!material_memo_lookup_direct(*shader, b, stage_index, width, height, result)) {
                build_direct(result, command_buffer, *shader, b, scratch);
                // The memo keeps the true offset, so this too must come before record_dynamic
                // clears it.
                material_memo_store_direct(*shader, b, stage_index, width, height, result);
            }
            uint32_t type = b.descriptor_type;
            if (layout_dynamic(layout, b.set, b.binding)) {
                record_dynamic(out, b.binding, result);
                // Reflection knows nothing of dynamic offsets; the type has to follow the layout
                // the set was made with.
                type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
            }
            emit_material_buffer_write(type, b.set, b.binding,
                                       {result.buffer, result.offset, result.range});
        }
    }
}

const uint8_t kZeroBlock64[64] __attribute__((aligned(16))) = {};

// The gather's image writes, kept across draws.
std::vector<ImageWrite>& image_write_scratch() {
    // Allocated once and not destroyed, so its capacity serves every draw and nothing is torn down
    // at exit.
    static std::vector<ImageWrite>* const writes = [] {
        auto* made = new std::vector<ImageWrite>;
        made->reserve(256);
        return made;
    }();
    return *writes;
}

void gather_image_writes(VkCommandBuffer command_buffer,
                         const std::vector<const ShaderRecord*>& shaders,
                         const DescriptorLayoutRecord*) {
    std::vector<ImageWrite>& writes = image_write_scratch();
    // Both branches below append, so a leftover from the last draw would be emitted again.
    writes.clear();
    if (image_materials_mode() != 0) {
        const ImageMaterialPlan& plan = image_material_plan(shaders);
        // The gather names the fallback the first time a plan cannot serve.
        if (image_plan_supported(plan)) {
            append_image_material_writes(writes, command_buffer, plan);
            // Returning here keeps the two gathers apart; running both would write the same
            // bindings twice.
            for (const ImageWrite& w : writes)
                emit_material_image_write(w.descriptor_type, w.set, w.binding, w.info);
            return;
        }
        // Counts plans that could not serve, not draws with image plans switched off.
        ++material_counters().image_fallbacks;
    }
    append_compatibility_image_writes(writes, command_buffer, shaders);
    for (const ImageWrite& w : writes)
        emit_material_image_write(w.descriptor_type, w.set, w.binding, w.info);
}

} // namespace

// Replay only; too large for the stack of every draw.
MaterialBuildScratch& build_scratch() {
    static MaterialBuildScratch scratch;
    return scratch;
}

// One object for all draws: its contents hold from one LinkNativeMaterials to the next, which
// empties them.
MaterialWrites& material_writes() {
    static MaterialWrites writes;
    return writes;
}

// switch NX_COMPACT_DESCRIPTOR_VALUES [off]: 1...: descriptor-buffer layouts without dynamic
// uniform buffers take compact values.
bool compact_descriptor_values_switch() {
    static const bool on = [] {
        const std::optional<std::string> v = nx::env::value("NX_COMPACT_DESCRIPTOR_VALUES");
        // Looks at the first character alone, so "1" and "10" turn it on while "true" does not.
        return v && !v->empty() && (*v)[0] == '1';
    }();
    return on;
}

// switch NX_WRITE_BACK_ALL [off]: Present: every storage binding counts as written, so that it is
// written back.
bool write_back_all_switch() {
    static const bool on = nx::env::present("NX_WRITE_BACK_ALL");
    return on;
}

void set_material_image_stage(MaterialImageStage stage) {
    g_image_stage = stage ? stage : gather_image_writes;
}

void set_storage_source_test_seam(void (*seam)(StorageSlotSource&)) {
    g_storage_seam = seam;
}

void material_render_size(float& width, float& height) {
    // Takes width and height from the viewport, or 1280 by 720 until one is set. The result is an
    // argument of every memo lookup and also sizes the support buffer.
    const ReplayState& s = replay_state();
    if (s.viewport_set) {
        width = static_cast<float>(s.viewport[2]);
        height = static_cast<float>(s.viewport[3]);
    } else {
        width = 1280.0f;
        height = 720.0f;
    }
}

void emit_material_buffer_write(uint32_t type, uint32_t set, uint32_t binding,
                                const VkDescriptorBufferInfo& info) {
    MaterialWrites& out = material_writes();
    // A compact value holds its info itself, so this path needs no index, no set allocation and no
    // pointer step at the end.
    if (out.compact_on) {
        CompactDescriptorValue v{};
        v.type = type;
        v.binding = binding;
        v.set = static_cast<uint8_t>(set);
        v.is_buffer = 1;
        v.buffer = info;
        out.compact.push_back(v);
        return;
    }
    out.buffer_infos.push_back(info);
    append_write(out, type, set, binding, static_cast<uint32_t>(out.buffer_infos.size() - 1));
}

void emit_material_image_write(uint32_t type, uint32_t set, uint32_t binding,
                               const VkDescriptorImageInfo& info) {
    MaterialWrites& out = material_writes();
    if (out.compact_on) {
        CompactDescriptorValue v{};
        v.type = type;
        v.binding = binding;
        v.set = static_cast<uint8_t>(set);
        v.is_buffer = 0;
        v.image = info;
        out.compact.push_back(v);
        return;
    }
    out.image_infos.push_back(info);
    // The index is taken after the push_back, hence size - 1, and tagged so that
    // point_writes_at_infos picks the image list.
    append_write(out, type, set, binding,
                 static_cast<uint32_t>(out.image_infos.size() - 1) | kImageInfoBit);
}

void LinkNativeMaterials(VkCommandBuffer command_buffer,
                         const std::vector<const ShaderRecord*>& shaders,
                         const DescriptorLayoutRecord* layout) {
    MaterialWrites& out = material_writes();
    start_draw(out);
    out.layout = layout;
    const bool descriptor_buffers = layout && layout->uses_descriptor_buffers();
    // Must be settled before anything is emitted, because both emit functions branch on it. A
    // layout with dynamic uniform buffers keeps the ordinary writes.
    out.compact_on =
        compact_descriptor_values_switch() && descriptor_buffers && layout->dynamic_ubo_mask == 0;
    if (out.compact_on) out.compact.clear();
    // With descriptor buffers or the set cache, no set is allocated at the first write; set_for
    // answers null.
    out.no_descriptor_sets = descriptor_buffers || descriptor_set_cache_enabled();
    // Drops the last draw's sets, so that set_for allocates new ones and does not write into sets
    // that submitted work may still read.
    std::memset(out.sets, 0, sizeof out.sets);
    if (draw_slow_has(kDrawSlowEager) && layout) {
        // Only sets the layout has: set 3's layout may be absent.
        for (uint32_t s = 0; s < kMaterialSets; ++s)
            if (layout->set_layouts[s])
                out.sets[s] = allocate_descriptor_set(layout->set_layouts[s]);
    }
    if (!out.compact_on) reserve_lists(out);
    float width, height;
    material_render_size(width, height);
    MaterialBuildScratch& scratch = build_scratch();
    // "u": every draw builds its support and driver-constant blocks afresh.
    scratch.use_caches = draw_slow_has(kDrawSlowUniforms) ? 0 : 1;
    // The scratch outlives the draw. Without this reset the support block would keep the size of
    // an earlier viewport.
    scratch.built = 0;
    std::memcpy(&scratch.width_bits, &width, 4);
    std::memcpy(&scratch.height_bits, &height, 4);
    // 0 links directly, and 2 uses plans with every step checked against the direct form.
    const int mode = material_plans_enabled_mode();
    bool linked = false;
    if (mode != 0) {
        const MaterialPlan& plan = find_material_plan(shaders, layout);
        // A plan can serve only if each of its bindings is a single descriptor. Other draws are
        // counted as fallbacks and take the direct path, with the reason logged once.
        if (plan.all_single) {
            link_plan(command_buffer, plan, layout, width, height, scratch, mode == 2);
            linked = true;
        } else {
            ++material_counters().fallbacks;
            if (!g_fallback_printed) {
                g_fallback_printed = true;
                render_log(
                    "Native material compatibility fallback: buffer descriptor array/runtime "
                    "count (legacy set 0/1 execution)");
            }
        }
    }
    if (!linked) link_direct(command_buffer, shaders, layout, width, height, scratch);
    // Runs after the buffers and before the pointer step, since it still adds to the same lists.
    g_image_stage(command_buffer, shaders, layout);
    if (!out.compact_on) point_writes_at_infos(out);
}

void current_material_sets(VkDescriptorSet (&sets)[kMaterialSets]) {
    std::memcpy(sets, material_writes().sets, sizeof sets);
}

bool take_compact_descriptor_values(std::vector<CompactDescriptorValue>& destination) {
    MaterialWrites& out = material_writes();
    // Leaves the destination untouched when compact values are off, so the caller has to look at
    // the result first. Passing the shared list itself is allowed and copies nothing.
    if (out.compact_on && &destination != &out.compact) destination = out.compact;
    return out.compact_on;
}

StorageSlotSource storage_slot_source_direct(const ShaderRecord& shader,
                                             const ShaderBinding& binding) {
    StorageSlotSource s;
    // A negative slot means the binding has no storage slot, and the range stays empty.
    if (binding.slot >= 0) {
        const HostBytes r =
            stage_storage_range(stage_index_of(shader.stage), static_cast<uint32_t>(binding.slot));
        s.host = r.host;
        s.size = r.host ? r.size : 0;
    }
    if (shader.stage == ShaderStage::compute)
        s.written = write_back_all_switch() ||
                    (binding.binding <= 63 && ((shader.written_mask >> binding.binding) & 1) != 0);
    return s;
}

StorageSlotSource storage_slot_source(const MaterialRecipe& recipe) {
    StorageSlotSource s;
    const HostBytes r = stage_storage_range(recipe.stage_index, recipe.slot);
    s.host = r.host;
    s.size = r.host ? r.size : 0;
    if (recipe.compute) s.written = write_back_all_switch() || recipe.written;
    // Runs before the comparison, so in mode 2 whatever a test changes here is checked against the
    // direct form.
    if (g_storage_seam) g_storage_seam(s);
    if (material_plans_enabled_mode() == 2 && recipe.shader && recipe.binding) {
        const StorageSlotSource d = storage_slot_source_direct(*recipe.shader, *recipe.binding);
        if (d.host != s.host || d.size != s.size || d.written != s.written)
            fatal_graphics_error("Native storage source/write policy differs from legacy");
    }
    return s;
}

MaterialBufferBinding default_uniform_block64() {
    UploadAllocation a;
    if (draw_slow_has(kDrawSlowUniforms)) {
        a = upload_alloc(64, 16);
        if (a.host) std::memset(a.host, 0, 64);
    } else {
        // The zero block has a fixed address and fixed contents, so asking for it as a range lets
        // the upload reuse give back an earlier copy; the branch above makes a new one each time.
        a = upload_guest_range(reinterpret_cast<uint64_t>(kZeroBlock64), 64, 64, 16);
    }
    return {a.buffer, a.offset, a.host ? uint64_t{64} : 0};
}

namespace {

// The streams the vertex shader's inputs read, with each stream's bound range
// cut to its memory pool, and the streams watched-geometry residency must not
// serve: residency keys its copies by the vertex layout, which a stream
// without a stream state or an attribute without a Vulkan format lacks.
void vertex_sources(const ShaderRecord* vertex_shader, replay::DrawVertexSources& out) {
    if (!vertex_shader) return;
    const ReplayState& s = replay_state();
    // An attribute record is 12 bytes, with the format at 0 and the stream at 8; a stream state is
    // 8 bytes.
    const size_t attributes = s.vertex_attributes.size() / 12;
    const size_t stream_states = s.vertex_streams.size() / 8;
    out.residency = geometry_residency_applies(false);
    // Borrowed from the shader record, which must outlive `out`.
    out.vertex_key = vertex_shader->key.c_str();
    for (const ShaderInterfaceVar& input : vertex_shader->reflection.inputs) {
        if (input.location < 0) continue;
        // An array input takes one location per element: location 2 with length 3 reads attributes
        // 2, 3 and 4. A length of 0 means a plain input.
        const uint32_t span = input.array_length ? input.array_length : 1;
        for (uint32_t k = 0; k < span; ++k) {
            const size_t index = static_cast<size_t>(input.location) + k;
            // Locations rise with k, so once one is past the records the remaining ones are too.
            if (index >= attributes) break;
            uint32_t format, stream;
            std::memcpy(&format, s.vertex_attributes.data() + 12 * index, 4);
            std::memcpy(&stream, s.vertex_attributes.data() + 12 * index + 8, 4);
            if (stream >= replay::kDrawStreams) continue;
            out.used_streams |= 1u << stream;
            if (out.residency && (stream >= stream_states || to_vk_vertex_format(format) == 0))
                out.residency_excluded |= 1u << stream;
        }
    }
    for (uint32_t stream = 0; stream < replay::kDrawStreams; ++stream) {
        if (!(out.used_streams >> stream & 1)) continue;
        const BufferRange& b = s.vertex_buffers[stream];
        const HostBytes bytes = b.address ? clamped_host_range(b.address, b.size) : HostBytes{};
        out.stream_host[stream] = bytes.host;
        out.stream_size[stream] = bytes.host ? bytes.size : 0;
    }
}

// The last draw's vertex streams, kept with what they were made from. Draws
// in a row mostly read the same streams, and within one upload generation
// with no host write noted the upload reuse would hand back the very same
// allocations: comparing the inputs skips finding the pools and asking for
// each stream again.
struct StreamMemo {
    bool valid = false;
    // Compared by address, not by contents.
    const ShaderRecord* vertex_shader = nullptr;
    // Upload generation and noted host writes at the time of storing. If either has moved on, the
    // kept allocations may be stale.
    uint64_t generation = 0, writes = 0;
    uint32_t attribute_bytes = 0;
    // Room for 32 attribute records, 384 bytes; a larger state is not remembered.
    uint8_t attributes[32 * 12];
    BufferRange buffers[replay::kDrawStreams];
    const void* host[replay::kDrawStreams];
    uint64_t host_size[replay::kDrawStreams];
    replay::RangeBinding streams[replay::kDrawStreams];
    uint32_t used_streams = 0;
    uint64_t padded = 0; // bytes the reuse would count at each hit
};

StreamMemo& stream_memo() {
    static StreamMemo* m = new StreamMemo;
    return *m;
}

bool stream_memo_off = false;

bool streams_from_memo(const ShaderRecord* vertex_shader, replay::DrawVertexBindings& out) {
    const StreamMemo& m = stream_memo();
    // The cheap comparisons come first, so most misses end before the memcmp calls.
    if (!m.valid || m.vertex_shader != vertex_shader ||
        m.generation != upload_generation().load(std::memory_order_relaxed) ||
        m.writes != guest_writes_noted())
        return false;
    const ReplayState& s = replay_state();
    // The size is compared first, so that both memcmp operands hold attribute_bytes bytes.
    if (s.vertex_attributes.size() != m.attribute_bytes ||
        std::memcmp(s.vertex_attributes.data(), m.attributes, m.attribute_bytes) != 0 ||
        std::memcmp(s.vertex_buffers, m.buffers, sizeof m.buffers) != 0)
        return false;
    // Compute skinning writes to the GPU copy without changing the generation or the noted host
    // writes, so it has to be asked for every used stream.
    for (uint32_t k = 0; k < replay::kDrawStreams; ++k)
        if ((m.used_streams >> k & 1) && m.host[k] &&
            replay::cpu_skinning().range_has_compute_writes(m.host[k], m.host_size[k]))
            return false;
    // Stream by stream: the streams a draw reads are few, a copy of the whole
    // table costs more than the rest of the hit. Entries outside the used
    // mask are zero wherever this table was filled.
    for (uint32_t k = 0; k < replay::kDrawStreams; ++k)
        if ((m.used_streams | out.used_streams) >> k & 1)
            out.streams[k] = (m.used_streams >> k & 1) ? m.streams[k] : replay::RangeBinding{};
    out.used_streams = m.used_streams;
    // Keeps the reuse statistics the same as if each stream had been asked for.
    note_upload_reused(m.padded);
    return true;
}

void remember_streams(const ShaderRecord* vertex_shader, const replay::DrawVertexSources& in,
                      const replay::DrawVertexBindings& out) {
    StreamMemo& m = stream_memo();
    // Invalid until the last line, so each early return below leaves the memo unusable and not
    // half filled.
    m.valid = false;
    const ReplayState& s = replay_state();
    if (stream_memo_off || !upload_reuse_allowed() ||
        s.vertex_attributes.size() > sizeof m.attributes)
        return;
    m.padded = 0;
    for (uint32_t k = 0; k < replay::kDrawStreams; ++k) {
        if (!(in.used_streams >> k & 1)) continue;
        // A failed upload is asked for again at the next draw.
        if (!out.streams[k].host) return;
        // The size a reuse hit would count: capped at 64 MiB, then rounded up to 16, so 100 bytes
        // count as 112.
        if (in.stream_host[k] && in.stream_size[k])
            m.padded += (std::min<uint64_t>(in.stream_size[k], 64ull << 20) + 15) & ~uint64_t{15};
    }
    m.vertex_shader = vertex_shader;
    // Read after the streams were staged, so a generation change during staging is already
    // included.
    m.generation = upload_generation().load(std::memory_order_relaxed);
    m.writes = guest_writes_noted();
    m.attribute_bytes = static_cast<uint32_t>(s.vertex_attributes.size());
    std::memcpy(m.attributes, s.vertex_attributes.data(), m.attribute_bytes);
    std::memcpy(m.buffers, s.vertex_buffers, sizeof m.buffers);
    std::memcpy(m.host, in.stream_host, sizeof m.host);
    std::memcpy(m.host_size, in.stream_size, sizeof m.host_size);
    std::memcpy(m.streams, out.streams, sizeof m.streams);
    m.used_streams = out.used_streams;
    m.valid = true;
}

// The draw's streams without widened indices; no sources: the memo gave
// them already.
void stage_vertex_streams(VkCommandBuffer command_buffer, const ShaderRecord* vertex_shader,
                          const replay::DrawVertexSources* sources,
                          replay::DrawVertexBindings& out) {
    if (!sources) return;
    replay::cpu_skinning().prepare_draw_vertex_ranges(command_buffer, vertex_shader, false,
                                                      *sources, out);
    remember_streams(vertex_shader, *sources, out);
}

} // namespace

namespace testing {
void set_stream_memo(bool on) {
    // Switching either way also forgets the kept streams. The flag itself is read by
    // remember_streams; lookups fail because nothing is valid.
    stream_memo_off = !on;
    stream_memo().valid = false;
}
} // namespace testing

// Returns false when an indexed draw's address has no host memory or when widening 8-bit indices
// fails. A failed index upload still returns true, with a range of 0 in state.index.
bool stage_draw_index_range(VkCommandBuffer command_buffer, const ShaderRecord* vertex_shader,
                            bool indexed, const Cmd& draw, DrawIndexState& state) {
    // 8-bit indices widen together with the streams: never from the memo.
    const bool index_8bit =
        indexed && (draw.a5 == kIndexedDrawTag ? static_cast<uint32_t>(draw.a8 >> 32)
                                               : to_vk_index_type(draw.mask)) == kIndexTypeUint8;
    const bool from_memo = !index_8bit && streams_from_memo(vertex_shader, state.geometry);
    // Made only when the memo did not answer: clearing it is most of a hit.
    std::optional<replay::DrawVertexSources> sources;
    // Filled exactly when the memo gave no answer. 8-bit indices skip the memo, so the widening
    // branch below can rely on `sources` being there.
    if (!from_memo) vertex_sources(vertex_shader, sources.emplace());
    const replay::DrawVertexSources* staged = sources ? &*sources : nullptr;
    // Reset before the early returns, so that a draw without usable indices does not show those of
    // the draw before.
    state.index = {};
    state.index_host = nullptr;
    state.index_bytes = 0;
    if (!indexed) {
        stage_vertex_streams(command_buffer, vertex_shader, staged, state.geometry);
        return true;
    }
    void* host = gpu_address_to_host(draw.a0);
    if (!host) {
        // The streams still reflect this draw for whoever looks at them.
        stage_vertex_streams(command_buffer, vertex_shader, staged, state.geometry);
        return false;
    }
    const bool typed = draw.a5 == kIndexedDrawTag;
    const uint32_t index_type =
        typed ? static_cast<uint32_t>(draw.a8 >> 32) : to_vk_index_type(draw.mask);
    // A negative count is taken as 0, or the cast would make it a huge number.
    const uint64_t count = draw.i[0] > 0 ? static_cast<uint64_t>(draw.i[0]) : 0;
    const uint64_t element = index_type == VK_INDEX_TYPE_UINT32 ? 4
                             : index_type == kIndexTypeUint8    ? 1
                                                                : 2;
    // A typed draw brings its byte size in a4; otherwise it is count times element size, so 300
    // indices of 2 bytes give 600.
    uint64_t bytes = typed ? draw.a4 : count * element;
    // The index bytes the pool really holds.
    const HostBytes clamped = clamped_host_range(draw.a0, bytes);
    bytes = clamped.size;
    state.index_host = static_cast<const uint8_t*>(host);
    state.index_bytes = bytes;
    if (index_type == kIndexTypeUint8) {
        sources->index_host = static_cast<const uint8_t*>(host);
        // One byte per index, so the clamped byte count is also the number of indices.
        sources->index_count = bytes;
        const bool ok = replay::cpu_skinning().prepare_draw_vertex_ranges(
            command_buffer, vertex_shader, true, *sources, state.geometry);
        const replay::RangeBinding& w = state.geometry.index;
        // Each index grows from one byte to two: 100 source bytes bind 200.
        state.index = {w.buffer, w.offset, w.host ? 2 * bytes : 0};
        state.index_type = VK_INDEX_TYPE_UINT16;
        return ok;
    }
    stage_vertex_streams(command_buffer, vertex_shader, staged, state.geometry);
    state.index_type = index_type;
    if (draw_slow_has(kDrawSlowUniforms)) {
        // An empty range still asks for 16 bytes, so the allocator does not get a request for 0.
        const UploadAllocation a = upload_alloc(bytes ? bytes : 16, 16);
        if (a.host && bytes) std::memcpy(a.host, host, bytes);
        state.index = {a.buffer, a.offset, a.host ? bytes : 0};
        return true;
    }
    const uint64_t alignment = index_type == VK_INDEX_TYPE_UINT32 ? 4 : 2;
    replay::WrittenRangeBinding written{};
    // If skinning answers for this range, its own buffer is bound and the host bytes are not
    // uploaded, as they could be older than what was written there.
    if (replay::cpu_skinning().bind_written_range(command_buffer, host, bytes, bytes, alignment,
                                                  written)) {
        state.index = {written.buffer, written.offset, written.range};
        return true;
    }
    UploadAllocation a;
    // Residency serves index ranges from 16384 bytes up with mask 1 or 2. Ranges that compute has
    // written are kept out, since a copy made from host memory would lack those writes.
    if (geometry_residency_applies(true) && (draw.mask == 1 || draw.mask == 2) && bytes > 16383 &&
        !replay::cpu_skinning().range_has_compute_writes(host, bytes))
        a = upload_geometry_range(reinterpret_cast<uint64_t>(host), bytes, bytes, true);
    else
        a = upload_guest_range(reinterpret_cast<uint64_t>(host), bytes, bytes, 16);
    state.index = {a.buffer, a.offset, a.host ? bytes : 0};
    return true;
}

} // namespace nx::nvn
