nx_test(nx_core_thread_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_table_test.cpp
        DEPS nx_core_thread guest_tables TIMEOUT 180)
nx_test(nx_core_sync_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_test.cpp
        DEPS nx_core_thread guest_tables TIMEOUT 180)
nx_test(nx_core_sync_stress_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_stress_test.cpp
        DEPS nx_core_thread guest_tables TIMEOUT 300)
