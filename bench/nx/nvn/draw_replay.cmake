# CPU cost of a replayed draw with every recorded Vulkan command a counting
# no-op, identical draws and two alternating pipelines, against a memcpy walk
# of the same records.
nx_bench(nx_nvn_draw_replay_bench SOURCES draw_replay_bench.cpp
         DEPS nx_nvn_draw_replay guest_driver guest_tables nx_nvn_shader_test_support
              nx_skin_units nx_fast_draw_units)
add_dependencies(nx_nvn_draw_replay_bench nx_nvn_pipeline_shaders)
