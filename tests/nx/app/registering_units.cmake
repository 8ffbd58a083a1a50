# Every unit of the program's static libraries that works from a static
# initialiser is in the linked program (nm over Vorelin.exe and the libraries
# on its link line).
find_program(NX_PYTHON3 python3 REQUIRED)
add_test(NAME nx_app_registering_units_test
         COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/registering_units_test.py
                 ${CMAKE_MAKE_PROGRAM} ${CMAKE_BINARY_DIR} $<TARGET_FILE:Vorelin> ${CMAKE_NM})
set_tests_properties(nx_app_registering_units_test PROPERTIES TIMEOUT 120 LABELS build)
