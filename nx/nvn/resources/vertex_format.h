// NVN vertex attribute formats as Vulkan formats.
#pragma once

#include <cstdint>

namespace nx::nvn {

// The Vulkan format of an NVN attribute format: the integer-to-float codes 81
// to 108 through their own table, the plain colour codes through the texture
// formats; 0 (undefined) for codes this table does not cover.
uint32_t to_vk_vertex_format(uint32_t nvn_format);

} // namespace nx::nvn
