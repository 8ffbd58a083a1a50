nx_test(nx_app_hooks_tests
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/game_settings_hooks_test.cpp
    DEPS nx_app nx_test_support
    TIMEOUT 120)
