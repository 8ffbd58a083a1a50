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
# Dump frames: requests read by the watcher thread or, synchronously, by the
# present path; NX_DUMP_FRAMES and the target period.
nx_test(nx_nvn_frame_dump_request_test SOURCES frame_dump_request_test.cpp
        DEPS nx_nvn_dump_units nx_test_support TIMEOUT 120)
nx_test_run(nx_nvn_frame_dump_request_sync_test EXECUTABLE nx_nvn_frame_dump_request_test
            ENV NX_FRAME_DUMP_REQUEST_SYNC=1 TIMEOUT 120)
nx_test_run(nx_nvn_frame_dump_every_test EXECUTABLE nx_nvn_frame_dump_request_test
            ENV NX_DUMP_FRAMES=3 NX_DUMP_TARGET_EVERY=0)
# Texture dumps and captures on the software driver: converted and raw.
set(dump_list NX_DUMP_TEXTURES=10000a0000,10000b0000,10000c0000,0x10000d0000,10000e0000,10000f0000)
nx_test(nx_nvn_frame_dumps_test SOURCES frame_dumps_test.cpp
        DEPS nx_nvn_dump_units nx_nvn_image_test_support nx_test_support
        ENV NX_HEADLESS=1 ${dump_list} VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_frame_dumps_raw_test EXECUTABLE nx_nvn_frame_dumps_test
            ENV NX_HEADLESS=1 ${dump_list} NX_DUMP_RAW=1 VULKAN TIMEOUT 120)
