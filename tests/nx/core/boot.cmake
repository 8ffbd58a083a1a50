nx_test(nx_core_address_space_test SOURCES address_space_test.cpp guest_memory_test.cpp
        DEPS nx_core_boot TIMEOUT 120)
