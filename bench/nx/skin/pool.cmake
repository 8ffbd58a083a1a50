nx_bench(nx_skin_pool_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool_bench.cpp DEPS nx_skin)
