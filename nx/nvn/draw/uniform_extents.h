// Static extents of uniform blocks: how many bytes of each set-0 uniform
// block a shader can read, found in its SPIR-V, so a block is staged with
// those bytes rather than its whole 4,096. A block the analysis cannot bound
// gets 0 (no limit).
#pragma once

#include "nx/nvn/shader/shader_record.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace nx::nvn {

inline constexpr uint32_t kExtentBindings = 64;
using UniformExtents = std::array<uint32_t, kExtentBindings>;

// Per set-0 binding number: a multiple of 16 up to 65,536, or 0.
UniformExtents analyze_uniform_static_extents(const ShaderRecord& shader);
UniformExtents analyze_uniform_static_extents(const uint32_t* words, size_t word_count,
                                              const ShaderReflection& reflection);
// The shader's extents, computed once per record and kept; null when static
// extents are off.
const UniformExtents* uniform_static_extent(const ShaderRecord& shader);
// NX_UNIFORM_STATIC_EXTENT on and NX_DRAW_SLOW without "u".
bool uniform_static_extent_enabled();

// The value of a 32-bit integer constant among the module's words (an
// OpConstant of four words, or 0 for an OpConstantNull of three); all ones
// for anything else. `defs` gives each id's defining instruction (0: none).
uint32_t spirv_constant_index(const uint32_t* words, const uint32_t* defs, uint32_t bound,
                              uint32_t id);

// The staged size of a uniform block: 65,536 when rewritten; else the
// smallest power of two that holds the extent, at most 4,096, unless a
// non-empty bound range shorter than the extent has compute writes (then
// 4,096); 4,096 without an extent.
uint32_t uniform_padded_size(bool rewritten, uint32_t extent, uint64_t bound_length,
                             bool compute_writes);

} // namespace nx::nvn
