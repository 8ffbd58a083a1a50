# Block-draw batching on and off: 10,000 block draws per frame through the
# draw path and the program's wiring, recorded, and recorded plus executed.
# The shaders are the batching tests' own.
nx_bench(nx_nvn_draw_batch_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/draw_batch_bench.cpp
         DEPS nx_renderer_wiring_units nx_nvn_queue_units nx_nvn_cmd_units nx_nvn_entry_units
              nx_nvn_list_replay_units nx_nvn_dump_units nx_nvn_draw_batches guest_tables
              guest_driver nx_skin_units nx_fast_draw_units)
add_dependencies(nx_nvn_draw_batch_bench nx_nvn_template_shaders)
