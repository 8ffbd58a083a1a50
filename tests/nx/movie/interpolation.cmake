# The interpolation backend's bookkeeping and the recognition of converted
# movie pictures, over a stand-in for the bridge's calls.
nx_test(nx_movie_interpolation_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/interpolation_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/frame_recognition_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/interpolation_stress_test.cpp
    DEPS nx_movie nx_test_support TIMEOUT 180)
nx_test_run(nx_movie_interpolation_stress_heapcheck_test
    EXECUTABLE nx_movie_interpolation_test ARGS --gtest_filter=*Stress* HEAPCHECK TIMEOUT 300)
# The backend over the real tweenbridge.dll and the test plugins, and its
# three loading failures, each in a child run from a scratch folder.
add_library(nx_movie_three_export_bridge SHARED ${CMAKE_CURRENT_LIST_DIR}/three_export_bridge.cpp)
set_target_properties(nx_movie_three_export_bridge PROPERTIES PREFIX "")
nx_test(nx_movie_interpolation_backend_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/interpolation_backend_test.cpp
    DEPS nx_movie nx_test_support TIMEOUT 600)
add_dependencies(nx_movie_interpolation_backend_test tweenbridge_stage
                 nx_movie_three_export_bridge)
