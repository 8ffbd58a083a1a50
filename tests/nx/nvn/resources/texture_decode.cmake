# Texture layout, format translation and CPU decoding. The decoders are
# checked against real peers: astcenc for ASTC and Pillow for BC, run at build
# time to make the fixtures and their reference texels.
set(texture_tests ${CMAKE_CURRENT_LIST_DIR})
set(texture_fixtures ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/texture-fixtures)
add_custom_command(
    OUTPUT ${texture_fixtures}/astc.txt ${texture_fixtures}/bc.txt
    COMMAND /usr/bin/python3 ${texture_tests}/make_texture_fixtures.py ${texture_fixtures}
    DEPENDS ${texture_tests}/make_texture_fixtures.py
    COMMENT "Encoding the texture decoding fixtures with astcenc and Pillow")
add_custom_target(nx_nvn_texture_fixtures DEPENDS ${texture_fixtures}/astc.txt
                                                  ${texture_fixtures}/bc.txt)

nx_test(nx_nvn_texture_layout_test SOURCES ${texture_tests}/texture_layout_test.cpp
        DEPS nx_nvn_resources)
nx_test(nx_nvn_texture_formats_test SOURCES ${texture_tests}/texture_formats_test.cpp
        DEPS nx_nvn_resources guest_driver guest_tables)
nx_test(nx_nvn_texture_decode_test SOURCES ${texture_tests}/texture_decode_test.cpp
        DEPS nx_nvn_resources guest_driver guest_tables TIMEOUT 120)
add_dependencies(nx_nvn_texture_decode_test nx_nvn_texture_fixtures)
# The BC decision with the forcing switch, in a process of its own.
nx_test_run(nx_nvn_texture_decode_forced_test EXECUTABLE nx_nvn_texture_decode_test
            ARGS --gtest_filter=BcForced.* ENV NX_FORCE_BC_DECODE=1)

# Textures through the guest driver fixture; the kept textures in a run of
# their own with the switch that keeps them.
nx_test(nx_nvn_textures_test SOURCES ${texture_tests}/textures_test.cpp
        DEPS nx_nvn_texture_units nx_nvn_entry_units nx_nvn_device_units guest_tables guest_driver
             nx_test_support)
nx_test_run(nx_nvn_textures_kept_test EXECUTABLE nx_nvn_textures_test
            ARGS --gtest_filter=KeptTextures.* ENV NX_KEEP_TEXTURES=1)
# The older order, where the registry holds a texture while it is filled.
nx_test_run(nx_nvn_textures_race_old_test EXECUTABLE nx_nvn_textures_test
            ARGS --gtest_filter=Textures.* ENV NX_TEXTURE_RACE_OLD=1)

# Signed and sRGB BC kinds against lavapipe's decoding of the same blocks.
nx_test(nx_nvn_bc_lavapipe_test SOURCES ${texture_tests}/bc_lavapipe_test.cpp
        DEPS nx_nvn_resources nx_test_support VULKAN TIMEOUT 120)
