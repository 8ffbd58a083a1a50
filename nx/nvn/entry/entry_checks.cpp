/*
 * Decides whether a guest function pointer leads to a particular NVN host entry. A check first
 * looks at the calling thread's cache slot; on a miss it finds the stub record behind the pointer
 * and compares its host function with the one registered under the expected name. Simple checks
 * answer 0 or 1, while the blend/depth and raster toggle checks answer a number saying which entry
 * was found. Success also sets the thread's current entry, on cached and fresh answers alike, so a
 * check is not a pure query.
 */
#include "nx/nvn/entry/entry_checks.h"

#include "nx/nvn/entry/driver_proc.h"
#include "nx/nvn/entry/graphics_thread_state.h"
#include "nx/nvn/entry/sdk_functions.h"

namespace nx::nvn {

namespace {

// The pointer may be the address of an SDK function that the host intercepts, not a stub. In that
// case its name is first turned into the stub address for that name, and the record is looked up
// from there.
const StubRecord* record_of(uint64_t target) {
    if (const char* name = intercepted_sdk_function_name(target))
        target = graphics_get_proc_address(name, &unimplemented_graphics_call);
    return find_stub_record(target);
}

// Compares host functions, not names, so two names registered with the same function count as the
// same entry. A name without a registered function matches nothing.
bool serves(const StubRecord* record, const char* name) {
    const HostEntryFunction expected = registered_host_function(name);
    return record && expected && record->host_function == expected;
}

// The slot belongs to one expected name, so comparing the target is enough for a hit. A failed
// check leaves both the slot and the current entry as they were, and a different matching target
// replaces the remembered one.
int check(EntryCheckEntry& cached, uint64_t target, const char* name) {
    GraphicsThreadState& state = graphics_thread_state();
    if (cached.record && cached.target == target) {
        state.current_entry = cached.record;
        return 1;
    }
    const StubRecord* record = record_of(target);
    if (!serves(record, name)) return 0;
    cached = {target, record};
    state.current_entry = record;
    return 1;
}

// N is deduced from both arrays, so a cache whose size differs from its name list does not
// compile. An index past the end answers 0.
template <uint32_t N>
int check_indexed(EntryCheckEntry (&cache)[N], const char* const (&names)[N], uint32_t index,
                  uint64_t target) {
    if (index >= N) return 0;
    return check(cache[index], target, names[index]);
}

EntryCheckCaches& caches() {
    return graphics_thread_state().entry_checks;
}

constexpr const char* kComputeEntries[] = {
    "nvnBufferGetAddress", "nvnCommandBufferBindProgram", "nvnCommandBufferBindUniformBuffer",
    "nvnCommandBufferBindStorageBuffer", "nvnCommandBufferDispatchCompute"};
constexpr const char* kViewportEntries[] = {
    "nvnCommandBufferSetDepthRange", "nvnCommandBufferSetViewports", "nvnCommandBufferSetScissors",
    "nvnCommandBufferSetDepthRanges"};
constexpr const char* kPolygonEntries[] = {"nvnCommandBufferBindPolygonState",
                                           "nvnCommandBufferSetPolygonOffsetClamp",
                                           "nvnCommandBufferBindMultisampleState"};
constexpr const char* kBlendDepthEntries[] = {
    "nvnCommandBufferBindBlendState",        "nvnCommandBufferBindColorState",
    "nvnCommandBufferBindChannelMaskState",  "nvnCommandBufferSetBlendColor",
    "nvnCommandBufferBindDepthStencilState", "nvnCommandBufferSetStencilMask",
    "nvnCommandBufferSetStencilValueMask",   "nvnCommandBufferSetStencilRef",
    "nvnCommandBufferSetDepthBounds"};
// One past the last name in the list: a request for any of the three stencil setters rather than
// for one entry.
constexpr uint32_t kBlendDepthAnyStencil = 9;
constexpr const char* kVertexStateEntries[] = {"nvnCommandBufferBindVertexAttribState",
                                               "nvnCommandBufferBindVertexStreamState"};
constexpr const char* kTextureEntries[] = {"nvnDeviceGetTextureHandle",
                                           "nvnCommandBufferBindTexture"};
constexpr const char* kPoolEntries[] = {"nvnCommandBufferSetTexturePool",
                                        "nvnCommandBufferSetSamplerPool"};
constexpr const char* kScissorOrDepthClearEntries[] = {"nvnCommandBufferSetScissor",
                                                       "nvnCommandBufferClearDepthStencil"};

// Index 4 with a matching record answers 5. Index 9 with the record of
// nvnCommandBufferSetStencilValueMask fails at 5, matches at 6 and answers 7, so the caller learns
// which setter it holds.
uint32_t blend_depth_answer(const StubRecord* record, uint32_t index) {
    if (index < kBlendDepthAnyStencil)
        return serves(record, kBlendDepthEntries[index]) ? index + 1 : 0;
    for (uint32_t stencil = 5; stencil <= 7; ++stencil)
        if (serves(record, kBlendDepthEntries[stencil])) return stencil + 1;
    return 0;
}

uint32_t raster_toggle_answer(const StubRecord* record) {
    // The two toggles nobody implements resolve to the traced placeholder.
    if (record && is_traced_ignored_entry(record->host_function, record->name.c_str()))
        return record->name == "nvnCommandBufferSetSampleMask" ? 0 + 1 : 3 + 1;
    if (serves(record, "nvnCommandBufferSetDepthClamp")) return 1 + 1;
    if (serves(record, "nvnCommandBufferSetRasterizerDiscard")) return 2 + 1;
    return 0;
}

} // namespace

int detail::draw_elements_base_vertex_unremembered(uint64_t target) {
    return check(caches().draw_elements_base_vertex, target,
                 "nvnCommandBufferDrawElementsBaseVertex");
}

int detail::draw_arrays_unremembered(uint64_t target) {
    return check(caches().draw_arrays, target, "nvnCommandBufferDrawArrays");
}

int detail::compute_entry_unremembered(uint32_t index, uint64_t target) {
    return check_indexed(caches().compute, kComputeEntries, index, target);
}

// Each match makes its entry the current one. After success that is
// nvnCommandBufferDispatchCompute; after a mismatch it is the last entry that did match, if there
// was one.
int targets_are_compute_entries(const uint64_t targets[5]) {
    for (uint32_t i = 0; i < 5; ++i)
        if (!target_is_compute_entry(i, targets[i])) return 0;
    return 1;
}

int detail::bind_vertex_buffer_unremembered(uint64_t target) {
    return check(caches().bind_vertex_buffer, target, "nvnCommandBufferBindVertexBuffer");
}

int target_is_viewport_entry(uint32_t index, uint64_t target) {
    return check_indexed(caches().viewport, kViewportEntries, index, target);
}

int target_is_polygon_entry(uint32_t index, uint64_t target) {
    return check_indexed(caches().polygon, kPolygonEntries, index, target);
}

int target_is_blend_depth_entry(uint32_t index, uint64_t target) {
    if (index > kBlendDepthAnyStencil) return 0;
    GraphicsThreadState& state = graphics_thread_state();
    // Index and target are mixed into one slot number, so unrelated pairs can collide and
    // overwrite each other. That costs only a new lookup, since a hit requires both to be equal.
    AnsweredCheckEntry& cached =
        state.entry_checks.blend_depth[((index * 13) ^ (target >> 4) ^ (target >> 12)) &
                                       (kBlendDepthCacheEntries - 1)];
    // The index must match as well: a stencil value mask target answers 7 for index 9 but 0 for
    // index 5.
    if (cached.record && cached.target == target && cached.index == index) {
        state.current_entry = cached.record;
        return static_cast<int>(cached.answer);
    }
    const StubRecord* record = record_of(target);
    const uint32_t answer = blend_depth_answer(record, index);
    if (!answer) return 0;
    cached = {target, record, index, answer};
    state.current_entry = record;
    return static_cast<int>(answer);
}

// The slot only picks the cache position and does not restrict the answer: a depth clamp target in
// slot 0 still answers 2. Callers have to read the kind from the result.
int classify_raster_toggle_target(uint32_t slot, uint64_t target) {
    if (slot >= 4) return 0;
    GraphicsThreadState& state = graphics_thread_state();
    AnsweredCheckEntry& cached = state.entry_checks.raster_toggle[slot];
    if (cached.record && cached.target == target) {
        state.current_entry = cached.record;
        return static_cast<int>(cached.answer);
    }
    const StubRecord* record = record_of(target);
    const uint32_t answer = raster_toggle_answer(record);
    if (!answer) return 0;
    cached = {target, record, slot, answer};
    state.current_entry = record;
    return static_cast<int>(answer);
}

int target_is_vertex_state_entry(uint32_t index, uint64_t target) {
    return check_indexed(caches().vertex_state, kVertexStateEntries, index, target);
}

int detail::texture_entry_unremembered(uint32_t index, uint64_t target) {
    return check_indexed(caches().texture, kTextureEntries, index, target);
}

int detail::buffer_map_unremembered(uint64_t target) {
    return check(caches().buffer_map, target, "nvnBufferMap");
}

// Indices start at 1 here, so index 2 checks the second name, the sampler pool. Index 0 is turned
// away before the unsigned subtraction could wrap.
int target_is_pool_entry(uint32_t index, uint64_t target) {
    if (index < 1) return 0;
    return check_indexed(caches().pool, kPoolEntries, index - 1, target);
}

int target_is_scissor_or_depth_clear(uint32_t index, uint64_t target) {
    return check_indexed(caches().scissor_or_depth_clear, kScissorOrDepthClearEntries, index,
                         target);
}

} // namespace nx::nvn
