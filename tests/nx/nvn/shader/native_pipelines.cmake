# Native pipeline definitions, producer checks, the memo and descriptor
# payloads. Their switches are read once: one run per setting.
set(native_tests ${CMAKE_CURRENT_LIST_DIR})
nx_test(nx_nvn_native_pipeline_test
        SOURCES ${native_tests}/native_pipeline_test.cpp
        DEPS nx_nvn_native_pipelines nx_test_support nx_skin_units nx_fast_draw_units TIMEOUT 120)
nx_test_run(nx_nvn_native_pipeline_compared_test EXECUTABLE nx_nvn_native_pipeline_test
            ARGS --gtest_filter=NativeWayCompared.*
            ENV VORELIN_VULKAN_NATIVE_PIPELINE=2 VORELIN_VULKAN_PRODUCER_PIPELINE=1
                VORELIN_VULKAN_PRODUCER_FIXED_PIPELINE=1 TIMEOUT 120)
nx_test(nx_nvn_producer_checks_test
        SOURCES ${native_tests}/producer_checks_test.cpp
        DEPS nx_nvn_native_pipelines nx_test_support nx_skin_units nx_fast_draw_units TIMEOUT 120)
nx_test_run(nx_nvn_producer_raster_test EXECUTABLE nx_nvn_producer_checks_test
            ARGS --gtest_filter=ProducerRaster.*
            ENV VORELIN_VULKAN_PRODUCER_RASTER=1 VORELIN_VULKAN_PRODUCER_FIXED_PIPELINE=1
            TIMEOUT 120)
nx_test(nx_nvn_pipeline_memo_test
        SOURCES ${native_tests}/pipeline_memo_test.cpp
        DEPS nx_nvn_native_pipelines nx_test_support nx_skin_units nx_fast_draw_units TIMEOUT 120)
nx_test_run(nx_nvn_pipeline_memo_buckets_test EXECUTABLE nx_nvn_pipeline_memo_test
            ENV VORELIN_VULKAN_PIPELINE_STATE_BUCKETS=1 TIMEOUT 120)
nx_test_run(nx_nvn_pipeline_memo_compared_test EXECUTABLE nx_nvn_pipeline_memo_test
            ENV VORELIN_VULKAN_NATIVE_PIPELINE_MEMO=2 TIMEOUT 120)
nx_test(nx_nvn_descriptor_payload_test
        SOURCES ${native_tests}/descriptor_payload_test.cpp
        DEPS nx_nvn_native_pipelines nx_test_support
             nx_skin_units nx_fast_draw_units VULKAN TIMEOUT 120)
foreach(mode 1 2)
    nx_test_run(nx_nvn_descriptor_payload_reuse${mode}_test
                EXECUTABLE nx_nvn_descriptor_payload_test
                ENV VORELIN_VULKAN_DESCRIPTOR_SET2_REUSE=${mode} VULKAN TIMEOUT 120)
endforeach()
# Nothing here is shared between threads; the suites pass with replay inline.
foreach(suite native_pipeline pipeline_memo descriptor_payload)
    nx_test_run(nx_nvn_${suite}_inline_test EXECUTABLE nx_nvn_${suite}_test
                ENV NX_REPLAY_THREAD=0 VORELIN_VULKAN_DESCRIPTOR_SET2_REUSE=1 VULKAN TIMEOUT 120)
endforeach()
nx_test(nx_nvn_replay_pipeline_pixels_test
        SOURCES ${native_tests}/replay_pipeline_pixels_test.cpp
        DEPS nx_nvn_native_pipelines nx_nvn_shader_test_support nx_test_support
             nx_skin_units nx_fast_draw_units
        ENV NX_HEADLESS=1 VULKAN TIMEOUT 120)
add_dependencies(nx_nvn_replay_pipeline_pixels_test nx_nvn_pipeline_shaders)

# The two probes over their JSON fixtures: the key's first words and its
# bucket; the payload calls with a set-2 hit (reuse on) and a skipped write.
set(probe_fixtures ${native_tests}/probe_fixtures)
add_test(NAME nx_nvnprobe_native_key_test
         COMMAND nvnprobe -c "native-key ${probe_fixtures}/native_key.json" -c "native-key none.json")
set_tests_properties(nx_nvnprobe_native_key_test PROPERTIES TIMEOUT 60 PASS_REGULAR_EXPRESSION
    "^native-key words=239 key=1000,0,2000,0,3456789a,12,1,2,0,0,6d,0,0,1,1,67,10,0,2,0,[0-9a-f,]+,7e,1,0,1 bucket=[0-9]+ \\(plain\\) matches=no\r?\nerror: cannot read none.json\r?\n$")
add_test(NAME nx_nvnprobe_descriptor_payload_test
         COMMAND nvnprobe -c "descriptor-payload ${probe_fixtures}/descriptor_payload.json")
set_tests_properties(nx_nvnprobe_descriptor_payload_test PROPERTIES TIMEOUT 60
    ENVIRONMENT VORELIN_VULKAN_DESCRIPTOR_SET2_REUSE=1 PASS_REGULAR_EXPRESSION
    "offsets cb=1 point=0 layout=333 first=0 sets=0,0,64,0; draw 1; encode type=6; offsets cb=1 point=0 layout=333 first=0 sets=192,0,64,0;.* draw 1 set 2 binding 3 at=160 size=32 ok; draw 2 set 2 binding 0 at=320 size=32 ok; draw 2 set 0 binding 7 skipped; draw 3 set 2 binding 3 at=608 size=32 ok; reused 0 generated 5; set2 mode 1 hits 1 misses 2 unsupported 1 guarded 0\r?\n$")
nx_test_run(nx_nvn_producer_agreement_test EXECUTABLE nx_nvn_producer_checks_test
            ARGS --gtest_filter=ProducerAgreement.*
            ENV VORELIN_VULKAN_PRODUCER_RASTER=2 VORELIN_VULKAN_PRODUCER_PIPELINE=2
                VORELIN_VULKAN_PRODUCER_FIXED_PIPELINE=2 VORELIN_VULKAN_NATIVE_PIPELINE=2
                VORELIN_VULKAN_DRAW_DEPTH=2 VORELIN_VULKAN_NATIVE_PIPELINE_MEMO=2 TIMEOUT 120)
nx_test_run(nx_nvn_replay_pipeline_trace_test EXECUTABLE nx_nvn_replay_pipeline_pixels_test
            ENV NX_HEADLESS=1 NX_TRACE_PIPELINES=1 VULKAN TIMEOUT 120)
