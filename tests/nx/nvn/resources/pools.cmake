# Memory pools and buffers through their entries, builders read by the
# stand-in guest driver.
nx_test(nx_nvn_memory_pool_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_pool_test.cpp
        DEPS nx_nvn_pool_units nx_nvn_device_units guest_tables guest_driver nx_test_support)
# Guest range uploads on the software driver, the GPU's view checked; once
# with the flat cache in front and once with the map alone.
nx_test(nx_nvn_upload_reuse_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/upload_reuse_test.cpp
        DEPS nx_nvn_uploads nx_test_support nx_heap_count ENV NX_HEADLESS=1 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_upload_reuse_flat_test EXECUTABLE nx_nvn_upload_reuse_test
            ENV NX_DEDUP_FLAT=1 NX_HEADLESS=1 VULKAN TIMEOUT 120)
# Watched geometry over a write-watched heap on the software driver; the
# switches are read once, so each setting is a run of its own.
nx_test(nx_nvn_watched_geometry_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/watched_geometry_test.cpp
        DEPS nx_nvn_uploads nx_test_support
        ENV NX_WATCHED_GEOMETRY=2 NX_HEADLESS=1
            GTEST_FILTER=-*Verification*:*Unmappable*:*Recycle* VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_watched_geometry_flat_test EXECUTABLE nx_nvn_watched_geometry_test
            ENV NX_WATCHED_GEOMETRY=2 NX_DEDUP_FLAT=1 NX_HEADLESS=1
                GTEST_FILTER=*Unchanged*:*Sizes*:*Stress* VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_watched_geometry_index_only_test EXECUTABLE nx_nvn_watched_geometry_test
            ENV NX_WATCHED_GEOMETRY=1 NX_HEADLESS=1 GTEST_FILTER=*Vertex*:*WrittenSince*
            VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_watched_geometry_off_test EXECUTABLE nx_nvn_watched_geometry_test
            ENV NX_HEADLESS=1 GTEST_FILTER=*Vertex*:*WrittenSince*:*Sizes* VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_watched_geometry_verify_test EXECUTABLE nx_nvn_watched_geometry_test
            ENV NX_WATCHED_GEOMETRY=2 NX_WATCHED_GEOMETRY_VERIFY=1 NX_HEADLESS=1
                GTEST_FILTER=*Verification* VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_watched_geometry_no_arena_test EXECUTABLE nx_nvn_watched_geometry_test
            ENV NX_WATCHED_GEOMETRY=2 NX_HEADLESS=1 GTEST_FILTER=*Unmappable* VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_watched_geometry_recycle_test EXECUTABLE nx_nvn_watched_geometry_test
            ENV NX_WATCHED_GEOMETRY=2 NX_WATCHED_GEOMETRY_RECYCLE=1 NX_HEADLESS=1
                GTEST_FILTER=*Recycle* VULKAN TIMEOUT 120)
