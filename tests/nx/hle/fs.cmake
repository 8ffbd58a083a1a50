nx_test(nx_hle_save_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/fs_test_folder.cpp
        ${CMAKE_CURRENT_LIST_DIR}/fs_save_test.cpp
    DEPS nx_hle_save
    TIMEOUT 120)
nx_test(nx_hle_save_kill_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/fs_test_folder.cpp
        ${CMAKE_CURRENT_LIST_DIR}/fs_save_kill_test.cpp
    DEPS nx_hle_save
    TIMEOUT 300)
