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
