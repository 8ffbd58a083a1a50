# The H.264 decoder: over a steered transform, over the system's transform
# under Wine against ffmpeg's decode, and on two threads at once under Wine's
# heap checking.
nx_test(nx_movie_h264_decoder_fake_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/fake_transform.cpp
        ${CMAKE_CURRENT_LIST_DIR}/h264_decoder_fake_test.cpp
    DEPS nx_movie TIMEOUT 120)
nx_test_run(nx_movie_h264_decoder_fake_heapcheck_test EXECUTABLE nx_movie_h264_decoder_fake_test
    ARGS --gtest_filter=*Stream*:*Empty*:*TwoDimensional*:*Offered*:*Creation* HEAPCHECK
    TIMEOUT 300)
nx_test(nx_movie_h264_decoder_wine_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/h264_decoder_wine_test.cpp
    DEPS nx_movie_test_support TIMEOUT 300)
nx_test(nx_movie_h264_decoder_threads_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/h264_decoder_threads_test.cpp
    DEPS nx_movie_test_support HEAPCHECK TIMEOUT 300)
