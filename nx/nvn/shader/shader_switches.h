// Environment switches of the shader records and their rewrites.
#pragma once

namespace nx::nvn {

// NX_CLIP_Z_PATCH begins with "1" (read once): vertex shaders get their clip
// depth moved from [-w, w] to [0, w].
bool clip_z_patch_enabled();

// NX_DUMP_SHADER_MISSES is set (read at each miss): the code and control
// section of a shader without SPIR-V are written to "shader_misses".
bool dump_shader_misses();

} // namespace nx::nvn
