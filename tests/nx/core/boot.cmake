nx_test(nx_core_address_space_test SOURCES address_space_test.cpp guest_memory_test.cpp
        DEPS nx_core TIMEOUT 120)
nx_test(nx_core_boot_test SOURCES boot_test.cpp DEPS nx_core guest_tables TIMEOUT 120)
