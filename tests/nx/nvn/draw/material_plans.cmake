# Native materials on lavapipe: plans, memo, linker and descriptor sets; the
# verifying mode and the first lines of a process in child processes; the
# plans and the memo switched off.
nx_test(nx_nvn_materials_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/material_plans_test.cpp
        DEPS nx_nvn_draw nx_test_support ENV NX_HEADLESS=1 VULKAN TIMEOUT 180)
nx_test_run(nx_nvn_materials_direct_test EXECUTABLE nx_nvn_materials_test
            ARGS --gtest_filter=Materials.*
            ENV NX_HEADLESS=1 VORELIN_VULKAN_MATERIAL_PLANS=0 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_materials_memo_off_test EXECUTABLE nx_nvn_materials_test
            ARGS --gtest_filter=Materials.*
            ENV NX_HEADLESS=1 VORELIN_PARALLEL87=0 VULKAN TIMEOUT 120)
