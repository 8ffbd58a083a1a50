# The media-codec shim and its worker over the game's stand-in codec support
# and a scripted decoder; the trace and the failure lines in child runs.
nx_test(nx_movie_codec_shim_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/codec_shim_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/scripted_decoder.cpp
    DEPS nx_movie guest_tables guest_codec nx_test_support TIMEOUT 180)
# The whole road on the host decoder against ffmpeg's decode; players and a
# constructing thread at once under Wine's heap checking.
nx_test(nx_movie_codec_road_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_road_test.cpp
    DEPS nx_movie_codec_player guest_tables guest_codec TIMEOUT 300)
add_dependencies(nx_movie_codec_road_test nx_movie_streams)
nx_test_run(nx_movie_codec_stress_heapcheck_test EXECUTABLE nx_movie_codec_road_test
    ARGS --gtest_filter=*Stress* HEAPCHECK TIMEOUT 300)
