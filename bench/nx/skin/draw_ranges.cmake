nx_bench(nx_skin_draw_ranges_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/draw_ranges_bench.cpp
         DEPS nx_skin)
