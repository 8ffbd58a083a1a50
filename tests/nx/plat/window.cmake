# The window: its size rules and caption probes in process, the real window
# on the test display in child processes that run from a folder of their own
# (the settings file is written beside the executable).
nx_test(nx_plat_window_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/window_child_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/caption_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/plat_test_support.cpp
    DEPS nx_plat nx_runtime_wiring_units guest_tables nx_test_support
    TIMEOUT 180)
add_dependencies(nx_plat_window_test Vorelin)
# The stress of copies, starts and queries once more under Wine's heap
# checking: a torn device list shows there as a heap warning.
nx_test_run(nx_plat_window_stress_heapcheck_test EXECUTABLE nx_plat_window_test
            ARGS --gtest_filter=RealWindow.Stress* HEAPCHECK TIMEOUT 180)
# The key scenarios need the window in the foreground: no other test's window
# may take it meanwhile. Tests that open windows take this lock.
set_tests_properties(nx_plat_window_test nx_plat_window_stress_heapcheck_test
                     PROPERTIES RESOURCE_LOCK display_foreground)
