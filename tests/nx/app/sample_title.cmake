# The sample playing the fake game's title sequence in its window: keys and a
# right click typed on it skip the logos, wait out one press-any-button
# screen in ticks, open the menu, ease back and forth, move the cursor past
# the grey entry and answer the leave question, which ends the program with
# status 0.
add_test(NAME nx_app_sample_title_test
         COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sample_title_test.py ${NX_SAMPLE_DIR})
set_tests_properties(nx_app_sample_title_test PROPERTIES TIMEOUT 300 LABELS sample
                     RESOURCE_LOCK display_foreground)
