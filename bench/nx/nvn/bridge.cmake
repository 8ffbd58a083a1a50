nx_bench(nx_nvn_bridge_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_bench.cpp
         DEPS nx_nvn_entry guest_tables)
