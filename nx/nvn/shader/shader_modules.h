// Shader modules of pipelines: a record's SPIR-V patched for the pipeline it
// runs in (integer vertex inputs, fragment inputs the vertex stage does not
// write, clip depth), made once per (record, vertex classes, input mask).
#pragma once

#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>

namespace nx::nvn {

// The module, or null after "nvn/vk: shader %s rejected" (the driver's
// refusal, tried again at the next request) or "nvn/vk: shader %s rejected:
// <why>" (words that fail the module check, never tried again). `vertex_classes`: 16 class bytes
// per input location, or null; all zeros count as none, and NX_INT_ATTRIBS=0 ignores them.
VkShaderModule get_shader_module(const ShaderRecord& record, const uint8_t* vertex_classes,
                                 uint32_t unwritten_inputs);

// The same function under the draw path's name.
inline VkShaderModule pipeline_shader_module(const ShaderRecord& record,
                                             const uint8_t* vertex_classes,
                                             uint32_t unwritten_inputs) {
    return get_shader_module(record, vertex_classes, unwritten_inputs);
}

// Modules whose vertex inputs were rewritten to integers, and modules made.
struct ShaderModuleStatistics {
    uint64_t created, integer_inputs, rejected;
};
ShaderModuleStatistics shader_module_statistics();

} // namespace nx::nvn
