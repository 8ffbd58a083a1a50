# Replay of single commands into the bound state and the capture slots; the
# switched lines in a run of their own (switches are read once).
nx_test(nx_nvn_replay_state_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_state_test.cpp
        DEPS nx_nvn_draw nx_skin_units nx_fast_draw_units ENV GTEST_FILTER=-*SwitchedLines*)
nx_test_run(nx_nvn_replay_state_switches_test EXECUTABLE nx_nvn_replay_state_test
            ENV GTEST_FILTER=*SwitchedLines* NX_TRACE_UUB=0 NX_FAKE_GPU_TIME=1
                VORELIN_C02_TRANSLATION_QA=1)
