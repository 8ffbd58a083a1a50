nx_bench(nx_skin_memo_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/memo_bench.cpp DEPS nx_skin)
