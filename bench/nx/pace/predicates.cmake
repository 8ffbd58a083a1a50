nx_bench(nx_pace_predicates_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/predicates_bench.cpp
         DEPS nx_pace guest_tables)
