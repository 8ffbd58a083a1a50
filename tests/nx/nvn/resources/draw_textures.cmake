# The per-submission scopes, leases, bound textures, target bindings,
# readiness, view decisions and view caches without a device; the fatal paths
# in children. Switches are read once: a run with both scopes off.
nx_test(nx_nvn_submit_resources_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/submit_resources_test.cpp
        DEPS nx_nvn_draw nx_nvn_draw_textures nx_test_support nx_skin_units nx_fast_draw_units
        ENV VORELIN_VULKAN_SUBMIT_RESOURCES=1 VORELIN_VULKAN_TEXTURE_BINDINGS=1
            VORELIN_VULKAN_PREPARED_IMAGE=1 GTEST_FILTER=-*SwitchedOff*)
nx_test_run(nx_nvn_submit_resources_off_test EXECUTABLE nx_nvn_submit_resources_test
            ENV VORELIN_VULKAN_SUBMIT_RESOURCES=0 VORELIN_VULKAN_TEXTURE_BINDINGS=0
                GTEST_FILTER=*SwitchedOff*)
# Both verifying modes: every fast answer is resolved again and agrees.
nx_test_run(nx_nvn_submit_resources_verified_test EXECUTABLE nx_nvn_submit_resources_test
            ENV VORELIN_VULKAN_SUBMIT_RESOURCES=2 VORELIN_VULKAN_TEXTURE_BINDINGS=2
                VORELIN_VULKAN_PREPARED_IMAGE=1
                GTEST_FILTER=*Reinitialised*:*Sharing*:*Bound*:*Prepared*:*TargetBindings*)

# The view probe: one compute shader per view type, compiled at build time.
find_program(NX_GLSLANG glslangValidator REQUIRED)
set(view_probe_out ${CMAKE_CURRENT_BINARY_DIR}/view_probe)
set(view_probe_headers)
foreach(kind 2D 2D_ARRAY 1D_ARRAY CUBE CUBE_ARRAY)
    string(TOLOWER ${kind} lower)
    set(symbol kViewProbe${kind})
    string(REPLACE "_ARRAY" "Array" symbol ${symbol})
    string(REPLACE "CUBE" "Cube" symbol ${symbol})
    set(header ${view_probe_out}/view_probe_${lower}.h)
    add_custom_command(
        OUTPUT ${header}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${view_probe_out}
        COMMAND ${NX_GLSLANG} -V --target-env vulkan1.1 -DVIEW_${kind} --vn ${symbol}
                -o ${header} ${CMAKE_CURRENT_LIST_DIR}/fixtures/view_probe.comp
        DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fixtures/view_probe.comp
        COMMENT "Compiling the ${kind} view probe")
    list(APPEND view_probe_headers ${header})
endforeach()

# Dummies, prepare, texel writes, the R11G11B10 swizzle, movie slots and a
# texel-write stress on the software driver, read back through the probe.
# The prepare switches are read once: a run for each.
nx_test(nx_nvn_draw_textures_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/draw_textures_vulkan_test.cpp ${view_probe_headers}
        DEPS nx_nvn_draw_textures guest_tables guest_driver nx_nvn_image_test_support
             nx_test_support
        ENV NX_HEADLESS=1 VULKAN TIMEOUT 180)
target_include_directories(nx_nvn_draw_textures_test PRIVATE ${view_probe_out})
nx_test_run(nx_nvn_draw_textures_alias_magenta_test EXECUTABLE nx_nvn_draw_textures_test
            ENV NX_HEADLESS=1 NX_ALIAS_MAGENTA=1 GTEST_FILTER=*AnAlias* VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_draw_textures_rt_upload_test EXECUTABLE nx_nvn_draw_textures_test
            ENV NX_HEADLESS=1 NX_RT_UPLOAD=1 GTEST_FILTER=*AnAlias* VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_draw_textures_reupload_test EXECUTABLE nx_nvn_draw_textures_test
            ENV NX_HEADLESS=1 NX_TEXELS_REUPLOAD=1 GTEST_FILTER=*CpuWrite* VULKAN TIMEOUT 120)
# BC decoded on the CPU, as on a device that cannot sample it.
nx_test_run(nx_nvn_draw_textures_bc_decoded_test EXECUTABLE nx_nvn_draw_textures_test
            ENV NX_HEADLESS=1 NX_FORCE_BC_DECODE=1 GTEST_FILTER=*Compressed* VULKAN TIMEOUT 120)
