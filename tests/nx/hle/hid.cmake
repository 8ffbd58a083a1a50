# The hid shared memory, its feeder pass by pass, and the mapping with the
# real feeder thread.
nx_test(nx_hle_hid_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hid_test.cpp
    DEPS nx_hle guest_tables TIMEOUT 60)
