# Native pipeline definitions, producer checks, the memo and descriptor
# payloads. Their switches are read once: one run per setting.
set(native_tests ${CMAKE_CURRENT_LIST_DIR})
nx_test(nx_nvn_native_pipeline_test
        SOURCES ${native_tests}/native_pipeline_test.cpp
        DEPS nx_nvn_native_pipelines nx_test_support TIMEOUT 120)
nx_test_run(nx_nvn_native_pipeline_compared_test EXECUTABLE nx_nvn_native_pipeline_test
            ARGS --gtest_filter=NativeWayCompared.*
            ENV VORELIN_VULKAN_NATIVE_PIPELINE=2 VORELIN_VULKAN_PRODUCER_PIPELINE=1
                VORELIN_VULKAN_PRODUCER_FIXED_PIPELINE=1 TIMEOUT 120)
nx_test(nx_nvn_producer_checks_test
        SOURCES ${native_tests}/producer_checks_test.cpp
        DEPS nx_nvn_native_pipelines nx_test_support TIMEOUT 120)
nx_test_run(nx_nvn_producer_raster_test EXECUTABLE nx_nvn_producer_checks_test
            ARGS --gtest_filter=ProducerRaster.*
            ENV VORELIN_VULKAN_PRODUCER_RASTER=1 VORELIN_VULKAN_PRODUCER_FIXED_PIPELINE=1
            TIMEOUT 120)
nx_test(nx_nvn_pipeline_memo_test
        SOURCES ${native_tests}/pipeline_memo_test.cpp
        DEPS nx_nvn_native_pipelines nx_test_support TIMEOUT 120)
nx_test_run(nx_nvn_pipeline_memo_buckets_test EXECUTABLE nx_nvn_pipeline_memo_test
            ENV VORELIN_VULKAN_PIPELINE_STATE_BUCKETS=1 TIMEOUT 120)
nx_test_run(nx_nvn_pipeline_memo_compared_test EXECUTABLE nx_nvn_pipeline_memo_test
            ENV VORELIN_VULKAN_NATIVE_PIPELINE_MEMO=2 TIMEOUT 120)
nx_test(nx_nvn_descriptor_payload_test
        SOURCES ${native_tests}/descriptor_payload_test.cpp
        DEPS nx_nvn_native_pipelines nx_test_support VULKAN TIMEOUT 120)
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
        ENV NX_HEADLESS=1 VULKAN TIMEOUT 120)
add_dependencies(nx_nvn_replay_pipeline_pixels_test nx_nvn_pipeline_shaders)
