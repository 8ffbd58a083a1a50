nx_bench(nx_core_svc_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/svc_bench.cpp DEPS nx_hle guest_tables)
