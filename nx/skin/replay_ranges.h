// What the draw path asks of CPU skinning about the ranges it stages: uploads
// of host ranges (the compute-written copy when one covers them), whether
// compute wrote a range, graphics storage use, the skin-output memo and the
// known-uniform substitutions of the two skinning shaders. Skinning is not
// built yet: ranges are compute-written only when marked so, nothing is
// memoised or substituted, and the calls are shown to an observer.
#pragma once

#include "nx/nvn/draw/skinning_hooks.h"

#include <vulkan/vulkan_core.h>

#include <cstdint>

namespace nx::nvn {
struct ShaderRecord;
}

namespace nx::nvn::replay {

// The upload of a host range over the upload ring (the draw path's upload_range).
using RangeUpload = RangeBinding (*)(const void* source, uint64_t length, uint64_t padded,
                                     uint64_t alignment);
void set_range_upload(RangeUpload upload);

// The compute-written copy when one covers the range, else an upload of
// `length` bytes padded with zeros to `padded`.
RangeBinding bind_buffer_range(VkCommandBuffer command_buffer, const void* source, uint64_t length,
                               uint64_t padded, uint64_t alignment);
// Bytes that compute output overlaps, made readable by the GPU.
RangeBinding resolve_range_for_graphics(VkCommandBuffer command_buffer, const void* source,
                                        uint64_t length, uint64_t padded);
bool range_has_compute_writes(const void* source, uint64_t length);
// Replay wrote `length` guest bytes at `host` itself (a uniform-buffer update,
// a counter report): bytes that compute output also holds are overwritten
// by that output at write-back, which the first 16 such writes say.
void note_buffer_update(const void* host, uint64_t length);
void note_graphics_storage_write(const void* source, uint64_t length);
bool skin_output_memo_hit(const void* source, uint32_t units);
const void* substitute_known_uniforms_4160_1792(const void* source, uint64_t length,
                                                const ShaderRecord* shader);
const void* substitute_known_uniforms_192(const void* source, uint64_t length,
                                          const ShaderRecord* shader);
const void* substitute_known_uniforms_1280_960(const void* source, uint64_t length,
                                               const ShaderRecord* shader);
// NX_COMPUTE_SEPARATE is set.
bool compute_separate_enabled();

// Ranges that compute output wrote (the skinning path's, and tests').
void mark_compute_written(const void* source, uint64_t length);
void clear_compute_written();

using RangeCallObserver = void (*)(const char* call, const void* source, uint64_t length);
void set_range_call_observer(RangeCallObserver observer);

} // namespace nx::nvn::replay
