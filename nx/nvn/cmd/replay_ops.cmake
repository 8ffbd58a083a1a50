# Replay-side clears, mask clears and multisampled passes, render-pass
# objects and image transfers. Their switches and the transfer entries'
# recording sit in the command library; the replay side is a library of its
# own above the Vulkan context and the GPU images, like the uploads, and the
# pass code above it sets its hooks.
target_sources(nx_nvn_cmd PRIVATE replay_switches.cpp transfer_entries.cpp transfer_records.cpp)
target_sources(nx_nvn_cmd_units PRIVATE transfer_entry_units.cpp)

# The small shaders of the mask-clear draw and the companion load pass,
# compiled by glslang into word arrays.
find_program(NX_GLSLANG glslangValidator REQUIRED)
set(nx_replay_shader_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/nx/nvn/cmd)
set(nx_replay_shader_headers)
foreach(shader fullscreen_triangle.vert mask_clear.frag companion_load.frag)
    string(REPLACE "." "_" name ${shader})
    add_custom_command(
        OUTPUT ${nx_replay_shader_dir}/${name}.h
        COMMAND ${CMAKE_COMMAND} -E make_directory ${nx_replay_shader_dir}
        COMMAND ${NX_GLSLANG} -V --target-env vulkan1.0 --quiet --vn k_${name}
                -o ${nx_replay_shader_dir}/${name}.h ${CMAKE_CURRENT_SOURCE_DIR}/shaders/${shader}
        DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/shaders/${shader}
        COMMENT "Compiling ${shader}")
    list(APPEND nx_replay_shader_headers ${nx_replay_shader_dir}/${name}.h)
endforeach()

nx_library(nx_nvn_cmd_replay SOURCES
    pass_hooks.cpp
    render_pass_objects.cpp
    mask_clear.cpp
    msaa_pass.cpp
    clears.cpp
    transfers.cpp
    ${nx_replay_shader_headers}
    DEPS nx_nvn_cmd nx_nvn_images nx_nvn_draw_textures nx_nvn_vulkan nx_nvn_uploads)
target_include_directories(nx_nvn_cmd_replay PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
