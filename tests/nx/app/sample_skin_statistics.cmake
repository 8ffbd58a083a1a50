# The CPU skin statistics of a plain run of the sample (the CPU paths' gate
# closed on this device): the mirror and zero in-place lines at zero in each
# periodic print, nothing of the asynchronous, repeat-joint or CPU skin lines.
find_program(NX_PYTHON3 python3 REQUIRED)
add_test(NAME nx_app_sample_skin_statistics_test
         COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sample_skin_statistics_test.py
                 ${NX_SAMPLE_DIR})
set_tests_properties(nx_app_sample_skin_statistics_test PROPERTIES TIMEOUT 300 LABELS sample
                     RESOURCE_LOCK display_foreground)
