# The per-submission scopes, leases, bound textures, target bindings,
# readiness, view decisions and view caches without a device; the fatal paths
# in children. Switches are read once: a run with both scopes off.
nx_test(nx_nvn_submit_resources_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/submit_resources_test.cpp
        DEPS nx_nvn_draw nx_nvn_draw_textures nx_test_support
        ENV VORELIN_VULKAN_SUBMIT_RESOURCES=1 VORELIN_VULKAN_TEXTURE_BINDINGS=1
            VORELIN_VULKAN_PREPARED_IMAGE=1 GTEST_FILTER=-*SwitchedOff*)
nx_test_run(nx_nvn_submit_resources_off_test EXECUTABLE nx_nvn_submit_resources_test
            ENV VORELIN_VULKAN_SUBMIT_RESOURCES=0 VORELIN_VULKAN_TEXTURE_BINDINGS=0
                GTEST_FILTER=*SwitchedOff*)
