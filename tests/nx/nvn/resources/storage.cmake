# Texture storage sizes from guest builders, and the texture-builder getter
# call in each verification mode (switches are read once: a run per mode).
nx_test(nx_nvn_texture_storage_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_storage_test.cpp
        DEPS nx_nvn_resources nx_nvn_entry_units nx_nvn_device_units guest_tables guest_driver
             nx_test_support)
nx_test_run(nx_nvn_texture_storage_guest_test EXECUTABLE nx_nvn_texture_storage_test
            ENV VORELIN_VULKAN_NATIVE_TEXTURE_BUILDER=0)
nx_test_run(nx_nvn_texture_storage_verified_test EXECUTABLE nx_nvn_texture_storage_test
            ENV VORELIN_VULKAN_NATIVE_TEXTURE_BUILDER=2)
