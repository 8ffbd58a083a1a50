# Name resolution through the stand-in guest driver, the native getters and
# their verification, the device queries; the display layer on the test
# display. Scenarios that end the process or need their own switches run as
# child processes of these executables.
nx_test(nx_nvn_driver_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/driver_proc_test.cpp
        DEPS nx_nvn_entry_units nx_nvn_device_units guest_tables guest_driver nx_test_support
        TIMEOUT 180)
# Without the per-thread cache every resolution takes the table's mutex.
nx_test_run(nx_nvn_driver_uncached_test EXECUTABLE nx_nvn_driver_test
            ENV VORELIN_FAST_NVN_DRIVER=0 TIMEOUT 180)
nx_test_run(nx_nvn_driver_stress_heapcheck_test EXECUTABLE nx_nvn_driver_test HEAPCHECK
            ARGS --gtest_filter=DriverProc.Stress* TIMEOUT 180)
nx_test(nx_nvn_native_getters_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/native_getters_test.cpp
        DEPS nx_nvn_entry_units nx_nvn_device_units guest_tables guest_driver nx_test_support
        TIMEOUT 180)
nx_test(nx_nvn_device_queries_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_queries_test.cpp
        DEPS nx_nvn_entry_units nx_nvn_device_units guest_tables nx_test_support)
nx_test(nx_nvn_state_getters_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_getters_test.cpp
        DEPS nx_nvn_entry_units nx_nvn_device_units guest_tables guest_driver nx_test_support)
nx_test_run(nx_nvn_state_getters_guest_test EXECUTABLE nx_nvn_state_getters_test
            ENV VORELIN_VULKAN_NATIVE_STATE_GETTERS=0 VORELIN_VULKAN_NATIVE_TEXTURE_BUILDER=0)
nx_test_run(nx_nvn_state_getters_verified_test EXECUTABLE nx_nvn_state_getters_test
            ENV VORELIN_VULKAN_NATIVE_STATE_GETTERS=2 VORELIN_VULKAN_NATIVE_TEXTURE_VIEWS=2)
