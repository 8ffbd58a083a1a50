nx_bench(nx_core_thread_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_bench.cpp
         DEPS nx_core guest_tables)
