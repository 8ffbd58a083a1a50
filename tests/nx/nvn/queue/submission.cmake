# Submission replay on the software driver, validation checked through the
# layer's log; the hang cases run as child processes. Synchronous and
# asynchronous runs, and one run per setting of the mode switches.
nx_test(nx_nvn_submission_test SOURCES submission_test.cpp
        DEPS nx_nvn_submission nx_nvn_vulkan_test_support nx_test_support
             nx_skin_units VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_submission_async_test EXECUTABLE nx_nvn_submission_test
            ENV NX_ASYNC_GPU=2 NX_REPLAY_THREAD=1 NX_GPU_TIMELINE_SYNC=1
                NX_TEST_EXPECT_FRAMES=2 NX_TEST_EXPECT_TIMELINE=1
            VULKAN TIMEOUT 120)
foreach(mode "async1|NX_ASYNC_GPU=1|NX_TEST_EXPECT_FRAMES=2"
             "async3|NX_ASYNC_GPU=3|NX_TEST_EXPECT_FRAMES=3"
             "async9|NX_ASYNC_GPU=9|NX_TEST_EXPECT_FRAMES=4"
             "both|NX_ASYNC_GPU=2,NX_PIPELINED=3|NX_TEST_EXPECT_FRAMES=2"
             "pipelined3|NX_PIPELINED=3|NX_TEST_EXPECT_FRAMES=3,NX_TEST_EXPECT_PIPELINED=1"
             "chunked|NX_ASYNC_GPU=2,NX_SUBMIT_CHUNK_DRAWS=10,NX_REPLAY_THREAD=1,NX_GPU_TIMELINE_SYNC=1,NX_CPU_ASYNC=1|NX_TEST_EXPECT_FRAMES=2")
    string(REPLACE "|" ";" fields "${mode}")
    list(GET fields 0 name)
    list(GET fields 1 switches)
    list(GET fields 2 expected)
    string(REPLACE "," ";" expected "${expected}")
    string(REPLACE "," ";" switches "${switches}")
    nx_test_run(nx_nvn_submission_mode_${name}_test EXECUTABLE nx_nvn_submission_test
                ARGS --gtest_filter=Submission.TheSwitchesChooseTheSubmitMode:Submission.AnEmpty*:Submission.Chunked*
                ENV ${switches} ${expected} VULKAN TIMEOUT 60)
endforeach()
# Frame slots reset inline without the janitor.
nx_test_run(nx_nvn_submission_async_no_janitor_test EXECUTABLE nx_nvn_submission_test
            ARGS --gtest_filter=Submission.*
            ENV NX_ASYNC_GPU=3 NX_JANITOR=0 NX_TEST_EXPECT_FRAMES=3 VULKAN TIMEOUT 120)
# Pipelined: the split after the last dispatch and the early write-backs.
nx_test_run(nx_nvn_submission_pipelined_test EXECUTABLE nx_nvn_submission_test
            ARGS --gtest_filter=Submission.*
            ENV NX_PIPELINED=2 NX_TEST_EXPECT_FRAMES=2 NX_TEST_EXPECT_PIPELINED=1 VULKAN TIMEOUT 120)
# CPU-async submits: host-ready regions written in the background on three
# helpers, owned by their serial until they landed.
nx_test_run(nx_nvn_submission_cpu_async_test EXECUTABLE nx_nvn_submission_test
            ARGS --gtest_filter=Submission.AHostReady*:Submission.WriteBacks*:Submission.EachWriteBack*:Submission.TheWriteBackSteps*
            ENV NX_ASYNC_GPU=2 NX_CPU_ASYNC=1 VORELIN_PARALLEL80_HELPERS=3
                NX_TEST_EXPECT_BACKGROUND_WRITE_BACK=1
            VULKAN TIMEOUT 120)
# CPU-async submits with the background write-back off: the host-ready
# regions go through the list write-back at submit.
nx_test_run(nx_nvn_submission_cpu_async_list_test EXECUTABLE nx_nvn_submission_test
            ARGS --gtest_filter=Submission.AHostReady*:Submission.TheWriteBackSteps*
            ENV NX_ASYNC_GPU=2 NX_CPU_ASYNC=1 VORELIN_PARALLEL80_HELPERS=3
                VORELIN_ASYNC_WRITE_BACKS=0
            VULKAN TIMEOUT 120)
# Queued in parts of one draw, none past the split size: the ring still comes
# round onto the submission's own parts.
nx_test_run(nx_nvn_submission_chunked_copies_test EXECUTABLE nx_nvn_submission_test
            ARGS --gtest_filter=Submission.WriteBacksOfCopies*
            ENV NX_ASYNC_GPU=2 NX_SUBMIT_CHUNK_DRAWS=1 VULKAN TIMEOUT 120)
