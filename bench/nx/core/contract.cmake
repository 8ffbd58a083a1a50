nx_bench(nx_core_dispatch_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/contract_dispatch_bench.cpp
    DEPS guest_tables)
