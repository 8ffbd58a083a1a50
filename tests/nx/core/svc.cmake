nx_test(nx_core_svc_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/svc_test_space.cpp
        ${CMAKE_CURRENT_LIST_DIR}/svc_router_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/svc_memory_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/svc_query_test.cpp
    DEPS nx_core nx_hle guest_tables TIMEOUT 180)
