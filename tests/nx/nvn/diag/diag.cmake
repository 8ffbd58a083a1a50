# The shared blocks as outside tools read them: a reader in a second process.
add_executable(shared_block_reader shared_block_reader.cpp)
nx_test(nx_nvn_shared_blocks_test SOURCES shared_blocks_test.cpp
        DEPS nx_nvn_diag nx_test_support advapi32)
add_dependencies(nx_nvn_shared_blocks_test shared_block_reader)
# Each switch is read once per process: one run per setting.
nx_test_run(nx_nvn_shared_blocks_on_test EXECUTABLE nx_nvn_shared_blocks_test
            ENV VORELIN_PERF_CAPTURE=1 VORELIN_SUBMIT_AUDIT=1x VORELIN_TRACE_SEQ=5)
nx_test_run(nx_nvn_shared_blocks_near_test EXECUTABLE nx_nvn_shared_blocks_test
            ARGS --gtest_filter=PerfCapture.*:SubmitAudit.*
            ENV VORELIN_PERF_CAPTURE=1x VORELIN_SUBMIT_AUDIT=true VORELIN_TRACE_SEQ=0)
nx_test_run(nx_nvn_shared_blocks_ten_test EXECUTABLE nx_nvn_shared_blocks_test
            ARGS --gtest_filter=PerfCapture.*:SubmitAudit.*
            ENV VORELIN_PERF_CAPTURE=10 VORELIN_SUBMIT_AUDIT=0)
