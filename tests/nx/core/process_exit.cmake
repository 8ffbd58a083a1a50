# The program's end and its pre-exit hooks, in child processes.
nx_test(nx_core_process_exit_test SOURCES process_exit_test.cpp DEPS nx_core nx_test_support)
