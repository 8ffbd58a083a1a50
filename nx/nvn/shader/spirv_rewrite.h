// Rewrites of a shader's SPIR-V for the pipeline it runs in, and the binding
// masks that come out of the same analyses. Each rewrite either produces a
// whole new module (true) or leaves the words as they were (false); a module
// it cannot handle, malformed ones included, is simply not patched. Free of
// Windows headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nx::nvn {

// Vertex inputs of 32-bit float vec4 type at locations whose class byte is 1
// (unsigned) or 2 (signed) become integer vectors, each load bitcast back.
bool patch_vertex_input_types(std::vector<uint32_t>& words, const uint8_t classes[16]);

// The one Workgroup uint array shrinks to (bytes + 3) / 4 words when that is
// below its declared length.
bool patch_shared_memory_size(std::vector<uint32_t>& words, uint32_t bytes);

// Fragment inputs whose location bit is set become Private variables holding
// (0, 0, 0, 1) or its prefix.
bool patch_unwritten_inputs(std::vector<uint32_t>& words, uint32_t mask);

// Dynamic indices into set-0 uniform blocks are clamped to 4095 with UMin.
// `mask` (optional) gets one bit per binding with such an index; `rewrite`
// false only computes it.
bool clamp_uniform_indices(std::vector<uint32_t>& words, uint64_t* mask, bool rewrite = true);

// gl_Position.z = (z + w) / 2 before every return of the vertex entry.
bool patch_clip_z(std::vector<uint32_t>& words);

// Bits of the bindings the module may write; all ones when a store goes
// through a pointer without a known variable.
uint64_t spirv_written_binding_mask(const uint32_t* words, size_t count);

} // namespace nx::nvn
