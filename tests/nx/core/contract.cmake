# Guest contract, dispatcher and host fibers. Tests that dispatch define their
# own guest functions and link the stand-in tables without the program's.
nx_test(nx_core_contract_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/contract_test.cpp
    DEPS nx_core)
nx_test(nx_core_trace_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/contract_trace_test.cpp
    DEPS nx_core)
nx_test(nx_core_fiber_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/contract_fiber_test.cpp
    DEPS guest_tables)

# Environment switches are read once per process, so each case is its own run.
nx_test(nx_core_trace_switch_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/contract_trace_switch_test.cpp
    DEPS guest_tables)
nx_test(nx_core_dispatch_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/contract_dispatch_test.cpp
    DEPS guest_tables)

nx_test_run(nx_core_trace_switch_boot EXECUTABLE nx_core_trace_switch_test ENV
    VORELIN_TRACE_BOOT=1 NX_TEST_EXPECT_TRACE=1)
nx_test_run(nx_core_trace_switch_confirm EXECUTABLE nx_core_trace_switch_test ENV
    VORELIN_TEST_CONFIRM=0 NX_TEST_EXPECT_TRACE=1)
nx_test_run(nx_core_dispatch_cache_off EXECUTABLE nx_core_dispatch_test ENV
    VORELIN_GUEST_LOOKUP_CACHE=0 NX_TEST_EXPECT_LOOKUP_CACHE=0 VORELIN_TRACE_THREAD_AFFINITY=1)
nx_test_run(nx_core_dispatch_cache_00 EXECUTABLE nx_core_dispatch_test ENV
    VORELIN_GUEST_LOOKUP_CACHE=00 NX_TEST_EXPECT_LOOKUP_CACHE=1)
nx_test_run(nx_core_dispatch_cache_1 EXECUTABLE nx_core_dispatch_test ENV
    VORELIN_GUEST_LOOKUP_CACHE=1 NX_TEST_EXPECT_LOOKUP_CACHE=1 VORELIN_TRACE_THREAD_AFFINITY=)
