nx_test(nx_hle_ipc_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/ipc_test_messages.cpp
        ${CMAKE_CURRENT_LIST_DIR}/ipc_stage_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/ipc_services_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/ipc_fuzz_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/ipc_router_test.cpp
    DEPS nx_hle guest_tables TIMEOUT 240)
