nx_test(nx_app_startup_test SOURCES startup_test.cpp DEPS nx_app guest_tables TIMEOUT 120)
# Runs the program itself on the built-in sample and on broken set-ups.
nx_test(nx_app_program_test SOURCES program_test.cpp DEPS nx_test_support TIMEOUT 300
        LABELS sample)
add_dependencies(nx_app_program_test Vorelin vorelin_sample)
# The sample presenting in its window, grabbed from the test display.
find_program(NX_PYTHON3 python3 REQUIRED)
add_test(NAME nx_app_sample_screen_test
         COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sample_screen_test.py ${NX_SAMPLE_DIR})
set_tests_properties(nx_app_sample_screen_test PROPERTIES TIMEOUT 300 LABELS sample
                     RESOURCE_LOCK display_foreground)
# The sample's story movie, interpolated and not, each dump matched against
# the pictures the test computes from ffmpeg's decode.
add_test(NAME nx_app_sample_movie_test
         COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sample_movie_test.py ${NX_SAMPLE_DIR}
                 ${NX_SAMPLE_MOVIE_ORACLE})
set_tests_properties(nx_app_sample_movie_test PROPERTIES TIMEOUT 900 LABELS "sample;vulkan"
                     RESOURCE_LOCK display_foreground)
