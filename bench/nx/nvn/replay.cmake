nx_bench(nx_nvn_replay_bench SOURCES replay_bench.cpp DEPS nx_nvn_draw
                                                           nx_skin_units nx_fast_draw_units)
