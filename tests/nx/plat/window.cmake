# The window: its size rules and caption probes in process, the real window
# on the test display in child processes that run from a folder of their own
# (the settings file is written beside the executable).
nx_test(nx_plat_window_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/window_child_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/caption_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/plat_test_support.cpp
    DEPS nx_plat guest_tables nx_test_support
    TIMEOUT 180)
add_dependencies(nx_plat_window_test Vorelin)
