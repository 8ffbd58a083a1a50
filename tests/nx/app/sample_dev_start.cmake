# The sample walking a developer start through the fake game's title, scene
# manager and story sequence: a movie and an event start to their end and
# back to the main menu, a pair stage refused at the title's gate, and no
# start at all.
find_program(NX_PYTHON3 python3 REQUIRED)
add_test(NAME nx_app_sample_dev_start_test
         COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sample_dev_start_test.py ${NX_SAMPLE_DIR})
set_tests_properties(nx_app_sample_dev_start_test PROPERTIES TIMEOUT 300 LABELS sample)
# A start submitted through the in-game overlay at the fake game's main
# menu, begun by the scene manager's step, and one in developer-menu mode,
# begun by the title's gate once taken: keys are typed on the window.
add_test(NAME nx_app_sample_dev_start_late_test
         COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sample_dev_start_test.py ${NX_SAMPLE_DIR}
                 late)
set_tests_properties(nx_app_sample_dev_start_late_test PROPERTIES TIMEOUT 300 LABELS sample
                     RESOURCE_LOCK display_foreground)
