nx_bench(nx_pace_smoothing_bench
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/smoothing_bench.cpp
                 ${PROJECT_SOURCE_DIR}/tests/nx/pace/actor_fixture.cpp
                 ${PROJECT_SOURCE_DIR}/tests/nx/pace/render_fixture.cpp
         DEPS nx_pace guest_tables nx_heap_count)
