# The sample's two characters through the motion smoothing woven into the
# game's functions: at 120 Hz player 1's palette shows places between its
# tick places and the picture skinned through it stands there in the frame
# dumps, the companion is smoothed too, the teleport starts a new lifetime,
# and the bound matrix is claimed as owned.
find_program(NX_PYTHON3 python3 REQUIRED)
add_test(NAME nx_app_sample_actor_test
         COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sample_actor_test.py ${NX_SAMPLE_DIR})
# It judges passes presented between 30 Hz ticks, which a machine crowded by
# other tests presents too few of: it keeps four parallel slots to itself and
# makes up to eight runs, each bounded by its own timeout.
set_tests_properties(nx_app_sample_actor_test PROPERTIES TIMEOUT 1200 LABELS sample
                     PROCESSORS 4)
