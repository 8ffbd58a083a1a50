# Replay of single commands into the bound state and the capture slots.
nx_test(nx_nvn_replay_state_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_state_test.cpp
        DEPS nx_nvn_draw)
