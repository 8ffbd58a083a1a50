# The replay state and the replay of one recorded command.
target_sources(nx_nvn_draw PRIVATE replay_state.cpp)
