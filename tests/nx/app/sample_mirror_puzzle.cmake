# The sample with its character model in the mirror and its puzzle object in
# the registry, at a presentation rate above the game's: the facing smoothed
# between ticks, the model matrix's bind owned, the palette bind carrying the
# puzzle capture, and the picture as it always is.
find_program(NX_PYTHON3 python3 REQUIRED)
add_test(NAME nx_app_sample_mirror_puzzle_test
         COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sample_mirror_puzzle_test.py ${NX_SAMPLE_DIR})
# It judges passes presented between 30 Hz ticks, which a machine crowded by
# other tests presents too few of: it keeps four parallel slots to itself.
set_tests_properties(nx_app_sample_mirror_puzzle_test PROPERTIES TIMEOUT 300 LABELS sample
                     RESOURCE_LOCK display_foreground PROCESSORS 4)
