/*
 * Remembers the last buffer binding built for a shader binding and hands it back while the inputs
 * that shaped it are unchanged. A lookup picks one table entry from the binding's address,
 * requires the same key and the current upload generation, then compares what the role depends on:
 * render size, storage table or uniform bytes. A store clears the key, captures those inputs and
 * writes the key last, so a refused capture leaves an entry that cannot hit. The plan path goes
 * through the recipe's function pointers and the direct path switches on the role, but both share
 * one table, so their rules have to agree.
 */
#include "nx/nvn/draw/material_memo.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/draw/fast_path_hooks.h"
#include "nx/nvn/draw/material_ranges.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/resources/upload_reuse.h"

#include <cstring>

namespace nx::nvn {

namespace {

// Allocated once for the run, zeroed by static initialisation.
MaterialMemoEntry g_memo[kMaterialMemoEntries];
void (*g_test_seam)(MaterialBufferBinding&) = nullptr;

// Entries carry the generation they were stored in, so a change of this counter expires the whole
// table without touching it. The relaxed load orders no other memory; only the number itself is
// used.
uint64_t current_generation() {
    return upload_generation().load(std::memory_order_relaxed);
}

// Compares representations rather than values: 0.0 and -0.0 count as different, while a NaN
// matches the same NaN, which == would refuse on every draw.
bool same_float_bits(float a, float b) {
    uint32_t x, y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    return x == y;
}

// Returns null for a stage index outside the replay state's table, which callers treat as a miss
// or a refused store. The assertion ties the table's size to the 256 bytes a memo entry keeps.
const uint8_t* storage_table_bytes(int32_t stage_index) {
    if (stage_index < 0 || stage_index >= static_cast<int32_t>(kReplayStages)) return nullptr;
    static_assert(sizeof(replay_state().storage[0]) == 256);
    return reinterpret_cast<const uint8_t*>(replay_state().storage[stage_index]);
}

// A uniform range the memo may compare: at most 256 bytes without compute
// writes. An empty or unmapped range has length 0.
bool clean_uniform_range(int32_t stage_index, uint32_t slot, HostBytes& range) {
    range = stage_uniform_range(stage_index, slot);
    if (!range.host) range.size = 0;
    // The limit is the size of the entry's byte array: 256 bytes pass, 257 are refused. This bound
    // is what keeps the later copy and compare inside the array.
    if (range.size > kMaterialMemoUniformBytes) return false;
    if (range.size && replay::cpu_skinning().range_has_compute_writes(range.host, range.size))
        return false;
    return true;
}

// The length is compared first, so memcmp reads no more than was captured. Two empty ranges match
// without memcmp, since the host pointer may be null then.
bool uniform_matches(const MaterialMemoEntry& e, const void* host, uint64_t length) {
    if (length != e.uniform_length) return false;
    return length == 0 || std::memcmp(host, e.uniform_bytes, length) == 0;
}

// The caller must have limited length to the 256 bytes of uniform_bytes; nothing is checked here.
// Length 0 is recorded too, so an empty range can hit later.
void capture_bytes(MaterialMemoEntry& e, const void* host, uint64_t length) {
    e.uniform_length = length;
    if (length) std::memcpy(e.uniform_bytes, host, length);
}

// Sets entry even when it returns false. The table is direct-mapped, so the slot may hold another
// binding's data; the key comparison rules that out.
bool live_entry(const ShaderBinding* binding, MaterialMemoEntry*& entry) {
    entry = &g_memo[material_memo_slot(binding)];
    return entry->key == binding && entry->generation == current_generation();
}

// Runs after the inputs are captured. Writing the key is what makes the entry findable again, so
// it comes last.
void finish_store(MaterialMemoEntry& e, const ShaderBinding* key,
                  const MaterialBufferBinding& result) {
    e.result = result;
    e.generation = current_generation();
    e.key = key;
}

bool is_uniform_role(BindingKind role) {
    return role == BindingKind::uniform_block || role == BindingKind::uniform_block_as_storage;
}

// Compute driver constants hold the uniform bindings too (see the recipes).
bool never_memoised(const ShaderRecord& shader, const ShaderBinding& binding) {
    return binding.role == BindingKind::storage_buffer ||
           (binding.role == BindingKind::driver_constants && shader.stage == ShaderStage::compute);
}

} // namespace

// Multiplies the address and takes 12 bits of the product, starting at bit 40. Address 0x1000
// gives 0x779b97f4a7c15000, shifted to 0x779b97 and masked to 0xb97, slot 2967. The mask 0xfff has
// to match kMaterialMemoEntries - 1.
uint32_t material_memo_slot(const ShaderBinding* binding) {
    return static_cast<uint32_t>(
        ((reinterpret_cast<uint64_t>(binding) * 0x779b97f4a7c15ull) >> 40) & 0xfff);
}

MaterialMemoEntry& material_memo_entry(uint32_t slot) {
    // Wraps a slot beyond the table instead of reading past it: 4097 becomes 1. This works only
    // while the entry count is a power of two.
    return g_memo[slot & (kMaterialMemoEntries - 1)];
}

// switch VORELIN_PARALLEL87 [on]: 0...: the material memo (each binding's last buffer binding) is
// off.
bool material_memo_enabled() {
    static const bool on = nx::env::on_unless_leading_zero("VORELIN_PARALLEL87");
    return on;
}

void set_material_memo_test_seam(void (*seam)(MaterialBufferBinding&)) {
    g_test_seam = seam;
}

void clear_material_memo() {
    for (MaterialMemoEntry& e : g_memo) e = MaterialMemoEntry{};
}

bool memo_hit_support_buffer(const MaterialRecipe&, const MaterialMemoEntry& e, float width,
                             float height) {
    return same_float_bits(e.render_width, width) && same_float_bits(e.render_height, height);
}

bool memo_capture_support_buffer(const MaterialRecipe&, MaterialMemoEntry& e, float width,
                                 float height) {
    e.render_width = width;
    e.render_height = height;
    return true;
}

bool memo_hit_driver_constants(const MaterialRecipe& r, const MaterialMemoEntry& e, float, float) {
    const uint8_t* table = storage_table_bytes(r.stage_index);
    return table && std::memcmp(table, e.storage_table, sizeof e.storage_table) == 0;
}

bool memo_capture_driver_constants(const MaterialRecipe& r, MaterialMemoEntry& e, float, float) {
    const uint8_t* table = storage_table_bytes(r.stage_index);
    if (!table) return false;
    std::memcpy(e.storage_table, table, sizeof e.storage_table);
    return true;
}

// Both this and the capture refuse a vertex_c3 recipe, so such a binding is rebuilt each time.
// Otherwise the current range is fetched again and its bytes compared, because the same address
// may hold new contents.
bool memo_hit_uniform_block(const MaterialRecipe& r, const MaterialMemoEntry& e, float, float) {
    if (r.vertex_c3) return false;
    HostBytes range;
    if (!clean_uniform_range(r.stage_index, r.slot, range)) return false;
    return uniform_matches(e, range.host, range.size);
}

bool memo_capture_uniform_block(const MaterialRecipe& r, MaterialMemoEntry& e, float, float) {
    if (r.vertex_c3) return false;
    HostBytes range;
    if (!clean_uniform_range(r.stage_index, r.slot, range)) return false;
    capture_bytes(e, range.host, range.size);
    return true;
}

// For roles with no input to compare: the key and generation already checked by the lookup decide
// alone.
bool memo_hit_always(const MaterialRecipe&, const MaterialMemoEntry&, float, float) {
    return true;
}

bool memo_capture_always(const MaterialRecipe&, MaterialMemoEntry&, float, float) {
    return true;
}

bool material_memo_lookup(const PlannedRecipe& planned, float width, float height,
                          MaterialBufferBinding& result) {
    if (!material_memo_enabled() || !planned.memo_hit) return false;
    MaterialMemoEntry* e;
    if (!live_entry(planned.recipe.binding, e)) return false;
    if (!planned.memo_hit(planned.recipe, *e, width, height)) return false;
    result = e->result;
    // The seam alters the caller's copy, not the stored entry, so later hits start from the
    // original result.
    if (g_test_seam) g_test_seam(result);
    ++material_counters().memo_hits;
    return true;
}

void material_memo_store(const PlannedRecipe& planned, float width, float height,
                         const MaterialBufferBinding& result) {
    if (!material_memo_enabled() || !planned.memo_capture) return;
    const ShaderBinding* key = planned.recipe.binding;
    MaterialMemoEntry& e = g_memo[material_memo_slot(key)];
    // Emptied before the capture, which may overwrite part of the inputs or refuse. Without this,
    // the old key could pair with inputs that do not belong to its result.
    e.key = nullptr;
    if (!planned.memo_capture(planned.recipe, e, width, height)) return;
    finish_store(e, key, result);
}

// Makes the plan path's decisions from the role itself. A change to a memo_hit function needs the
// same change in this switch, and the matching store must capture whatever is compared here.
bool material_memo_lookup_direct(const ShaderRecord& shader, const ShaderBinding& binding,
                                 int32_t stage_index, float width, float height,
                                 MaterialBufferBinding& result) {
    if (!material_memo_enabled() || never_memoised(shader, binding)) return false;
    MaterialMemoEntry* e;
    if (!live_entry(&binding, e)) return false;
    switch (binding.role) {
    case BindingKind::support_buffer:
        if (!same_float_bits(e->render_width, width) || !same_float_bits(e->render_height, height))
            return false;
        break;
    case BindingKind::driver_constants: {
        const uint8_t* table = storage_table_bytes(stage_index);
        if (!table || std::memcmp(table, e->storage_table, sizeof e->storage_table) != 0)
            return false;
        break;
    }
    case BindingKind::uniform_block:
    case BindingKind::uniform_block_as_storage: {
        const void* host = nullptr;
        uint64_t length = 0;
        if (!fast_paths().small_clean_uniform_block(
                &shader, binding, static_cast<uint32_t>(stage_index), &host, &length))
            return false;
        if (!uniform_matches(*e, host, length)) return false;
        break;
    }
    // Other roles have no further input, as with memo_hit_always on the plan path.
    default:
        break;
    }
    result = e->result;
    ++material_counters().memo_hits;
    return true;
}

void material_memo_store_direct(const ShaderRecord& shader, const ShaderBinding& binding,
                                int32_t stage_index, float width, float height,
                                const MaterialBufferBinding& result) {
    if (!material_memo_enabled() || never_memoised(shader, binding)) return;
    MaterialMemoEntry& e = g_memo[material_memo_slot(&binding)];
    // Cleared first for the same reason as in material_memo_store: the early returns below must
    // leave an entry that no lookup accepts.
    e.key = nullptr;
    switch (binding.role) {
    case BindingKind::support_buffer:
        e.render_width = width;
        e.render_height = height;
        break;
    case BindingKind::driver_constants: {
        const uint8_t* table = storage_table_bytes(stage_index);
        if (!table) return;
        std::memcpy(e.storage_table, table, sizeof e.storage_table);
        break;
    }
    default:
        if (is_uniform_role(binding.role)) {
            const void* host = nullptr;
            uint64_t length = 0;
            if (!fast_paths().small_clean_uniform_block(
                    &shader, binding, static_cast<uint32_t>(stage_index), &host, &length))
                return;
            capture_bytes(e, host, length);
        }
        break;
    }
    finish_store(e, &binding, result);
}

} // namespace nx::nvn
