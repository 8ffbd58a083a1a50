# The dispatch replay and the submit hooks on lavapipe; the filling compute
# shader is compiled here. NX_NO_COMPUTE and the statistics lines (counters
# from 0, attachment barriers on) each get a process.
set(dispatch_fixture_out ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/shader-fixtures)
add_custom_command(OUTPUT ${dispatch_fixture_out}/dispatch_fill.spv
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dispatch_fixture_out}
    COMMAND glslangValidator -V --quiet -o ${dispatch_fixture_out}/dispatch_fill.spv
            ${CMAKE_CURRENT_LIST_DIR}/dispatch_fixtures/dispatch_fill.comp
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/dispatch_fixtures/dispatch_fill.comp)
add_custom_target(nx_nvn_dispatch_fixtures DEPENDS ${dispatch_fixture_out}/dispatch_fill.spv)
nx_test(nx_nvn_dispatch_replay_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatch_replay_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/submit_hooks_test.cpp
        DEPS nx_nvn_draw nx_nvn_image_test_support nx_nvn_shader_test_support nx_test_support
             nx_skin_units nx_fast_draw_units
        ENV NX_HEADLESS=1 VORELIN_VULKAN_IMAGE_MATERIALS=0 VULKAN TIMEOUT 120)
add_dependencies(nx_nvn_dispatch_replay_test nx_nvn_dispatch_fixtures)
nx_test_run(nx_nvn_dispatch_no_compute_test EXECUTABLE nx_nvn_dispatch_replay_test
            ARGS --gtest_filter=DispatchReplay.NoCompute*
            ENV NX_HEADLESS=1 NX_NO_COMPUTE=1 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_submit_statistics_test EXECUTABLE nx_nvn_dispatch_replay_test
            ARGS --gtest_filter=SubmitHooksTest.Statistics*
            ENV NX_HEADLESS=1 VORELIN_NVN_ATTACHMENT_BARRIERS=1 TIMEOUT 60)
