# Native materials on lavapipe: plans, memo, linker and descriptor sets; the
# verifying mode and the first lines of a process in child processes; the
# plans and the memo switched off.
nx_test(nx_nvn_materials_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/material_plans_test.cpp
        DEPS nx_nvn_draw nx_test_support nx_skin_units nx_fast_draw_units nx_heap_count
        ENV NX_HEADLESS=1 VORELIN_VULKAN_IMAGE_MATERIALS=0 NX_COMPACT_DESCRIPTOR_VALUES=1
        VULKAN TIMEOUT 180)
nx_test_run(nx_nvn_materials_direct_test EXECUTABLE nx_nvn_materials_test
            ARGS --gtest_filter=Materials.*
            ENV NX_HEADLESS=1 VORELIN_VULKAN_IMAGE_MATERIALS=0 VORELIN_VULKAN_MATERIAL_PLANS=0 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_materials_memo_off_test EXECUTABLE nx_nvn_materials_test
            ARGS --gtest_filter=Materials.*
            ENV NX_HEADLESS=1 VORELIN_VULKAN_IMAGE_MATERIALS=0 VORELIN_PARALLEL87=0 VULKAN TIMEOUT 120)
# Descriptor sets and a compute program end to end; the copying shader is
# compiled here.
set(material_fixture_out ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/shader-fixtures)
add_custom_command(OUTPUT ${material_fixture_out}/material_copy.spv
    COMMAND ${CMAKE_COMMAND} -E make_directory ${material_fixture_out}
    COMMAND glslangValidator -V --quiet -o ${material_fixture_out}/material_copy.spv
            ${CMAKE_CURRENT_LIST_DIR}/material_fixtures/material_copy.comp
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/material_fixtures/material_copy.comp)
add_custom_target(nx_nvn_material_fixtures DEPENDS ${material_fixture_out}/material_copy.spv)
nx_test(nx_nvn_material_sets_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/material_sets_test.cpp
        DEPS nx_nvn_draw nx_nvn_image_test_support nx_nvn_shader_test_support nx_test_support
             nx_skin_units nx_fast_draw_units
        ENV NX_HEADLESS=1 VORELIN_VULKAN_IMAGE_MATERIALS=0 VULKAN TIMEOUT 120)
add_dependencies(nx_nvn_material_sets_test nx_nvn_material_fixtures)
nx_test_run(nx_nvn_material_sets_eager_test EXECUTABLE nx_nvn_material_sets_test
            ENV NX_HEADLESS=1 VORELIN_VULKAN_IMAGE_MATERIALS=0 NX_DRAW_SLOW=e VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_material_sets_direct_test EXECUTABLE nx_nvn_material_sets_test
            ARGS --gtest_filter=*Compute*
            ENV NX_HEADLESS=1 VORELIN_VULKAN_IMAGE_MATERIALS=0 VORELIN_VULKAN_MATERIAL_PLANS=0 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_material_sets_verified_test EXECUTABLE nx_nvn_material_sets_test
            ARGS --gtest_filter=*Compute*
            ENV NX_HEADLESS=1 VORELIN_VULKAN_IMAGE_MATERIALS=0 VORELIN_VULKAN_MATERIAL_PLANS=2 VORELIN_MATERIAL_PLAN_LOOKUP=2
            VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_materials_slow_uniforms_test EXECUTABLE nx_nvn_materials_test
            ARGS --gtest_filter=Materials.BlockCaches*
            ENV NX_HEADLESS=1 VORELIN_VULKAN_IMAGE_MATERIALS=0 NX_DRAW_SLOW=u VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_materials_direct_slow_uniforms_test EXECUTABLE nx_nvn_materials_test
            ARGS --gtest_filter=Materials.BlockCaches*
            ENV NX_HEADLESS=1 VORELIN_VULKAN_IMAGE_MATERIALS=0 VORELIN_VULKAN_MATERIAL_PLANS=0
                NX_DRAW_SLOW=u VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_materials_fresh_lists_test EXECUTABLE nx_nvn_materials_test
            ARGS --gtest_filter=Materials.*
            ENV NX_HEADLESS=1 VORELIN_VULKAN_IMAGE_MATERIALS=0 NX_DRAW_SLOW=m VULKAN TIMEOUT 120)
