nx_bench(nx_skin_ranges_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ranges_bench.cpp DEPS nx_skin)
