# The control codes, the controls edits and the display options in process
# (no window), and the lavapipe sample counts.
nx_test(nx_plat_controls_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/controls_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/display_options_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/sample_counts_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/plat_test_support.cpp
    DEPS nx_plat nx_plat_control_units nx_runtime_wiring_units guest_tables nx_test_support
    TIMEOUT 120)
# The codes against the real window, in child processes; the window needs the
# foreground, so no other test's window may open meanwhile.
nx_test(nx_plat_controls_window_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/controls_window_test.cpp
    DEPS nx_plat nx_plat_control_units nx_runtime_wiring_units guest_tables nx_test_support
    TIMEOUT 180)
set_tests_properties(nx_plat_controls_window_test PROPERTIES RESOURCE_LOCK display_foreground)
