nx_test(nx_hle_save_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/fs_save_test.cpp
    DEPS nx_hle nx_test_support
    TIMEOUT 120)
nx_test(nx_hle_save_kill_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/fs_save_kill_test.cpp
    DEPS nx_hle nx_test_support
    TIMEOUT 300)
nx_test(nx_hle_fs_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/ipc_test_messages.cpp
        ${CMAKE_CURRENT_LIST_DIR}/fs_service_test.cpp
    DEPS nx_hle guest_tables nx_assets_pack_test_support nx_test_support
    TIMEOUT 120)
