# Block-draw batching on lavapipe, with the template tests' shaders.
nx_test(nx_nvn_draw_batches_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/draw_batches_test.cpp
        DEPS nx_nvn_draw_batches nx_nvn_shader_test_support nx_test_support
             nx_skin_units nx_fast_draw_units
        ENV NX_HEADLESS=1 VORELIN_VULKAN_TEMPLATE_ADMISSION=1 VULKAN TIMEOUT 180)
add_dependencies(nx_nvn_draw_batches_test nx_nvn_template_shaders)
nx_test_run(nx_nvn_draw_batches_verify_test EXECUTABLE nx_nvn_draw_batches_test
            ARGS --gtest_filter=DrawBatches.VerifyMode*
            ENV NX_HEADLESS=1 VORELIN_VULKAN_TEMPLATE_ADMISSION=1 VORELIN_PARALLEL104=8
            VULKAN TIMEOUT 120)
# Through the real draw replay with the program's renderer wiring.
nx_test(nx_nvn_batched_draws_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/batched_draws_test.cpp
        DEPS nx_renderer_wiring_units nx_nvn_queue_units nx_nvn_cmd_units nx_nvn_entry_units
             nx_nvn_list_replay_units nx_nvn_dump_units guest_tables guest_driver
             nx_nvn_shader_test_support nx_test_support nx_skin_units nx_fast_draw_units
        ENV NX_HEADLESS=1 VORELIN_VULKAN_TEMPLATE_ADMISSION=1 VULKAN TIMEOUT 180)
add_dependencies(nx_nvn_batched_draws_test nx_nvn_template_shaders nx_nvn_draw_shaders)
# The same with the material plans off: the transforms are read as the fast
# paths read a draw's uniform block.
nx_test_run(nx_nvn_batched_draws_plans_off_test EXECUTABLE nx_nvn_batched_draws_test
            ARGS --gtest_filter=BatchedDraws.TwoThousand*
            ENV NX_HEADLESS=1 VORELIN_VULKAN_TEMPLATE_ADMISSION=1 VORELIN_VULKAN_MATERIAL_PLANS=0
                VULKAN TIMEOUT 180)
