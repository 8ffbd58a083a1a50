nx_bench(nx_nvn_getter_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/getter_bench.cpp
         DEPS nx_nvn_entry guest_tables guest_driver)
