# Guest double-to-single conversion under each FPCR setting.
nx_test(nx_core_fp_rounding_test SOURCES fp_rounding_test.cpp DEPS nx_core guest_tables)
