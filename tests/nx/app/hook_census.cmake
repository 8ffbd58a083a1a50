# The hook census against a written list, over planted hooks; then the
# program's own census on the built-in sample, and the headers' setters and
# hook structs against it.
nx_test(nx_app_hook_census_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hook_census_test.cpp
        DEPS nx_app nx_test_support TIMEOUT 60)
find_program(NX_PYTHON3 python3 REQUIRED)
add_test(NAME nx_app_hook_census_program_test
         COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/hook_census_program_test.py ${NX_SAMPLE_DIR}
                 ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tools/wine-exec)
set_tests_properties(nx_app_hook_census_program_test PROPERTIES TIMEOUT 300 LABELS sample)
