# The object history at replay marks and the janitor, without a GPU. The
# switches are read once per process: each setting is a run of its own, and
# the test reads the switches to know what to expect.
nx_test(nx_nvn_object_history_test SOURCES object_history_test.cpp DEPS nx_nvn_resources)
nx_test_run(nx_nvn_object_history_empty_old_test EXECUTABLE nx_nvn_object_history_test
            ENV NX_MARK_EMPTY_OLD=)
nx_test_run(nx_nvn_object_history_race_old_test EXECUTABLE nx_nvn_object_history_test
            ENV NX_TEXTURE_RACE_OLD=1)
nx_test_run(nx_nvn_object_history_at_submit_test EXECUTABLE nx_nvn_object_history_test
            ENV NX_MARK_AT_SUBMIT=1)
nx_test_run(nx_nvn_object_history_no_janitor_test EXECUTABLE nx_nvn_object_history_test
            ARGS --gtest_filter=Janitor.* ENV NX_JANITOR=0)
# Entries hold retired objects until replay passes them: the heap checker
# sees each freed once, after its last lookup.
nx_test_run(nx_nvn_object_history_heapcheck_test EXECUTABLE nx_nvn_object_history_test
            ARGS --gtest_filter=ObjectHistory.* HEAPCHECK)
# The list of caches that drop what they hold for a forgotten image.
nx_test(nx_nvn_image_purge_test SOURCES image_purge_test.cpp DEPS nx_nvn_resources)
# The shared texture watch over host bytes in a pool.
nx_test(nx_nvn_shared_texture_watch_test SOURCES shared_texture_watch_test.cpp
        DEPS nx_nvn_texture_watch)
nx_test_run(nx_nvn_shared_texture_watch_small_test EXECUTABLE nx_nvn_shared_texture_watch_test
            ARGS --gtest_filter=*SmallBlockLinear* ENV NX_HASH_SMALL=65536)
