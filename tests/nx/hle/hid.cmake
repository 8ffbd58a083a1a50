# The hid shared memory, its feeder pass by pass, and the mapping with the
# real feeder thread, which stops at the program's end.
nx_test(nx_hle_hid_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hid_test.cpp
    DEPS nx_hle guest_tables nx_test_support TIMEOUT 60)
