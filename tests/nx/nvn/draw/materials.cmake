# Texture handles and the publisher's lookups through the pool entries; the
# switched runs read their switches once, so each gets a process.
set(handle_deps nx_nvn_draw nx_nvn_pool_units nx_nvn_texture_units
    nx_nvn_device_units guest_tables guest_driver nx_test_support)
nx_test(nx_nvn_texture_handles_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_handles_test.cpp
        DEPS ${handle_deps}
             nx_skin_units nx_fast_draw_units ENV GTEST_FILTER=-TextureHandleStress.* TIMEOUT 120)
nx_test_run(nx_nvn_texture_handles_memory_off_test EXECUTABLE nx_nvn_texture_handles_test
            ARGS --gtest_filter=*Snapshot* ENV NX_SNAPSHOT_MEMORY=0)
nx_test_run(nx_nvn_texture_handles_shape_test EXECUTABLE nx_nvn_texture_handles_test
            ARGS --gtest_filter=*Snapshot* ENV NX_SNAPSHOT_SHAPE=1)
nx_test_run(nx_nvn_texture_handles_direct_test EXECUTABLE nx_nvn_texture_handles_test
            ENV VORELIN_VULKAN_POOL_PUBLISHER=0 GTEST_FILTER=-TextureHandleStress.*)
nx_test_run(nx_nvn_texture_handles_verified_test EXECUTABLE nx_nvn_texture_handles_test
            ENV VORELIN_VULKAN_POOL_PUBLISHER=2 GTEST_FILTER=-TextureHandleStress.*)
nx_test_run(nx_nvn_texture_handles_empty_old_test EXECUTABLE nx_nvn_texture_handles_test
            ARGS --gtest_filter=*Empty* ENV NX_MARK_EMPTY_OLD=1)
nx_test_run(nx_nvn_texture_handles_keep_test EXECUTABLE nx_nvn_texture_handles_test
            ARGS --gtest_filter=*KeepTextures* ENV NX_KEEP_TEXTURES=1)
# Static uniform extents over GLSL fixtures compiled here and modules built
# word by word in the test.
set(extent_fixtures ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/extent-fixtures)
set(extent_outputs)
foreach(name extent_constant extent_dynamic extent_4095)
    add_custom_command(OUTPUT ${extent_fixtures}/${name}.spv
        COMMAND ${CMAKE_COMMAND} -E make_directory ${extent_fixtures}
        COMMAND glslangValidator -V --quiet -o ${extent_fixtures}/${name}.spv
                ${CMAKE_CURRENT_LIST_DIR}/extent_fixtures/${name}.vert
        DEPENDS ${CMAKE_CURRENT_LIST_DIR}/extent_fixtures/${name}.vert)
    list(APPEND extent_outputs ${extent_fixtures}/${name}.spv)
endforeach()
add_custom_target(nx_nvn_extent_fixtures DEPENDS ${extent_outputs})
nx_test(nx_nvn_uniform_extents_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/uniform_extents_test.cpp
        DEPS nx_nvn_draw nx_test_support nx_skin_units nx_fast_draw_units TIMEOUT 60)
add_dependencies(nx_nvn_uniform_extents_test nx_nvn_extent_fixtures)
nx_test_run(nx_nvn_uniform_extents_off_test EXECUTABLE nx_nvn_uniform_extents_test
            ARGS --gtest_filter=*Switch* ENV NX_UNIFORM_STATIC_EXTENT=0)
nx_test_run(nx_nvn_uniform_extents_letter_test EXECUTABLE nx_nvn_uniform_extents_test
            ARGS --gtest_filter=*Switch* ENV NX_UNIFORM_STATIC_EXTENT=1 NX_DRAW_SLOW=u)
nx_test_run(nx_nvn_uniform_extents_on_test EXECUTABLE nx_nvn_uniform_extents_test
            ARGS --gtest_filter=*Switch* ENV NX_UNIFORM_STATIC_EXTENT=1)
add_test(NAME nx_nvn_shader_probe_extents_test
         COMMAND nvn_shader_probe extents ${extent_fixtures}/extent_constant.spv)
