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

# The pipeline tests' shaders, compiled by glslang next to the fixtures.
find_program(NX_GLSLANG glslangValidator REQUIRED)
set(pipeline_shader_out ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/shader-fixtures)
set(pipeline_shader_outputs)
foreach(source inputs.vert color.frag)
    string(REPLACE "." "_" name ${source})
    set(out ${pipeline_shader_out}/pipeline_${name}.spv)
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${pipeline_shader_out}
        COMMAND ${NX_GLSLANG} -V -o ${out} ${pipeline_tests}/pipeline_shaders/${source} > /dev/null
        DEPENDS ${pipeline_tests}/pipeline_shaders/${source}
        COMMENT "Compiling the pipeline test shader ${source}")
    list(APPEND pipeline_shader_outputs ${out})
endforeach()
add_custom_target(nx_nvn_pipeline_shaders DEPENDS ${pipeline_shader_outputs})

nx_test(nx_nvn_graphics_pipeline_test SOURCES ${pipeline_tests}/graphics_pipeline_test.cpp
        DEPS nx_nvn_pipelines nx_nvn_shader_test_support nx_test_support
        ENV NX_HEADLESS=1 VULKAN TIMEOUT 120)
add_dependencies(nx_nvn_graphics_pipeline_test nx_nvn_pipeline_shaders)
nx_test_run(nx_nvn_graphics_pipeline_raw_test EXECUTABLE nx_nvn_graphics_pipeline_test
            ARGS --gtest_filter=Pipelines.*Switch*
            ENV NX_HEADLESS=1 NX_R11G11B10_RAW=1 NX_CLIP_Z_PATCH=1 NX_NO_ALPHA_TO_COVERAGE=1
                NX_TRACE_PIPELINES=1 VULKAN TIMEOUT 120)

nx_test(nx_nvn_pipeline_cache_test SOURCES ${pipeline_tests}/pipeline_cache_test.cpp
        DEPS nx_nvn_pipelines nx_test_support ENV NX_HEADLESS=1 VULKAN TIMEOUT 120)
foreach(value 0 01)
    nx_test_run(nx_nvn_pipeline_cache_off_${value}_test EXECUTABLE nx_nvn_pipeline_cache_test
                ARGS --gtest_filter=PipelineCache.Off*
                ENV NX_HEADLESS=1 NX_PIPELINE_CACHE=${value} NX_PIPELINE_CACHE_TEST_OFF=1
                VULKAN TIMEOUT 120)
endforeach()
