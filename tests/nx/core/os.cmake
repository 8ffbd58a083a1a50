nx_test(nx_core_os_test SOURCES os_test.cpp DEPS nx_core nx_test_support)
nx_test(nx_core_thread_text_test SOURCES thread_text_test.cpp)
nx_test_run(nx_core_os_sleep_heapcheck_test EXECUTABLE nx_core_os_test HEAPCHECK
            ARGS --gtest_filter=OsSleep.* TIMEOUT 120)
