# The input poll with injected devices, the bench pad (also from a second
# process) and the pieces of the merge.
nx_test(nx_plat_pad_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/pad_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/bench_pad_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/plat_test_support.cpp
    DEPS nx_plat nx_runtime_wiring_units guest_tables nx_test_support
    TIMEOUT 120)
