nx_test(nx_core_thread_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_table_test.cpp
        DEPS nx_core guest_tables ENV VORELIN_GUEST_PRECISE_SLEEP=1 TIMEOUT 180)
nx_test(nx_core_sync_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_test.cpp
        DEPS nx_core guest_tables TIMEOUT 180)
nx_test(nx_core_sync_stress_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_stress_test.cpp
        DEPS nx_core guest_tables TIMEOUT 300)
# The semaphore switch is read once per process: one run with it on, one with it unset.
nx_test(nx_core_native_semaphore_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/native_semaphore_test.cpp
        DEPS nx_core guest_tables ENV VORELIN_Q1_NATIVE_SEMAPHORES=1 TIMEOUT 120)
nx_test_run(nx_core_native_semaphore_off_test EXECUTABLE nx_core_native_semaphore_test
            TIMEOUT 120)
# Guest threads end by the dozen here: once more under Wine's heap checking,
# which catches per-thread state torn down after its storage was freed.
nx_test_run(nx_core_thread_heapcheck_test EXECUTABLE nx_core_thread_test HEAPCHECK
            ENV VORELIN_GUEST_PRECISE_SLEEP=1 TIMEOUT 180)
nx_test_run(nx_core_sync_stress_heapcheck_test EXECUTABLE nx_core_sync_stress_test HEAPCHECK
            TIMEOUT 300)
