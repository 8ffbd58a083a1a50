# A "vulkan-1.dll" of our own, kept out of bin/ itself (where every test would
# load it), for the test that plants it beside a copy of the test program.
add_library(nx_planted_vulkan SHARED planted_vulkan.cpp)
set_target_properties(nx_planted_vulkan PROPERTIES OUTPUT_NAME vulkan-1 PREFIX ""
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/planted_vulkan)
nx_test(nx_nvn_vulkan_loader_test SOURCES loader_test.cpp DEPS nx_nvn_vulkan nx_test_support
        TIMEOUT 120)
add_dependencies(nx_nvn_vulkan_loader_test nx_planted_vulkan)
