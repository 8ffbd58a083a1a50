nx_test(nx_hle_applet_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/ipc_test_messages.cpp
        ${CMAKE_CURRENT_LIST_DIR}/applet_test.cpp
    DEPS nx_hle guest_tables
    TIMEOUT 120)
