# Layouts, the pipeline cache file, shader modules and graphics pipelines.
set(pipeline_tests ${CMAKE_CURRENT_LIST_DIR})

# The recording layout fake; the descriptor payload tests use it too.
nx_library(nx_nvn_layout_fake SOURCES ${pipeline_tests}/layout_fake.cpp DEPS nx_nvn_pipelines)
target_include_directories(nx_nvn_layout_fake PUBLIC ${pipeline_tests})

# Layouts are decided once per stage list under switches read once: one run
# per setting. The defaults are those of the default switch table.
nx_test(nx_nvn_layout_test SOURCES ${pipeline_tests}/layout_test.cpp
        DEPS nx_nvn_layout_fake
        ENV VORELIN_VULKAN_SELECTIVE_DYNAMIC_UBO=1 VORELIN_VULKAN_DESCRIPTOR_LAYOUTS=1
            NX_DYNAMIC_UBO=0 NX_LAYOUT_TEST_MODE=defaults)
# The limit's line comes with its first reading: a run of that test alone.
nx_test_run(nx_nvn_layout_dynamic_test EXECUTABLE nx_nvn_layout_test
            ARGS --gtest_filter=Layouts.DynamicUniformBuffers*
            ENV VORELIN_VULKAN_SELECTIVE_DYNAMIC_UBO=1 VORELIN_VULKAN_DESCRIPTOR_LAYOUTS=1
                NX_DYNAMIC_UBO=1 NX_LAYOUT_TEST_MODE=dynamic)
nx_test_run(nx_nvn_layout_ordinary_test EXECUTABLE nx_nvn_layout_test
            ENV VORELIN_VULKAN_SELECTIVE_DYNAMIC_UBO=1 VORELIN_VULKAN_DESCRIPTOR_LAYOUTS=0
                NX_LAYOUT_TEST_MODE=no_extended)
nx_test_run(nx_nvn_layout_verified_test EXECUTABLE nx_nvn_layout_test
            ENV VORELIN_VULKAN_SELECTIVE_DYNAMIC_UBO=2 VORELIN_VULKAN_DESCRIPTOR_LAYOUTS=2
                NX_LAYOUT_TEST_MODE=defaults)
