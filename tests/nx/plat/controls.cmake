# The control codes, the controls edits and the display options in process
# (no window), and the lavapipe sample counts.
nx_test(nx_plat_controls_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/controls_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/display_options_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/plat_test_support.cpp
    DEPS nx_plat guest_tables nx_test_support
    TIMEOUT 120)
