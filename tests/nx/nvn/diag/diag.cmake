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
        DEPS nx_nvn_dump_units nx_test_support nx_skin_units nx_fast_draw_units TIMEOUT 120)
nx_test_run(nx_nvn_frame_dump_request_sync_test EXECUTABLE nx_nvn_frame_dump_request_test
            ENV NX_FRAME_DUMP_REQUEST_SYNC=1 TIMEOUT 120)
nx_test_run(nx_nvn_frame_dump_every_test EXECUTABLE nx_nvn_frame_dump_request_test
            ENV NX_DUMP_FRAMES=3 NX_DUMP_TARGET_EVERY=0)
# Texture dumps and captures on the software driver: converted and raw.
set(dump_list NX_DUMP_TEXTURES=10000a0000,10000b0000,10000c0000,0x10000d0000,10000e0000,10000f0000)
nx_test(nx_nvn_frame_dumps_test SOURCES frame_dumps_test.cpp
        DEPS nx_nvn_dump_units nx_nvn_image_test_support nx_test_support
             nx_skin_units nx_fast_draw_units
        ENV NX_HEADLESS=1 ${dump_list} VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_frame_dumps_raw_test EXECUTABLE nx_nvn_frame_dumps_test
            ENV NX_HEADLESS=1 ${dump_list} NX_DUMP_RAW=1 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_frame_dumps_target_test EXECUTABLE nx_nvn_frame_dumps_test
            ARGS --gtest_filter=FrameDumps.TargetDumps*
            ENV NX_HEADLESS=1 ${dump_list} NX_DUMP_TARGET_EVERY=4 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_frame_dumps_headless_test EXECUTABLE nx_nvn_frame_dumps_test
            ARGS --gtest_filter=FrameDumps.HeadlessPresents*
            ENV NX_HEADLESS=1 ${dump_list} NX_DUMP_FRAMES=2 VULKAN TIMEOUT 120)
# The GPU profile, zero-draw queries and draw snapshots on the software
# driver, with a whole-target triangle compiled at build time.
find_program(NX_GLSLANG glslangValidator REQUIRED)
set(diag_spirv ${CMAKE_CURRENT_BINARY_DIR}/diag-spirv)
set(diag_shader_headers)
foreach(stage full.vert solid.frag)
    string(REPLACE "." "_" symbol ${stage})
    set(header ${diag_spirv}/${symbol}.h)
    add_custom_command(OUTPUT ${header}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${diag_spirv}
        COMMAND ${NX_GLSLANG} -V --quiet --vn k_${symbol} -o ${header}
                ${CMAKE_CURRENT_LIST_DIR}/fixtures/${stage}
        DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fixtures/${stage}
        COMMENT "Compiling ${stage}")
    list(APPEND diag_shader_headers ${header})
endforeach()
add_custom_target(nx_nvn_diag_shaders DEPENDS ${diag_shader_headers})
nx_test(nx_nvn_gpu_queries_test SOURCES gpu_queries_test.cpp
        DEPS nx_nvn_dump_units nx_nvn_image_test_support nx_test_support
             nx_skin_units nx_fast_draw_units
        ENV NX_HEADLESS=1 NX_GPU_PROFILE=1 NX_ZERO_DRAWS=1 VULKAN TIMEOUT 120)
target_include_directories(nx_nvn_gpu_queries_test PRIVATE ${diag_spirv})
add_dependencies(nx_nvn_gpu_queries_test nx_nvn_diag_shaders)
nx_test_run(nx_nvn_gpu_queries_crop_test EXECUTABLE nx_nvn_gpu_queries_test
            ARGS --gtest_filter=DrawSnapshots.*
            ENV NX_HEADLESS=1 NX_SNAP_CROP=0.5,0.5,1,1 NX_SNAP_RAW=1 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_gpu_queries_off_test EXECUTABLE nx_nvn_gpu_queries_test
            ARGS --gtest_filter=GpuProfile.*:ZeroDraws.*
            ENV NX_HEADLESS=1 NX_GPU_PROFILE=yes VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_gpu_queries_two_test EXECUTABLE nx_nvn_gpu_queries_test
            ARGS --gtest_filter=GpuProfile.*
            ENV NX_HEADLESS=1 NX_GPU_PROFILE=2 VULKAN TIMEOUT 120)
# The replay traces: the always-on lines by default, every trace switched on
# in a run of its own, and a follow key too short to match.
nx_test(nx_nvn_replay_traces_test SOURCES replay_traces_test.cpp
        DEPS nx_nvn_traces nx_skin_units nx_fast_draw_units)
nx_test_run(nx_nvn_replay_traces_on_test EXECUTABLE nx_nvn_replay_traces_test
            ENV NX_TRACE_PASSES=yes NX_TRACE_DRAWS=1 NX_TRACE_NAN=1 NX_FRAME_SIG=1
                NX_SNAP_FOLLOW=fedcba9876543210@5 NX_SNAP_FOLLOW_COUNT=2)
nx_test_run(nx_nvn_replay_traces_watch_test EXECUTABLE nx_nvn_replay_traces_test
            ARGS --gtest_filter=*Watch* ENV NX_FRAME_SIG=fedcba)
nx_test_run(nx_nvn_replay_traces_watch_pool_test EXECUTABLE nx_nvn_replay_traces_test
            ARGS --gtest_filter=*Watch* ENV NX_FRAME_SIG=fedcba+)
nx_test_run(nx_nvn_replay_traces_samplers_test EXECUTABLE nx_nvn_replay_traces_test
            ARGS --gtest_filter=*PoolWord* ENV NX_TRACE_DRAWS=1 NX_TRACE_SAMPLERS=1)
nx_test_run(nx_nvn_replay_traces_short_key_test EXECUTABLE nx_nvn_replay_traces_test
            ARGS --gtest_filter=*Follow* ENV NX_SNAP_FOLLOW=fedcba987654321)
# Fragment-shader swap and skip, one run per setting.
nx_test(nx_nvn_fs_swap_skip_test SOURCES fs_swap_skip_test.cpp
        DEPS nx_nvn_traces nx_skin_units nx_fast_draw_units)
nx_test_run(nx_nvn_fs_swap_skip_swap_test EXECUTABLE nx_nvn_fs_swap_skip_test
            ENV NX_SWAP_FS=aaaaaaaaaaaaaaaa=bbbbbbbbbbbbbbbb
                "NX_SKIP_FS=x aaaaaaaaaaaaaaaa zzccccccccccccccccccccc")
nx_test_run(nx_nvn_fs_swap_skip_short_test EXECUTABLE nx_nvn_fs_swap_skip_test
            ENV NX_SWAP_FS=aaaaaaaaaaaaaaaa=)
nx_test_run(nx_nvn_fs_swap_skip_upper_test EXECUTABLE nx_nvn_fs_swap_skip_test
            ENV NX_SWAP_FS=AAAAAAAAAAAAAAAA=bbbbbbbbbbbbbbbb NX_SKIP_FS=)
nx_test_run(nx_nvn_fs_swap_skip_unloaded_test EXECUTABLE nx_nvn_fs_swap_skip_test
            ENV NX_SWAP_FS=aaaaaaaaaaaaaaaa=dddddddddddddddd)
