# The input feeder on the real player-pad poll.
nx_test(nx_plat_input_link_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/input_link_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/plat_test_support.cpp
    DEPS nx_plat guest_tables nx_test_support TIMEOUT 60)
