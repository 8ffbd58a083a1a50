# The sample's game renderer changed to 1440 lines while it presents: the
# trace of the change, the rebuild served from the reservation, the re-made
# main target dumped at its new size and the window showing it.
find_program(NX_PYTHON3 python3 REQUIRED)
add_test(NAME nx_app_sample_live_resolution_test
         COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sample_live_resolution_test.py
                 ${NX_SAMPLE_DIR} ${PROJECT_SOURCE_DIR}/tools/wine-exec)
set_tests_properties(nx_app_sample_live_resolution_test PROPERTIES TIMEOUT 300
                     LABELS "sample;vulkan")
