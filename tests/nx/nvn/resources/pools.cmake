# Memory pools and buffers through their entries, builders read by the
# stand-in guest driver.
nx_test(nx_nvn_memory_pool_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_pool_test.cpp
        DEPS nx_nvn_pool_units nx_nvn_device_units guest_tables guest_driver nx_test_support)
