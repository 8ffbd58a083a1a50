# The sample's first picture read back inside the process that runs it,
# single-sampled, at anti-aliasing 4, and with its fragment shader swapped for
# the solid one or skipped, with the validation layer on. The executable links
# what the program links; its PPMs are kept in sample-picture/ of the build
# tree.
nx_test(nx_app_sample_picture_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sample_picture_test.cpp
    DEPS nx_app guest nx_core nx_nvn_entry_units nx_nvn_cmd_units nx_nvn_device_units
         nx_nvn_texture_units nx_runtime_wiring_units nx_fast_units nx_nvn_queue_units
         nx_nvn_pool_units nx_nvn_program_units nx_nvn_producer_units nx_nvn_list_replay_units
         nx_nvn_dump_units nx_nvn_material_writer_units nx_plat_control_units
         nx_renderer_wiring_units nx_test_support nx_skin_units nx_fast_draw_units guest_options
    VULKAN TIMEOUT 300 LABELS sample
    ENV NX_SAMPLE_PICTURE_DIR=Z:${CMAKE_BINARY_DIR}/sample-picture)
add_dependencies(nx_app_sample_picture_test vorelin_sample)
# The same picture with the engine front end running the game's own code,
# and verifying every packet it records.
foreach(mode 0 2)
    nx_test_run(nx_app_sample_picture_front_end${mode}_test
        EXECUTABLE nx_app_sample_picture_test VULKAN TIMEOUT 300 LABELS sample
        ENV NX_SAMPLE_PICTURE_DIR=Z:${CMAKE_BINARY_DIR}/sample-picture-front-end${mode}
            VORELIN_VULKAN_ENGINE_FRONT_END=${mode})
endforeach()
# The same picture with the render packet walk sending every packet through
# the dispatcher, and with only its four most common handlers called directly
# (the indexed draw packet's replacement among them).
foreach(run "parallel90_0;VORELIN_PARALLEL90=0" "direct_graphics_0;VORELIN_DIRECT_GRAPHICS=0")
    list(GET run 0 name)
    list(GET run 1 switch)
    nx_test_run(nx_app_sample_picture_packets_${name}_test
        EXECUTABLE nx_app_sample_picture_test VULKAN TIMEOUT 300 LABELS sample
        ENV NX_SAMPLE_PICTURE_DIR=Z:${CMAKE_BINARY_DIR}/sample-picture-packets-${name} ${switch})
endforeach()
# The frame dumps of a headless run in each mode of the engine front end.
find_program(NX_PYTHON3 python3 REQUIRED)
foreach(mode 0 1 2)
    add_test(NAME nx_app_sample_front_end_dumps${mode}_test
             COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sample_front_end_dumps_test.py
                     ${NX_SAMPLE_DIR} ${PROJECT_SOURCE_DIR}/tools/wine-exec ${mode})
    set_tests_properties(nx_app_sample_front_end_dumps${mode}_test PROPERTIES TIMEOUT 300
                         LABELS sample)
endforeach()
# And with the render packet walk's switches.
foreach(run "parallel90_0;VORELIN_PARALLEL90=0" "direct_graphics_0;VORELIN_DIRECT_GRAPHICS=0")
    list(GET run 0 name)
    list(GET run 1 switch)
    add_test(NAME nx_app_sample_packets_dumps_${name}_test
             COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sample_front_end_dumps_test.py
                     ${NX_SAMPLE_DIR} ${PROJECT_SOURCE_DIR}/tools/wine-exec 1 ${switch})
    set_tests_properties(nx_app_sample_packets_dumps_${name}_test PROPERTIES TIMEOUT 300
                         LABELS sample)
endforeach()
