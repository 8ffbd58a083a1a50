# The prompt drawing kit and its BC3 blocks.
nx_test(nx_plat_prompt_canvas_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/prompt_canvas_test.cpp
    DEPS nx_plat guest_tables
    TIMEOUT 120)
