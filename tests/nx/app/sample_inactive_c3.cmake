# The sample's identity model transform at the inactive-C3 shortcut: at 30
# frames a second every read is skipped, and the comparing mode finds the
# skip equal to the full path.
find_program(NX_PYTHON3 python3 REQUIRED)
add_test(NAME nx_app_sample_inactive_c3_test
         COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sample_inactive_c3_test.py
                 ${NX_SAMPLE_DIR})
set_tests_properties(nx_app_sample_inactive_c3_test PROPERTIES TIMEOUT 300 LABELS sample
                     RESOURCE_LOCK display_foreground)
