# The voice-over cut through a guest fixture of the game's decoder feed.
nx_test(nx_plat_voice_cut_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_cut_test.cpp
    DEPS nx_plat guest_tables nx_test_support
    TIMEOUT 120)
