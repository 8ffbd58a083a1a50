# The sample showing the fake game's pointer menus in its window, driven by
# the pointer, the wheel and the d-pad Down key through the test display: the
# options list's hover, key, wheel and click, its box, the choice screen's hover, Down
# and click, the checkpoint menu's slanted list and yes/no dialog, and the
# second player's pad query before and after player 2's device (the bench
# pad) is present.
find_program(NX_PYTHON3 python3 REQUIRED)
add_test(NAME nx_app_sample_menus_test
         COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sample_menus_test.py ${NX_SAMPLE_DIR}
                 $<TARGET_FILE:bench_pad_driver>)
set_tests_properties(nx_app_sample_menus_test PROPERTIES TIMEOUT 300 LABELS sample
                     RESOURCE_LOCK display_foreground)
