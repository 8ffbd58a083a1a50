# Texture handles and the publisher's lookups through the pool entries; the
# switched runs read their switches once, so each gets a process.
set(handle_deps nx_nvn_draw nx_nvn_pool_units nx_nvn_texture_units nx_nvn_device_units
    guest_tables guest_driver nx_test_support)
nx_test(nx_nvn_texture_handles_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_handles_test.cpp
        DEPS ${handle_deps} TIMEOUT 120)
nx_test_run(nx_nvn_texture_handles_memory_off_test EXECUTABLE nx_nvn_texture_handles_test
            ARGS --gtest_filter=*Snapshot* ENV NX_SNAPSHOT_MEMORY=0)
nx_test_run(nx_nvn_texture_handles_shape_test EXECUTABLE nx_nvn_texture_handles_test
            ARGS --gtest_filter=*Snapshot* ENV NX_SNAPSHOT_SHAPE=1)
nx_test_run(nx_nvn_texture_handles_direct_test EXECUTABLE nx_nvn_texture_handles_test
            ENV VORELIN_VULKAN_POOL_PUBLISHER=0)
nx_test_run(nx_nvn_texture_handles_verified_test EXECUTABLE nx_nvn_texture_handles_test
            ENV VORELIN_VULKAN_POOL_PUBLISHER=2)
nx_test_run(nx_nvn_texture_handles_empty_old_test EXECUTABLE nx_nvn_texture_handles_test
            ARGS --gtest_filter=*Empty* ENV NX_MARK_EMPTY_OLD=1)
nx_test_run(nx_nvn_texture_handles_keep_test EXECUTABLE nx_nvn_texture_handles_test
            ARGS --gtest_filter=*KeepTextures* ENV NX_KEEP_TEXTURES=1)
