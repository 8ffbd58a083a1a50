# The replay queue and its thread.
nx_test(nx_nvn_replay_queue_test SOURCES replay_queue_test.cpp DEPS nx_nvn_submission TIMEOUT 120)
# Jobs hold their callables in place or on the heap; the heap checker sees
# every one of them freed once.
nx_test_run(nx_nvn_replay_queue_heapcheck_test EXECUTABLE nx_nvn_replay_queue_test
            ARGS --gtest_filter=ReplayQueue.* HEAPCHECK TIMEOUT 120)
# The process's queue follows NX_REPLAY_THREAD, read once: a run per value.
foreach(value_and_threaded "0|0" "01|0" "yes|0" "1|1" "10|1")
    string(REPLACE "|" ";" pair ${value_and_threaded})
    list(GET pair 0 value)
    list(GET pair 1 threaded)
    nx_test_run(nx_nvn_replay_queue_switch_${value} EXECUTABLE nx_nvn_replay_queue_test
                ARGS --gtest_filter=ReplayQueueSwitch.*
                ENV NX_REPLAY_THREAD=${value} NX_TEST_EXPECT_REPLAY_THREAD=${threaded})
endforeach()
