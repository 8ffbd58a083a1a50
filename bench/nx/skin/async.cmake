nx_bench(nx_skin_async_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/async_bench.cpp
                                     ${PROJECT_SOURCE_DIR}/tests/nx/skin/skin_tables.cpp
         DEPS nx_skin)
