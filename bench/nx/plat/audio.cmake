nx_bench(nx_plat_audio_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_bench.cpp
         DEPS nx_plat guest_tables)
