# Render passes on lavapipe; a run keeps undefined contents (switches are
# read once).
nx_test(nx_nvn_render_pass_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_pass_test.cpp
        DEPS nx_nvn_draw nx_nvn_cmd_replay nx_test_support
             nx_skin_units nx_fast_draw_units ENV NX_HEADLESS=1
        VORELIN_NVN_ATTACHMENT_BARRIERS=1
        VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_render_pass_undefined_load_test EXECUTABLE nx_nvn_render_pass_test
            ARGS --gtest_filter=RenderPasses.AFreshTarget*
            ENV NX_HEADLESS=1 NX_UNDEFINED_LOAD=1 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_render_pass_narrow_barrier_test EXECUTABLE nx_nvn_render_pass_test
            ARGS --gtest_filter=RenderPasses.*AsSwitched*
            ENV NX_HEADLESS=1 VORELIN_NVN_ATTACHMENT_BARRIERS=1 NX_PASS_BARRIER_NARROW=1
            VULKAN TIMEOUT 120)
