# The sample showing the PC settings page in its window: a Right arrow on the
# window steps the caption's cap, the close puts it back, the settings file
# stays as it was and a still page makes no text objects.
find_program(NX_PYTHON3 python3 REQUIRED)
add_test(NAME nx_app_sample_pc_page_test
         COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sample_pc_page_test.py ${NX_SAMPLE_DIR})
set_tests_properties(nx_app_sample_pc_page_test PROPERTIES TIMEOUT 300 LABELS sample
                     RESOURCE_LOCK display_foreground)
