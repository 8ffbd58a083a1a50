nx_bench(nx_skin_smoothing_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/skin_smoothing_bench.cpp
                                          ${CMAKE_CURRENT_LIST_DIR}/skin_smoothing_recognise_bench.cpp
         DEPS nx_skin)
