// Whether the renderer's GPU is the reference one, asked of the device the
// renderer made, through a wrapped properties query. The answer is kept for
// the process, so each case is a child of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/context_testing.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/vulkan_platform.h"
#include "nx/skin/reference_gpu.h"
#include "tests/support/child_process.h"
#include "tests/support/validation_log.h"

namespace {

// Filled in by get_proc when it hands out the wrapper, so it is set before wrapped_properties can
// run.
PFN_vkGetPhysicalDeviceProperties g_real = nullptr;
// Chooses both whether the query is wrapped, at lookup, and what it reports, at each call. It must
// therefore be set before the device is created, and changing it later alters the next answer.
std::string g_case;
int g_queries = 0;

// The real query runs first and three fields are then overwritten. Each mismatch case changes
// exactly one of them, by one from the matching value, so a check that ignored that field would
// wrongly accept it.
VKAPI_ATTR void VKAPI_CALL wrapped_properties(VkPhysicalDevice device,
                                              VkPhysicalDeviceProperties* properties) {
    g_real(device, properties);
    ++g_queries;
    properties->vendorID = g_case == "vendor" ? 0x10df : 0x10de;
    properties->deviceID = g_case == "device" ? 0x2b84 : 0x2b85;
    properties->driverVersion = g_case == "driver" ? 0x9b404001 : 0x9b404000;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_proc(VkInstance instance, const char* name) {
    const PFN_vkVoidFunction real = nx::plat::vulkan_loader_proc()(instance, name);
    // In the lavapipe case the real function is returned unwrapped, so the driver's own identity
    // is seen and g_queries stays at 0.
    if (g_case != "lavapipe" && real && std::strcmp(name, "vkGetPhysicalDeviceProperties") == 0) {
        g_real = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(real);
        return reinterpret_cast<PFN_vkVoidFunction>(&wrapped_properties);
    }
    return real;
}

HWND test_window() {
    // The static initializer registers the class and creates the window once; later calls return
    // the same handle.
    static const HWND window = [] {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = DefWindowProcW;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"ReferenceGpuTest";
        RegisterClassW(&window_class);
        return CreateWindowExW(0, L"ReferenceGpuTest", L"test", WS_OVERLAPPEDWINDOW, 0, 0, 320, 240,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    }();
    return window;
}

// Disabled so that ordinary runs pass it over; the test below starts it in a new process per case.
// Its results go out as printed lines for the parent to match.
TEST(ReferenceGpu, DISABLED_ChildAsksTheDevice) {
    // A missing or unknown value falls through to lavapipe.
    g_case = nx::test::environment_variable(L"SKIN_GPU_CASE") == L"match"    ? "match"
             : nx::test::environment_variable(L"SKIN_GPU_CASE") == L"vendor" ? "vendor"
             : nx::test::environment_variable(L"SKIN_GPU_CASE") == L"device" ? "device"
             : nx::test::environment_variable(L"SKIN_GPU_CASE") == L"driver" ? "driver"
                                                                             : "lavapipe";
    // Both must be in place before the device is created, since that is when they are used.
    nx::nvn::set_instance_proc_override(&get_proc);
    nx::nvn::set_window_handle_source(test_window);
    // Asked with no device the answer should be 0, and it must not be the one that is kept: the
    // match case still has to answer 1 afterwards.
    std::printf("before device %d\n", nx::nvn::replay::is_reference_gpu() ? 1 : 0);
    bool created = false;
    {
        std::lock_guard lock(nx::nvn::vulkan_mutex());
        created = nx::nvn::create_vulkan_device();
    }
    std::printf("created %d\n", created ? 1 : 0);
    // Taken after creation, so queries made while creating the device are not counted as asked.
    const int queries = g_queries;
    const bool first = nx::nvn::replay::is_reference_gpu();
    // The wrapper would now give the opposite verdict in the match and vendor cases, so a second
    // answer equal to the first shows that it was kept.
    g_case = g_case == "match" ? "vendor" : "match"; // a later answer is not asked for
    const bool second = nx::nvn::replay::is_reference_gpu();
    std::printf("reference %d %d asked %d\n", first ? 1 : 0, second ? 1 : 0, g_queries - queries);
    // Pushes the lines out before teardown, so that they reach the parent even if destroying the
    // context goes wrong.
    std::fflush(stdout);
    nx::nvn::testing::destroy_vulkan_context();
}

TEST(ReferenceGpu, OnlyTheReferenceTripleAnswersTrue) {
    ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
    // Both answers must agree, with one query between them. Lavapipe shows 0 queries only because
    // its calls bypass the counter.
    const struct {
        const wchar_t* name;
        const char* expected;
    } rows[] = {{L"match", "reference 1 1 asked 1"},
                {L"vendor", "reference 0 0 asked 1"},
                {L"device", "reference 0 0 asked 1"},
                {L"driver", "reference 0 0 asked 1"},
                {L"lavapipe", "reference 0 0 asked 0"}};
    for (const auto& row : rows) {
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture_stdout;
        options.environment.push_back({L"SKIN_GPU_CASE", row.name});
        const nx::test::ChildResult result =
            nx::test::run_this_test(L"ReferenceGpu.DISABLED_ChildAsksTheDevice", options);
        EXPECT_EQ(result.exit_code, 0u) << result.output;
        EXPECT_NE(result.output.find("before device 0\n"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("created 1\n"), std::string::npos) << result.output;
        // The newline belongs to the match; without it "asked 1" would also accept "asked 10".
        EXPECT_NE(result.output.find(std::string(row.expected) + "\n"), std::string::npos)
            << result.output;
    }
    // Collected once after all the rows, so a message fails the test without naming the case it
    // came from.
    for (const std::string& error : nx::test::take_validation_errors())
        ADD_FAILURE() << "validation: " << error;
}

} // namespace