set_tests_properties(nx_nvn_shader_probe_extents_test PROPERTIES TIMEOUT 60
    PASS_REGULAR_EXPRESSION "^extents 4=96/128\r?\n$")
# Buffer sources on lavapipe, with and without static extents and dedup.
nx_test(nx_nvn_buffer_sources_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/buffer_sources_test.cpp
        DEPS nx_nvn_draw nx_pace nx_test_support guest_tables
             nx_skin_units nx_fast_draw_units ENV NX_HEADLESS=1 NX_UNIFORM_STATIC_EXTENT=1
        VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_buffer_sources_no_dedup_test EXECUTABLE nx_nvn_buffer_sources_test
            ARGS --gtest_filter=BufferSources.*
            ENV NX_HEADLESS=1 NX_UNIFORM_STATIC_EXTENT=1 NX_NO_DEDUP=1 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_buffer_sources_slow_test EXECUTABLE nx_nvn_buffer_sources_test
            ARGS --gtest_filter=BufferSources.*
            ENV NX_HEADLESS=1 NX_UNIFORM_STATIC_EXTENT=1 NX_DRAW_SLOW=u VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_buffer_sources_write_back_all_test EXECUTABLE nx_nvn_buffer_sources_test
            ARGS --gtest_filter=BufferSources.GraphicsStorage*
            ENV NX_HEADLESS=1 NX_WRITE_BACK_ALL=1 VULKAN TIMEOUT 120)
# The texture gather on lavapipe, the compatibility road and image materials
# on and verifying, with the native texture bindings on, off and verifying.
# A compute probe (GLSL compiled here) reads every written view back.
set(gather_probe_out ${CMAKE_CURRENT_BINARY_DIR}/gather_probe)
set(gather_probe_headers)
foreach(kind SAMPLED STORAGE STORAGE_UINT)
    string(TOLOWER ${kind} lower)
    set(header ${gather_probe_out}/written_view_probe_${lower}.h)
    add_custom_command(
        OUTPUT ${header}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${gather_probe_out}
        COMMAND glslangValidator -V --quiet --target-env vulkan1.1 -D${kind}
                --vn kWrittenViewProbe${kind} -o ${header}
                ${CMAKE_CURRENT_LIST_DIR}/gather_fixtures/written_view_probe.comp
        DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gather_fixtures/written_view_probe.comp)
    list(APPEND gather_probe_headers ${header})
endforeach()
nx_test(nx_nvn_texture_gather_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_gather_test.cpp ${gather_probe_headers}
        DEPS nx_nvn_draw guest_tables guest_driver nx_nvn_image_test_support
             nx_test_support nx_skin_units nx_fast_draw_units
        ENV NX_HEADLESS=1 VORELIN_VULKAN_IMAGE_MATERIALS=0 VULKAN TIMEOUT 120)
target_include_directories(nx_nvn_texture_gather_test PRIVATE ${gather_probe_out})
nx_test_run(nx_nvn_texture_gather_plans_test EXECUTABLE nx_nvn_texture_gather_test
            ENV NX_HEADLESS=1 VORELIN_VULKAN_IMAGE_MATERIALS=1 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_texture_gather_verified_test EXECUTABLE nx_nvn_texture_gather_test
            ENV NX_HEADLESS=1 VORELIN_VULKAN_IMAGE_MATERIALS=2 VORELIN_VULKAN_TEXTURE_BINDINGS=2
                VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_texture_gather_unbound_test EXECUTABLE nx_nvn_texture_gather_test
            ENV NX_HEADLESS=1 VORELIN_VULKAN_IMAGE_MATERIALS=1 VORELIN_VULKAN_TEXTURE_BINDINGS=0
                VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_texture_handles_heapcheck_test EXECUTABLE nx_nvn_texture_handles_test
            ARGS --gtest_filter=TextureHandleStress.* HEAPCHECK TIMEOUT 180)
nx_test_run(nx_nvn_texture_handles_stress_verified_test EXECUTABLE nx_nvn_texture_handles_test
            ARGS --gtest_filter=TextureHandleStress.* ENV VORELIN_VULKAN_POOL_PUBLISHER=2
            TIMEOUT 180)
