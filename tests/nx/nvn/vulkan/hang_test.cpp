// A lost device at creation stops the process at once with status 4.
#include <string>

#include <gtest/gtest.h>

#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "tests/support/child_process.h"
#include "vulkan_seam.h"

namespace {

// Runs only as the child of the next test; the DISABLED_ prefix keeps it out of a normal run. The
// failure and the override are set before create_vulkan_device, since a device created past the
// seam would not be lost.
TEST(GpuHang, DISABLED_ChildLosesTheDeviceAtCreation) {
    nx::test::vulkan_seam().fail_command = "vkCreateDevice";
    nx::test::vulkan_seam().failure = VK_ERROR_DEVICE_LOST;
    nx::nvn::set_instance_proc_override(nx::test::seam_get_instance_proc);
    std::lock_guard lock(nx::nvn::vulkan_mutex());
    nx::nvn::create_vulkan_device();
    // Reached only if creation returns; the parent requires this text to be absent.
    std::printf("still running\n");
}

// VK_ERROR_DEVICE_LOST has the value -4, the number in the first expected line. Exit code 4 also
// tells this stop from a failed gtest run, which exits with 1.
TEST(GpuHang, ALostDeviceAtCreationEndsTheProcessWithStatus4) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    const nx::test::ChildResult result =
        nx::test::run_this_test(L"GpuHang.DISABLED_ChildLosesTheDeviceAtCreation", options);
    EXPECT_EQ(result.exit_code, 4u) << result.output;
    EXPECT_NE(result.output.find("nvn/vk: vkCreateDevice failed (-4)\n"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("nvn/vk: GPU hang (vkCreateDevice): stopping\n"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("still running"), std::string::npos) << result.output;
}

} // namespace
