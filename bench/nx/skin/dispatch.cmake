nx_bench(nx_skin_dispatch_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatch_bench.cpp DEPS nx_skin)
