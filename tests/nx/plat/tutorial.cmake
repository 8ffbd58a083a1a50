# Tutorial messages rebuilt from messages built in the test, key names and the
# prompt queries; the per-thread rings once more under Wine's heap checking.
nx_test(nx_plat_tutorial_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/tutorial_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/plat_test_support.cpp
    DEPS nx_plat guest_tables nx_test_support
    TIMEOUT 120)
nx_test_run(nx_plat_tutorial_ring_heapcheck_test EXECUTABLE nx_plat_tutorial_test
            ARGS --gtest_filter=Tutorial.Ring* HEAPCHECK TIMEOUT 120)
