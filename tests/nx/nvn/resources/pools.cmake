# Memory pools and buffers through their entries, builders read by the
# stand-in guest driver.
nx_test(nx_nvn_memory_pool_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_pool_test.cpp
        DEPS nx_nvn_pool_units nx_nvn_device_units guest_tables guest_driver nx_test_support)
# Guest range uploads on the software driver, the GPU's view checked; once
# with the flat cache in front and once with the map alone.
nx_test(nx_nvn_upload_reuse_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/upload_reuse_test.cpp
        DEPS nx_nvn_uploads nx_test_support ENV NX_HEADLESS=1 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_upload_reuse_flat_test EXECUTABLE nx_nvn_upload_reuse_test
            ENV NX_DEDUP_FLAT=1 NX_HEADLESS=1 VULKAN TIMEOUT 120)
