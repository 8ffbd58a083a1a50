nx_bench(nx_skin_writeback_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/write_back_bench.cpp
         DEPS nx_skin)
