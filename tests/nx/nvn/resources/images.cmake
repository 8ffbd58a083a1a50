# GPU images and texture upload on the software driver, validation checked
# through the layer's log; the switches that are read once get runs of their
# own.
set(image_tests ${CMAKE_CURRENT_LIST_DIR})
nx_library(nx_nvn_image_test_support SOURCES ${image_tests}/gpu_image_support.cpp
           DEPS nx_nvn_images guest_driver guest_tables)
nx_test(nx_nvn_gpu_image_test SOURCES ${image_tests}/gpu_image_test.cpp
        DEPS nx_nvn_image_test_support nx_test_support ENV NX_HEADLESS=1 VULKAN TIMEOUT 120)
nx_test_run(nx_nvn_gpu_image_no_share_test EXECUTABLE nx_nvn_gpu_image_test
            ARGS --gtest_filter=GpuImages.TexturesOver*:GpuImages.Aging*
            ENV NX_NO_IMAGE_SHARE=1 NX_HEADLESS=1 VULKAN TIMEOUT 60)
