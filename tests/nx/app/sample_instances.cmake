# The sample's background instance through the game's draw functions and the
# instance hooks: identified, matched and drawn between the ticks at the
# interpolated column in its frame dumps at Fps=120, at the uploaded one at
# Fps=30; with the puzzle stage, a rigid member of its puzzle object likewise;
# under the validation layer, whose errors fail the test.
find_program(NX_PYTHON3 python3 REQUIRED)
add_test(NAME nx_app_sample_instances_test
         COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sample_instances_test.py ${NX_SAMPLE_DIR})
# It judges passes presented between 30 Hz ticks, which a machine crowded by
# other tests presents too few of: it keeps four parallel slots to itself.
set_tests_properties(nx_app_sample_instances_test PROPERTIES TIMEOUT 300 LABELS sample
                     RESOURCE_LOCK display_foreground PROCESSORS 4)
