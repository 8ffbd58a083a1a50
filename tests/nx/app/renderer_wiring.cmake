# The program's renderer wiring seen through the paths it joins, on lavapipe
# with the validation layer; texture finalisation under the Vulkan mutex in a
# run of its own with the switch that asks for it.
nx_test(nx_app_renderer_wiring_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/renderer_wiring_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/nx/plat/plat_test_support.cpp
    DEPS nx_renderer_wiring_units nx_runtime_wiring_units nx_nvn_queue_units nx_nvn_cmd_units nx_nvn_entry_units
         nx_nvn_list_replay_units nx_nvn_dump_units guest_tables guest_driver nx_plat nx_app
         nx_nvn_image_test_support nx_test_support nx_skin_units nx_fast_draw_units
    ENV NX_HEADLESS=1 VULKAN TIMEOUT 180)
nx_test_run(nx_app_renderer_wiring_reinit_test EXECUTABLE nx_app_renderer_wiring_test
            ARGS --gtest_filter=*HoldsTheVulkanMutex*
            ENV NX_HEADLESS=1 NX_REINIT_WAITS_REPLAY=1 VULKAN TIMEOUT 120)
