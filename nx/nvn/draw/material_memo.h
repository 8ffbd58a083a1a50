// The material memo: per reflected binding, the last buffer binding the
// linker built for it and the inputs that decided it, so an unchanged binding
// is not staged again. A direct-mapped table of 4,096 entries; results stay
// valid within one upload generation.
#pragma once

#include "nx/nvn/draw/material_plans.h"

#include <cstdint>

namespace nx::nvn {

inline constexpr uint32_t kMaterialMemoEntries = 4096;
inline constexpr uint64_t kMaterialMemoUniformBytes = 256;

struct MaterialMemoEntry {
    const ShaderBinding* key = nullptr; // null: empty
    uint64_t generation = 0;
    uint64_t uniform_length = 0;
    float render_width = 0.0f;
    float render_height = 0.0f;
    uint8_t storage_table[256] = {};
    uint8_t uniform_bytes[256] = {};
    MaterialBufferBinding result{};
};

// The slot a binding's address maps to.
uint32_t material_memo_slot(const ShaderBinding* binding);
MaterialMemoEntry& material_memo_entry(uint32_t slot);

// VORELIN_PARALLEL87: on unless its first character is "0"; read once.
bool material_memo_enabled();

// Plan path.
bool material_memo_lookup(const PlannedRecipe& recipe, float width, float height,
                          MaterialBufferBinding& result);
void material_memo_store(const PlannedRecipe& recipe, float width, float height,
                         const MaterialBufferBinding& result);
// Direct path: the same rules from the reflected binding.
bool material_memo_lookup_direct(const ShaderRecord& shader, const ShaderBinding& binding,
                                 int32_t stage_index, float width, float height,
                                 MaterialBufferBinding& result);
void material_memo_store_direct(const ShaderRecord& shader, const ShaderBinding& binding,
                                int32_t stage_index, float width, float height,
                                const MaterialBufferBinding& result);
void clear_material_memo();
// Tests: a change applied to every plan-path hit before the verifying mode
// compares it with the direct form's (null: none).
void set_material_memo_test_seam(void (*seam)(MaterialBufferBinding& hit));

// The recipes' memo operations.
bool memo_hit_support_buffer(const MaterialRecipe&, const MaterialMemoEntry&, float, float);
bool memo_capture_support_buffer(const MaterialRecipe&, MaterialMemoEntry&, float, float);
bool memo_hit_driver_constants(const MaterialRecipe&, const MaterialMemoEntry&, float, float);
bool memo_capture_driver_constants(const MaterialRecipe&, MaterialMemoEntry&, float, float);
bool memo_hit_uniform_block(const MaterialRecipe&, const MaterialMemoEntry&, float, float);
bool memo_capture_uniform_block(const MaterialRecipe&, MaterialMemoEntry&, float, float);
bool memo_hit_always(const MaterialRecipe&, const MaterialMemoEntry&, float, float);
bool memo_capture_always(const MaterialRecipe&, MaterialMemoEntry&, float, float);

} // namespace nx::nvn
