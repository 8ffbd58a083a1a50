// The per-record binding masks and the per-pipeline rewrites of a record's
// SPIR-V (the module words the draw path hands to shader-module creation).
#pragma once

#include "nx/nvn/shader/shader_record.h"

#include <cstdint>
#include <vector>

namespace nx::nvn {

// Bits of set-0 uniform bindings that some dynamic index reads (clamped by
// the rewrite). Stored in every published record.
uint64_t shader_rewrite_binding_mask(const ShaderRecord& record);
// Bits of bindings the shader may write; all ones when unknown.
uint64_t shader_written_binding_mask(const ShaderRecord& record);
// Drops masks computed for a record that is not complete (before it is
// rebuilt or freed).
void forget_pending_masks(const ShaderRecord& record);

// The words for a pipeline: vertex-input types from `vertex_classes` (16
// bytes, or null), the compute shared-memory size, unwritten fragment inputs,
// clamped uniform indices. `vertex_inputs_patched` says whether the first
// rewrite changed the module.
std::vector<uint32_t> patch_shader_for_pipeline(const ShaderRecord& record,
                                                const uint8_t* vertex_classes,
                                                uint32_t unwritten_mask,
                                                bool* vertex_inputs_patched);

// The clip-depth rewrite in place, when the switch is on.
void maybe_patch_clip_z(const ShaderRecord& record, std::vector<uint32_t>& words);

// Fragment input locations (below 32) the vertex stage does not write; 0 when
// either record is null.
uint32_t unwritten_input_mask(const ShaderRecord* vertex, const ShaderRecord* fragment);

// 0 float or normalised, 1 unsigned integer, 2 signed integer.
uint8_t vertex_format_int_class(uint32_t nvn_format);

} // namespace nx::nvn
