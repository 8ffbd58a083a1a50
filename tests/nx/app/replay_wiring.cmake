# What the program's renderer wiring gives the replay, on the software driver:
# the submissions through the replay thread, deferred binds on.
nx_test(nx_app_replay_wiring_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_wiring_test.cpp
        DEPS nx_renderer_wiring_units nx_nvn_queue_units nx_nvn_cmd_units nx_nvn_entry_units
             nx_nvn_list_replay_units nx_nvn_dump_units nx_nvn_material_writer_units
             guest_tables guest_driver nx_nvn_image_test_support nx_test_support
             nx_skin_units nx_fast_draw_units
        ENV NX_HEADLESS=1 NX_REPLAY_THREAD=1 NX_DEFERRED_BINDS=1 VULKAN TIMEOUT 120)
# The same on asynchronous frame slots and pipelined.
foreach(mode "async|NX_ASYNC_GPU=2" "pipelined|NX_PIPELINED=2")
    string(REPLACE "|" ";" fields "${mode}")
    list(GET fields 0 name)
    list(GET fields 1 switch)
    nx_test_run(nx_app_replay_wiring_${name}_test EXECUTABLE nx_app_replay_wiring_test
                ENV NX_HEADLESS=1 NX_REPLAY_THREAD=1 NX_DEFERRED_BINDS=1 ${switch} VULKAN
                TIMEOUT 120)
endforeach()
