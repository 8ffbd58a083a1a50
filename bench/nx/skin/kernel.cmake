nx_bench(nx_skin_kernel_bench
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_bench.cpp
                 ${PROJECT_SOURCE_DIR}/tests/nx/skin/skin_tables.cpp
         DEPS nx_skin)
