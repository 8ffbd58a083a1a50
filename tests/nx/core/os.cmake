nx_test(nx_core_os_test SOURCES os_test.cpp DEPS nx_core nx_test_support)
