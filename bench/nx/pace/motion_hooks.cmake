nx_bench(nx_pace_motion_hooks_bench
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/motion_hooks_bench.cpp
                 ${PROJECT_SOURCE_DIR}/tests/nx/pace/actor_fixture.cpp
                 ${PROJECT_SOURCE_DIR}/tests/nx/pace/render_fixture.cpp
         DEPS nx_pace guest_tables)
