# The guest display layer on the test window, in child processes that run
# from a folder of their own (the window writes its settings beside the
# executable).
nx_test(nx_plat_display_window_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_window_test.cpp
    DEPS nx_runtime_wiring_units nx_nvn_device_units nx_nvn_entry_units guest_tables nx_test_support
    TIMEOUT 120)
set_tests_properties(nx_plat_display_window_test PROPERTIES RESOURCE_LOCK display_foreground)
