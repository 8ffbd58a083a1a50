nx_test(nx_app_startup_test SOURCES startup_test.cpp DEPS nx_app guest_tables TIMEOUT 120)
# Runs the program itself on the built-in sample and on broken set-ups.
nx_test(nx_app_program_test SOURCES program_test.cpp DEPS nx_test_support TIMEOUT 300
        LABELS sample)
add_dependencies(nx_app_program_test Vorelin vorelin_sample)
