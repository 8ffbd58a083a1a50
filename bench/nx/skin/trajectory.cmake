nx_bench(nx_skin_trajectory_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/trajectory_bench.cpp
         DEPS nx_skin)
