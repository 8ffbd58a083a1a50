// Environment switches of the shader records and their rewrites.
#pragma once

namespace nx::nvn {

// NX_CLIP_Z_PATCH begins with "1" (read once): vertex shaders get their clip
// depth moved from [-w, w] to [0, w].
bool clip_z_patch_enabled();

// NX_DUMP_SHADER_MISSES is set (read at each miss): the code and control
// section of a shader without SPIR-V are written to "shader_misses".
bool dump_shader_misses();

// NX_TRACE_PROGRAMS is set, any value (read once): each SetShaders logs the
// keys its stages resolved to.
bool trace_programs();

// VORELIN_VULKAN_SELECTIVE_DYNAMIC_UBO and VORELIN_VULKAN_DESCRIPTOR_LAYOUTS:
// exactly "1" gives 1, exactly "2" gives 2, anything else (unset included) 0.
// Read at every call; the descriptor-layout builder gives the modes meaning.
int selective_dynamic_ubo_mode();
int descriptor_layouts_mode();

} // namespace nx::nvn
