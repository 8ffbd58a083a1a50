nx_bench(nx_nvn_cmd_replay_bench SOURCES cmd_replay_bench.cpp DEPS nx_nvn_list_replay nx_nvn_shader
                                                                   nx_skin_units nx_fast_draw_units)
