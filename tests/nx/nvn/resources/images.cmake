# GPU images and texture upload on the software driver, validation checked
# through the layer's log; the switches that are read once get runs of their
# own.
set(image_tests ${CMAKE_CURRENT_LIST_DIR})
nx_library(nx_nvn_image_test_support SOURCES ${image_tests}/gpu_image_support.cpp
           DEPS nx_nvn_images nx_nvn_submission guest_driver guest_tables)
nx_test(nx_nvn_gpu_image_test SOURCES ${image_tests}/gpu_image_test.cpp
        DEPS nx_nvn_image_test_support nx_test_support ENV NX_HEADLESS=1 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_gpu_image_no_share_test EXECUTABLE nx_nvn_gpu_image_test
            ARGS --gtest_filter=GpuImages.TexturesOver*:GpuImages.Aging*
            ENV NX_NO_IMAGE_SHARE=1 NX_HEADLESS=1 VULKAN TIMEOUT 60)
nx_test(nx_nvn_texture_upload_test SOURCES ${image_tests}/texture_upload_test.cpp
        DEPS nx_nvn_image_test_support nx_test_support ENV NX_HEADLESS=1 VULKAN TIMEOUT 120)
add_dependencies(nx_nvn_texture_upload_test nx_nvn_texture_fixtures)
nx_test_run(nx_nvn_texture_upload_forced_bc_test EXECUTABLE nx_nvn_texture_upload_test
            ARGS --gtest_filter=ForcedBcUpload.*
            ENV NX_FORCE_BC_DECODE=1 NX_HEADLESS=1 VULKAN TIMEOUT 60)
nx_test_run(nx_nvn_texture_upload_staging_ring_test EXECUTABLE nx_nvn_texture_upload_test
            ARGS --gtest_filter=TextureUpload.LargeUploads*
            ENV NX_STAGING_RING=1 NX_HEADLESS=1 VULKAN TIMEOUT 60)

# Texture and sampler pools and samplers through their entries, builders read
# by the stand-in guest driver; once with the publisher off, and the stress
# case under Wine's heap checking.
nx_test(nx_nvn_descriptor_pool_test SOURCES ${image_tests}/descriptor_pool_test.cpp
        DEPS nx_nvn_pool_units nx_nvn_texture_units nx_nvn_device_units guest_tables guest_driver
             nx_test_support TIMEOUT 120)
nx_test_run(nx_nvn_descriptor_pool_publisher_off_test EXECUTABLE nx_nvn_descriptor_pool_test
            ARGS --gtest_filter=DescriptorPools.*
            ENV VORELIN_VULKAN_POOL_PUBLISHER=0)
nx_test_run(nx_nvn_descriptor_pool_heapcheck_test EXECUTABLE nx_nvn_descriptor_pool_test
            ARGS --gtest_filter=DescriptorPoolStress.* HEAPCHECK TIMEOUT 120)
nx_test(nx_nvn_sampler_cache_test SOURCES ${image_tests}/sampler_cache_test.cpp
        DEPS nx_nvn_image_test_support nx_test_support ENV NX_HEADLESS=1 VULKAN TIMEOUT 60)
