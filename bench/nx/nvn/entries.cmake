nx_bench(nx_nvn_entries_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/entries_bench.cpp
         DEPS nx_nvn_cmd_units nx_nvn_entry_units guest_tables guest_driver)
