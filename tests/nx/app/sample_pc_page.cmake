# The sample showing the PC settings page in its window: a Right arrow on the
# window steps the caption's cap, the close puts it back, the settings file
# stays as it was and a still page makes no text objects.
find_program(NX_PYTHON3 python3 REQUIRED)
add_test(NAME nx_app_sample_pc_page_test
         COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sample_pc_page_test.py ${NX_SAMPLE_DIR})
set_tests_properties(nx_app_sample_pc_page_test PROPERTIES TIMEOUT 300 LABELS sample
                     RESOURCE_LOCK display_foreground)
# A bench-pad player on the same page: Right steps the frame-rate limit, the
# next-tab button moves to Controls, the Apply button asks "Save all
# settings?" in the game's dialog and A answers Yes: the page leaves with the
# save kept and the settings file holds the new limit.
add_executable(bench_pad_driver ${CMAKE_CURRENT_LIST_DIR}/bench_pad_driver.cpp)
target_link_libraries(bench_pad_driver PRIVATE nx_core nx_plat)
add_test(NAME nx_app_sample_pc_page_bench_pad_test
         COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sample_pc_page_bench_pad_test.py
                 ${NX_SAMPLE_DIR} $<TARGET_FILE:bench_pad_driver>)
set_tests_properties(nx_app_sample_pc_page_bench_pad_test PROPERTIES TIMEOUT 300 LABELS sample
                     RESOURCE_LOCK display_foreground)
