# The draw replay on lavapipe, with the pipeline tests' shaders and one of its
# own that samples a texture.
set(draw_shader_out ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/shader-fixtures)
add_custom_command(OUTPUT ${draw_shader_out}/draw_sampled_frag.spv
    COMMAND ${CMAKE_COMMAND} -E make_directory ${draw_shader_out}
    COMMAND glslangValidator -V --quiet -o ${draw_shader_out}/draw_sampled_frag.spv
            ${CMAKE_CURRENT_LIST_DIR}/draw_shaders/sampled.frag
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/draw_shaders/sampled.frag)
add_custom_command(OUTPUT ${draw_shader_out}/draw_sampled_vert.spv
    COMMAND ${CMAKE_COMMAND} -E make_directory ${draw_shader_out}
    COMMAND glslangValidator -V --quiet -o ${draw_shader_out}/draw_sampled_vert.spv
            ${CMAKE_CURRENT_LIST_DIR}/draw_shaders/sampled.vert
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/draw_shaders/sampled.vert)
add_custom_target(nx_nvn_draw_shaders DEPENDS ${draw_shader_out}/draw_sampled_frag.spv
                                              ${draw_shader_out}/draw_sampled_vert.spv)
nx_test(nx_nvn_draw_replay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/draw_replay_test.cpp
        DEPS nx_nvn_draw_replay nx_nvn_list_replay guest_tables guest_driver
             nx_nvn_shader_test_support nx_test_support nx_skin_units nx_fast_draw_units
        ENV NX_HEADLESS=1 VULKAN TIMEOUT 180)
add_dependencies(nx_nvn_draw_replay_test nx_nvn_draw_shaders nx_nvn_pipeline_shaders)
# The pass attachment key kept per pass and checked at every draw.
nx_test_run(nx_nvn_draw_replay_pass_key_test EXECUTABLE nx_nvn_draw_replay_test
            ENV NX_HEADLESS=1 NX_PASS_PIPELINE_ATTACHMENTS=1 NX_PASS_PIPELINE_ATTACHMENTS_VERIFY=1
            VULKAN TIMEOUT 180)
# The vertex-read barrier the narrow end-of-pass barrier leaves to the draw,
# and the vertex fetch check.
nx_test_run(nx_nvn_draw_replay_narrow_barrier_test EXECUTABLE nx_nvn_draw_replay_test
            ARGS --gtest_filter=DrawReplay.AVertexShaderReading*:DrawReplay.AFetchPast*
            ENV NX_HEADLESS=1 NX_PASS_BARRIER_NARROW=1 NX_CHECK_VERTS=1 VULKAN TIMEOUT 180)
# Two guest threads submitting frames through the queue with the program's
# renderer wiring, a third reading the statistics.
nx_test(nx_nvn_draw_stress_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/draw_stress_test.cpp
        DEPS nx_renderer_wiring_units nx_nvn_queue_units nx_nvn_cmd_units nx_nvn_entry_units
             nx_nvn_list_replay_units nx_nvn_dump_units guest_tables guest_driver
             nx_nvn_image_test_support nx_nvn_shader_test_support nx_test_support
             nx_skin_units nx_fast_draw_units
        ENV NX_HEADLESS=1 NX_REPLAY_THREAD=1 VULKAN TIMEOUT 180)
add_dependencies(nx_nvn_draw_stress_test nx_nvn_pipeline_shaders)
