# The program's end while the sample's frames replay: the renderer's threads
# stop before the static destructors, under Wine's heap checking (which the
# children inherit).
nx_test(nx_app_exit_drain_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/exit_drain_test.cpp
    DEPS nx_app guest nx_core nx_nvn_entry_units nx_nvn_cmd_units nx_nvn_device_units
         nx_nvn_texture_units nx_runtime_wiring_units nx_fast_units nx_nvn_queue_units
         nx_nvn_pool_units nx_nvn_program_units nx_nvn_producer_units nx_nvn_list_replay_units
         nx_nvn_dump_units nx_nvn_material_writer_units nx_plat_control_units
         nx_renderer_wiring_units nx_test_support nx_skin_units nx_fast_draw_units
    VULKAN HEAPCHECK TIMEOUT 300 LABELS sample)
add_dependencies(nx_app_exit_drain_test vorelin_sample)
