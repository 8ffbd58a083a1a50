nx_bench(nx_plat_prompt_art_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/prompt_art_bench.cpp
         DEPS nx_plat guest_tables)
