// Environment switches of the native materials and the texture handles; each
// is read once.
#pragma once

#include <cstdint>

namespace nx::nvn {

// NX_DRAW_SLOW: letters of "mehsu", bit i for the letter at position i. Set
// to nothing or to any other letter, every bit; unset, none.
inline constexpr uint32_t kDrawSlowLists = 1;     // m: list storage released every draw
inline constexpr uint32_t kDrawSlowEager = 2;     // e: eager sets, no set cache
inline constexpr uint32_t kDrawSlowHandles = 4;   // h: no handle cache
inline constexpr uint32_t kDrawSlowState = 8;     // s: pipeline state every draw
inline constexpr uint32_t kDrawSlowUniforms = 16; // u: no uniform caching
uint32_t draw_slow_mask();
bool draw_slow_has(uint32_t bits);
// The mask a value gives (null: unset).
uint32_t parse_draw_slow(const char* value);

// NX_SNAPSHOT_SHAPE is set: a shape difference picks the slot's snapshot.
bool snapshot_shape_switch();
// NX_SNAPSHOT_MEMORY does not begin with "0": so does a storage difference.
bool snapshot_memory_switch();
// NX_KEEP_TEXTURES is set: every publisher lookup falls back.
bool keep_textures_switch();
// NX_NO_DEDUP is set: absent uniform blocks get fresh zero uploads.
bool no_dedup_switch();
// NX_UNIFORM_STATIC_EXTENT is set and does not begin with "0".
bool uniform_static_extent_switch();
// VORELIN_VULKAN_MATERIAL_PLANS as a decimal integer, 1 when unset.
int material_plans_mode();

} // namespace nx::nvn
