nx_test(nx_settings_tests
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/settings_ini_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/settings_bindings_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/settings_rates_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/settings_load_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/settings_file_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/settings_store_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/settings_process_test.cpp
    DEPS nx_settings nx_test_support
    TIMEOUT 120)
