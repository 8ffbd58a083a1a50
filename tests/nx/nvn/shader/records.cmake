# Tests of the shader records: fixtures compiled at build time (glslang,
# spirv-as), expectations from spirv-cross and hashlib, and a validation step
# that runs spirv-val on every module the rewrite tests patched.
set(shader_tests ${CMAKE_CURRENT_LIST_DIR})
find_program(NX_PYTHON3 python3 REQUIRED)
set(shader_fixtures ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/shader-fixtures)
# tools/build configures before every build, which finds new fixtures.
file(GLOB shader_fixture_sources ${shader_tests}/fixtures/*)
add_custom_command(
    OUTPUT ${shader_fixtures}/reflected.txt
    COMMAND ${NX_PYTHON3} ${shader_tests}/make_shader_fixtures.py ${shader_tests}/fixtures
            ${shader_fixtures}
    DEPENDS ${shader_tests}/make_shader_fixtures.py ${shader_fixture_sources}
    COMMENT "Compiling the shader fixtures")
add_custom_target(nx_nvn_shader_fixtures DEPENDS ${shader_fixtures}/reflected.txt)

add_library(nx_nvn_shader_test_support STATIC ${shader_tests}/shader_fixtures.cpp
                                              ${shader_tests}/shader_fixture_records.cpp)
target_include_directories(nx_nvn_shader_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(nx_nvn_shader_test_support PUBLIC nx_test_support nx_nvn_shader)
add_dependencies(nx_nvn_shader_test_support nx_nvn_shader_fixtures)

nx_test(nx_nvn_shader_test
    SOURCES ${shader_tests}/reflection_test.cpp ${shader_tests}/resources_record_test.cpp
            ${shader_tests}/rewrite_test.cpp ${shader_tests}/fuzz_test.cpp
            ${shader_tests}/shader_fuzz.cpp ${shader_tests}/spirv_check_test.cpp
    DEPS nx_nvn_shader nx_nvn_shader_test_support TIMEOUT 120
    ENV NX_CLIP_Z_PATCH=1)

# Every module the rewrite tests patched must pass the validator for the
# Vulkan version of its SPIR-V version.
add_test(NAME nx_nvn_shader_patched_valid
         COMMAND ${NX_PYTHON3} ${shader_tests}/validate_patched.py
                 ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/shader-patched)
set_tests_properties(nx_nvn_shader_patched_valid PROPERTIES DEPENDS nx_nvn_shader_test
                     TIMEOUT 60)

# spirv-val's verdict on the modules the module check's tests refused and
# accepted must be the same.
add_test(NAME nx_nvn_shader_hostile_verdicts
         COMMAND ${NX_PYTHON3} ${shader_tests}/validate_hostile.py
                 ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/shader-hostile)
set_tests_properties(nx_nvn_shader_hostile_verdicts PROPERTIES DEPENDS nx_nvn_shader_test
                     TIMEOUT 60)

# The records end to end, in children. The executable carries the stand-in
# asset-setup tool as its resource, as the program does, so that runtime
# translation runs the real tool on a prepared pair.
set(shader_record_tool ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/VorelinAssetSetup.exe)
set(shader_record_rc ${CMAKE_CURRENT_BINARY_DIR}/shader_record_tool.rc)
# Written only when its text changes: a new time stamp at every configure
# would rebuild the resource and relink the test at every build.
file(CONFIGURE OUTPUT ${shader_record_rc} CONTENT "102 RCDATA \"${shader_record_tool}\"\n" @ONLY)
set_source_files_properties(${shader_record_rc} PROPERTIES OBJECT_DEPENDS ${shader_record_tool})
nx_test(nx_nvn_shader_record_test
    SOURCES ${shader_tests}/record_test.cpp ${shader_record_rc}
    DEPS nx_nvn_shader nx_nvn_shader_test_support nx_assets_pack_test_support TIMEOUT 180)
add_dependencies(nx_nvn_shader_record_test VorelinAssetSetup vorelin_sample)
set_tests_properties(nx_nvn_shader_record_test PROPERTIES RESOURCE_LOCK shader_translation_mutex)
# The same under Wine's heap checking: the children inherit it.
nx_test_run(nx_nvn_shader_record_heapcheck_test EXECUTABLE nx_nvn_shader_record_test HEAPCHECK
            TIMEOUT 300)
set_tests_properties(nx_nvn_shader_record_heapcheck_test PROPERTIES
                     RESOURCE_LOCK shader_translation_mutex)

# The fuzz loop built natively under the address and undefined-behaviour
# sanitizers, with more rounds; the build is part of the run, slow on a
# loaded machine.
add_test(NAME nx_nvn_shader_native_fuzz
         COMMAND ${PROJECT_SOURCE_DIR}/tools/sanitize-shader-parsers ${CMAKE_BINARY_DIR}/native-fuzz
                 ${shader_fixtures} 1500)
set_tests_properties(nx_nvn_shader_native_fuzz PROPERTIES TIMEOUT 300 LABELS native)
