// The guest's Vulkan bridge against a fake host: lookups, instance and device
// creation, counts, the physical device and queue families reported, debug
// messengers, surfaces, and the calls made before or after the guest's
// instance. ctest runs the lookups before any instance in a run of their own.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fake_vulkan.h"
#include "guest_calls.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/vkbridge/generic_bridges.h"
#include "nx/vkbridge/instance.h"
#include "nx/vkbridge/loader.h"
#include "nx/vkbridge/surfaces.h"

namespace {

using nx::test::fake_vulkan;
using nx::test::guest_address;
using nx::test::GuestVulkan;
using nx::test::lines_of;

// Outputs are filled with this pattern before a call, so a test can tell "nothing was written"
// from a zero or null that was written.
constexpr uint64_t kUntouched = 0x5A5A5A5A5A5A5A5A;
// The guest reads results as unsigned 32-bit values, so the negative VkResult is cast before
// comparing: -3 becomes 0xFFFFFFFD.
constexpr uint32_t kErrorInitializationFailed =
    static_cast<uint32_t>(VK_ERROR_INITIALIZATION_FAILED);

// True for an address in the 1 GiB range that starts at the stub base and lying exactly on a stub
// boundary. It does not show that a record exists there; find_stub_record answers that.
bool is_stub(uint64_t address) {
    return address >= nx::nvn::kGraphicsStubBase &&
           address < nx::nvn::kGraphicsStubBase + (1u << 30) &&
           address % nx::nvn::kGraphicsStubStride == 0;
}

// Owns the strings and the array of C pointers that Vulkan's create infos want. The pointers lead
// into text, so a copy of this object would still point at the strings of the original; pass it by
// reference and leave text alone after construction.
struct Names {
    std::vector<std::string> text;
    std::vector<const char*> pointers;
    explicit Names(std::vector<std::string> names) : text(std::move(names)) {
        for (const std::string& s : text) pointers.push_back(s.c_str());
    }
    uint32_t count() const { return static_cast<uint32_t>(pointers.size()); }
    // An empty list gives null, the usual partner of a zero count.
    const char* const* data() const { return pointers.empty() ? nullptr : pointers.data(); }
};

// Each test starts with a fresh fake host and an unset validation switch. The bridge's own state
// is not reset here, so an instance or surface from an earlier test in the same process can still
// be there; tests that need an instance make their own, and the surface count is compared
// relatively.
class GuestVulkanBridge : public ::testing::Test {
protected:
    void SetUp() override {
        fake_vulkan() = {};
        // Set before any guest call, so that host commands are looked up in the fake and not in a
        // real Vulkan driver.
        nx::nvn::set_instance_proc_override(nx::test::fake_get_instance_proc);
        // A null value removes the variable. One inherited from the shell would add a layer and an
        // extension and upset the expected counts.
        SetEnvironmentVariableA("NX_VK_VALIDATION", nullptr);
    }
    void TearDown() override { SetEnvironmentVariableA("NX_VK_VALIDATION", nullptr); }

    // The guest's vkCreateInstance with these extensions and layers; the
    // result, the handle written and the log lines.
    uint32_t create_instance(const Names& extensions, const Names& layers, uint64_t* instance,
                             std::vector<std::string>* lines = nullptr) {
        auto app = nx::nvn::vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
        auto info =
            nx::nvn::vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
        auto chained = nx::nvn::vk_struct<VkApplicationInfo>(
            VK_STRUCTURE_TYPE_APPLICATION_INFO); // any record: never passed
        info.pNext = &chained;
        info.pApplicationInfo = &app;
        info.enabledExtensionCount = extensions.count();
        info.ppEnabledExtensionNames = extensions.data();
        info.enabledLayerCount = layers.count();
        info.ppEnabledLayerNames = layers.data();
        // The capture is always ended below, even when the caller wants no lines, because gtest
        // allows one stderr capture at a time.
        testing::internal::CaptureStderr();
        // 0x1234 stands where the allocator goes. It is not a readable address, so nothing on the
        // way to the host may look inside it.
        const uint64_t result =
            guest.vk("vkCreateInstance", {guest_address(&info), 0x1234, guest_address(instance)});
        const std::string text = testing::internal::GetCapturedStderr();
        if (lines) *lines = lines_of(text);
        return static_cast<uint32_t>(result);
    }
    // The instance most tests start from. gtest's ASSERT macros need a void function, so a failure
    // here is only recorded and the test goes on with whatever handle was left, kUntouched if none
    // was written.
    uint64_t make_instance() {
        uint64_t instance = kUntouched;
        EXPECT_EQ(
            create_instance(Names({"VK_KHR_surface", "VK_NN_vi_surface"}), Names({}), &instance),
            0u);
        return instance;
    }

    GuestVulkan guest;
};

using GuestVulkanLookups = GuestVulkanBridge;

// Runs in a process of its own, before anything makes an instance.
TEST_F(GuestVulkanLookups, BeforeAnyInstanceOnlyTheInterceptSetAnswersAndDeviceCallsFail) {
    // With neither instance nor device there is no host to ask about a plain command, while an
    // intercepted one gets its stub regardless.
    EXPECT_EQ(guest.device_proc("vkCmdDraw", 0), 0u);
    EXPECT_TRUE(is_stub(guest.device_proc("vkQueuePresentKHR", 0)));

    // The bridge has no instance commands yet: an error, nothing written.
    uint32_t count = 7;
    uint64_t device = kUntouched;
    auto info = nx::nvn::vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    EXPECT_EQ(guest.vk("vkEnumeratePhysicalDevices", {0, guest_address(&count), 0}),
              kErrorInitializationFailed);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(guest.vk("vkCreateDevice", {guest_address(nx::test::fake_gpu(0)),
                                          guest_address(&info), 0, guest_address(&device)}),
              kErrorInitializationFailed);
    EXPECT_EQ(device, kUntouched);
    // The refusal came from the bridge itself: the call never reached the host.
    EXPECT_TRUE(fake_vulkan().device_creates.empty());
}

TEST_F(GuestVulkanLookups, TheGuestSurfaceCommandIsOneStubOnEveryHost) {
    const uint64_t first = guest.proc("vkCreateViSurfaceNN");
    EXPECT_TRUE(is_stub(first));
    EXPECT_TRUE(guest.registers_kept_above(1));
    // A repeated lookup must give the same address, not build another stub.
    EXPECT_EQ(guest.proc("vkCreateViSurfaceNN"), first);
    EXPECT_EQ(nx::nvn::find_stub_record(first)->name, "vkCreateViSurfaceNN");
}

TEST_F(GuestVulkanLookups, EveryInterceptedCommandHasItsStubAndTheFirstSetItsHostFunction) {
    // A set drops duplicates, so if two names shared one stub its size would fall short of the
    // command count checked after the loop.
    std::set<uint64_t> stubs;
    for (std::string_view name : nx::vkbridge::intercept_set()) {
        SCOPED_TRACE(name);
        // A string_view need not end in a null character, so the name is copied before it is used
        // as a C string.
        const std::string text(name);
        const uint64_t stub = guest.proc(text.c_str());
        EXPECT_TRUE(is_stub(stub));
        stubs.insert(stub);
        EXPECT_NE(nx::nvn::registered_host_function(text.c_str()), nullptr);
    }
    EXPECT_EQ(stubs.size(), nx::vkbridge::kInterceptedCommandCount);
    // One host function serves both names of each pair.
    using nx::nvn::registered_host_function;
    EXPECT_EQ(registered_host_function("vkGetPhysicalDeviceQueueFamilyProperties2KHR"),
              registered_host_function("vkGetPhysicalDeviceQueueFamilyProperties2"));
    // These two commands belong to different extensions and take different create records. One
    // function can serve both because the guest gets the same placeholder handle from either, as
    // the debug messenger test checks.
    EXPECT_EQ(registered_host_function("vkCreateDebugReportCallbackEXT"),
              registered_host_function("vkCreateDebugUtilsMessengerEXT"));
    EXPECT_EQ(registered_host_function("vkDestroyDebugReportCallbackEXT"),
              registered_host_function("vkDestroyDebugUtilsMessengerEXT"));
}

TEST_F(GuestVulkanLookups, AnUnknownNameIsNullWithOneLine) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(guest.proc("vkFooBarNN"), 0u);
    const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
    // Comparing the whole list also fails on an extra line, so the lookup must log exactly once.
    EXPECT_EQ(lines, std::vector<std::string>{"vkGetInstanceProcAddr(vkFooBarNN) -> null"});
}

TEST_F(GuestVulkanLookups, AHostCommandGetsItsBridgeAndOneTheHostLacksIsNull) {
    // Plain commands are looked up through the instance, so without this vkCmdDraw would have no
    // answer.
    make_instance();
    EXPECT_EQ(nx::nvn::registered_host_function("vkCmdDraw"), &nx::vkbridge::vkCmdDraw);
    const uint64_t draw = guest.proc("vkCmdDraw");
    ASSERT_TRUE(is_stub(draw));
    // The stub leads to the bridge function, which takes the guest's call, and not straight to the
    // host's own vkCmdDraw.
    EXPECT_EQ(nx::nvn::find_stub_record(draw)->host_function, &nx::vkbridge::vkCmdDraw);
    // Bridged, but the fake host does not have it.
    testing::internal::CaptureStderr();
    // Having a bridge is not enough: the guest must see null for a command the host lacks, or it
    // would take the feature as present.
    EXPECT_EQ(guest.proc("vkCmdTraceRaysNV"), 0u);
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()),
              std::vector<std::string>{"vkGetInstanceProcAddr(vkCmdTraceRaysNV) -> null"});
}

TEST_F(GuestVulkanBridge, TheHostGetsItsOwnSurfaceExtensionAndNoGuestLayerOrChain) {
    uint64_t instance = kUntouched;
    std::vector<std::string> lines;
    ASSERT_EQ(create_instance(Names({"VK_KHR_surface", "VK_NN_vi_surface", "VK_EXT_not_here"}),
                              Names({"VK_LAYER_guest_own"}), &instance, &lines),
              0u);
    // The guest holds the host's handle itself, with no wrapper around it.
    EXPECT_EQ(instance, reinterpret_cast<uint64_t>(nx::test::fake_instance()));
    ASSERT_EQ(fake_vulkan().instance_creates.size(), 1u);
    const auto& call = fake_vulkan().instance_creates[0];
    // Three names were asked for: one is kept, two are dropped, and the bridge adds
    // VK_KHR_win32_surface, which gives the 2 extensions in the last log line. The guest's surface
    // extension is logged as dropped although its command still works through the host's one.
    EXPECT_EQ(call.extensions,
              (std::vector<std::string>{"VK_KHR_surface", "VK_KHR_win32_surface"}));
    EXPECT_TRUE(call.layers.empty());
    // create_instance always links a record into pNext, so an empty chain shows that the bridge
    // cut it off.
    EXPECT_TRUE(call.chain.empty());
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "vkCreateInstance: game wants VK_KHR_surface",
                  "vkCreateInstance: game wants VK_NN_vi_surface (not on this host, dropped)",
                  "vkCreateInstance: game wants VK_EXT_not_here (not on this host, dropped)",
                  "vkCreateInstance -> 0 (2 extensions, 0 layers)",
              }));
}

TEST_F(GuestVulkanBridge, TheValidationSwitchAddsTheLayerTheExtensionAndTheMessenger) {
    struct Case {
        const char* value; // null: unset
        bool on;
    };
    // "10" turns the switch on as "1" does, while the word "true" leaves it off, like "0", an
    // empty value and no value.
    for (const Case& c : {Case{"1", true}, Case{"10", true}, Case{"0", false}, Case{"true", false},
                          Case{"", false}, Case{nullptr, false}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // The fake's records pile up over the loop, and each round expects exactly one creation.
        fake_vulkan().instance_creates.clear();
        SetEnvironmentVariableA("NX_VK_VALIDATION", c.value);
        uint64_t instance = kUntouched;
        std::vector<std::string> lines;
        ASSERT_EQ(create_instance(Names({"VK_KHR_surface"}), Names({"VK_LAYER_guest_own"}),
                                  &instance, &lines),
                  0u);
        ASSERT_EQ(fake_vulkan().instance_creates.size(), 1u);
        const auto& call = fake_vulkan().instance_creates[0];
        if (!c.on) {
            EXPECT_TRUE(call.layers.empty());
            // VK_KHR_surface from the guest plus VK_KHR_win32_surface from the bridge.
            EXPECT_EQ(call.extensions.size(), 2u);
            EXPECT_TRUE(call.chain.empty());
            continue;
        }
        // The layer is the bridge's own. The guest asks for VK_LAYER_guest_own in each round, and
        // it is dropped whether the switch is on or off.
        EXPECT_EQ(call.layers, std::vector<std::string>{"VK_LAYER_KHRONOS_validation"});
        EXPECT_EQ(call.extensions,
                  (std::vector<std::string>{"VK_KHR_surface", "VK_KHR_win32_surface",
                                            "VK_EXT_debug_utils"}));
        // Chaining the messenger record to the create info lets the layer report on
        // vkCreateInstance and vkDestroyInstance too, when no separate messenger can exist. The
        // exact comparison also shows that the guest's chained record is not behind it.
        ASSERT_EQ(call.chain, std::vector<VkStructureType>{
                                  VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT});
        // Warning (0x100) and error (0x1000) together; verbose and info messages are left out.
        EXPECT_EQ(call.messenger.messageSeverity, 0x1100u);
        // General (1), validation (2) and performance (4) messages.
        EXPECT_EQ(call.messenger.messageType, 0x7u);
        EXPECT_EQ(call.messenger.pfnUserCallback, &nx::vkbridge::debug_messenger_callback);
        EXPECT_EQ(lines.back(), "vkCreateInstance -> 0 (3 extensions, 1 layers)");
    }
}

TEST_F(GuestVulkanBridge, AFailedCreationReachesTheGuestAndWritesNothing) {
    fake_vulkan().create_instance_result = VK_ERROR_LAYER_NOT_PRESENT;
    uint64_t instance = kUntouched;
    std::vector<std::string> lines;
    EXPECT_EQ(create_instance(Names({}), Names({}), &instance, &lines),
              static_cast<uint32_t>(VK_ERROR_LAYER_NOT_PRESENT));
    EXPECT_EQ(instance, kUntouched);
    // The guest asked for no extensions, yet 2 are counted, because the bridge adds the surface
    // extensions by itself. The log shows the signed result, -6, where the guest sees its unsigned
    // form.
    EXPECT_EQ(lines.back(), "vkCreateInstance -> -6 (2 extensions, 0 layers)");
}

TEST_F(GuestVulkanBridge, InstanceExtensionsFollowTheCountProtocolWithTheGuestSurfaceLast) {
    const uint32_t host = static_cast<uint32_t>(fake_vulkan().instance_extensions.size());
    uint32_t count = 0;
    EXPECT_EQ(guest.vk("vkEnumerateInstanceExtensionProperties", {0, guest_address(&count), 0}),
              0u);
    // One more than the host has, for VK_NN_vi_surface, which the bridge adds to the list.
    EXPECT_EQ(count, host + 1);

    std::vector<VkExtensionProperties> list(host + 1);
    // Room for one entry too few. The host's own extensions fill it, and since the guest surface
    // comes last it is the one left out, so the result is VK_INCOMPLETE and not success.
    count = host;
    EXPECT_EQ(guest.vk("vkEnumerateInstanceExtensionProperties",
                       {0, guest_address(&count), guest_address(list.data())}),
              static_cast<uint32_t>(VK_INCOMPLETE));
    EXPECT_EQ(count, host);
    for (uint32_t i = 0; i < host; ++i)
        EXPECT_EQ(list[i].extensionName, fake_vulkan().instance_extensions[i]);

    // Cleared and one entry longer than needed: the count must come down from host + 2 to host +
    // 1, and the entry at index host must be written by this call.
    list.assign(host + 2, {});
    count = host + 2;
    EXPECT_EQ(guest.vk("vkEnumerateInstanceExtensionProperties",
                       {0, guest_address(&count), guest_address(list.data())}),
              0u);
    EXPECT_EQ(count, host + 1);
    EXPECT_STREQ(list[host].extensionName, "VK_NN_vi_surface");
    EXPECT_EQ(list[host].specVersion, 1u);

    // Starts at 9 so that the zero has to be written. The guest is told of no layers at all.
    count = 9;
    EXPECT_EQ(guest.vk("vkEnumerateInstanceLayerProperties", {guest_address(&count)}), 0u);
    EXPECT_EQ(count, 0u);
}

TEST_F(GuestVulkanBridge, OnePhysicalDeviceIsReportedDiscreteFirst) {
    using nx::test::FakeGpu;
    struct Case {
        std::vector<FakeGpu> gpus;
        size_t chosen;
        const char* line;
    };
    // A discrete GPU wins even in second place, the first of two discrete ones is taken, and a
    // lone CPU device is still accepted.
    const Case cases[] = {
        {{{VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, "integrated"},
          {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "discrete", VK_MAKE_API_VERSION(0, 1, 2, 7)}},
         1,
         "vk: using discrete (api 1.2.7)"},
        {{{VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "discrete A"},
          {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "discrete B"}},
         0,
         "vk: using discrete A (api 1.3.230)"},
        {{{VK_PHYSICAL_DEVICE_TYPE_CPU, "cpu"}}, 0, "vk: using cpu (api 1.3.230)"},
    };
    const uint64_t instance = make_instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The list changes under a living instance, so the choice must be made anew at each
        // enumeration and not kept from the previous case.
        fake_vulkan().gpus = c.gpus;
        uint32_t count = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(guest.vk("vkEnumeratePhysicalDevices", {instance, guest_address(&count), 0}), 0u);
        EXPECT_EQ(count, 1u);
        VkPhysicalDevice devices[2] = {};
        // There is room for two devices, but one is reported: the count drops to 1 and the second
        // slot stays null.
        count = 2;
        EXPECT_EQ(guest.vk("vkEnumeratePhysicalDevices",
                           {instance, guest_address(&count), guest_address(devices)}),
                  0u);
        const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(devices[0], nx::test::fake_gpu(c.chosen));
        EXPECT_EQ(devices[1], nullptr);
        EXPECT_EQ(nx::vkbridge::chosen_physical_device(), nx::test::fake_gpu(c.chosen));
        // The line appears twice because the count call and the fill call each make the choice and
        // log it.
        EXPECT_EQ(lines, (std::vector<std::string>{c.line, c.line}));
    }
}

TEST_F(GuestVulkanBridge, AtMostThreeQueueFamiliesThroughEveryName) {
    const uint64_t instance = make_instance();
    (void)instance;
    // More than the limit, so the bridge must cut 5 down to 3.
    fake_vulkan().queue_families = 5;
    const uint64_t gpu = guest_address(nx::test::fake_gpu(0));

    uint32_t count = 0;
    guest.vk("vkGetPhysicalDeviceQueueFamilyProperties", {gpu, guest_address(&count), 0});
    EXPECT_EQ(count, 3u);
    VkQueueFamilyProperties plain[4] = {};
    count = 4;
    guest.vk("vkGetPhysicalDeviceQueueFamilyProperties",
             {gpu, guest_address(&count), guest_address(plain)});
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(plain[2].queueCount, 3u);
    // The array has a fourth entry and the count offered it, but nothing may be written past the
    // third.
    EXPECT_EQ(plain[3].queueCount, 0u);

    // This pointer is shared by the whole process, so it is saved here and put back at the end.
    // The checks in between are EXPECTs, which do not leave the test early, so the restore is
    // reached even after a failure.
    const PFN_vkGetPhysicalDeviceQueueFamilyProperties2 core =
        ::vkGetPhysicalDeviceQueueFamilyProperties2;
    for (const char* name : {"vkGetPhysicalDeviceQueueFamilyProperties2",
                             "vkGetPhysicalDeviceQueueFamilyProperties2KHR"}) {
        for (bool core_slot : {true, false}) {
            // With the core pointer null, the call has to go through the extension's pointer,
            // whichever name the guest used.
            SCOPED_TRACE(std::string(name) + (core_slot ? " core" : " extension only"));
            // A loader that resolves only the extension's name.
            ::vkGetPhysicalDeviceQueueFamilyProperties2 = core_slot ? core : nullptr;
            count = 0;
            guest.vk(name, {gpu, guest_address(&count), 0});
            EXPECT_EQ(count, 3u);
            VkQueueFamilyProperties2 families[3] = {};
            // Below the limit of 3, the guest's own smaller count holds: two entries are filled
            // and the third stays zero.
            count = 2;
            guest.vk(name, {gpu, guest_address(&count), guest_address(families)});
            EXPECT_EQ(count, 2u);
            EXPECT_EQ(fake_vulkan().families2_array, families); // filled in place
            EXPECT_EQ(families[1].queueFamilyProperties.queueCount, 2u);
            EXPECT_EQ(families[2].queueFamilyProperties.queueCount, 0u);
        }
    }
    ::vkGetPhysicalDeviceQueueFamilyProperties2 = core;
}

TEST_F(GuestVulkanBridge, DeviceExtensionsTheGpuLacksAreDroppedAndNoLayerPasses) {
    make_instance();
    const char* extensions[] = {"VK_KHR_swapchain", "VK_NN_guest_only"};
    const char* layers[] = {"VK_LAYER_guest_own"};
    auto features =
        nx::nvn::vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    auto info = nx::nvn::vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    info.pNext = &features;
    info.enabledExtensionCount = 2;
    info.ppEnabledExtensionNames = extensions;
    info.enabledLayerCount = 1;
    info.ppEnabledLayerNames = layers;
    uint64_t device = kUntouched;
    testing::internal::CaptureStderr();
    EXPECT_EQ(guest.vk("vkCreateDevice", {guest_address(nx::test::fake_gpu(0)),
                                          guest_address(&info), 0x1234, guest_address(&device)}),
              0u);
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()),
              (std::vector<std::string>{"vkCreateDevice: game wants VK_KHR_swapchain",
                                        "vkCreateDevice: game wants VK_NN_guest_only (not on this "
                                        "GPU, dropped)",
                                        "vkCreateDevice -> 0"}));
    // The guest gets the host's device handle as it is.
    EXPECT_EQ(device, 0x1D000u);
    ASSERT_EQ(fake_vulkan().device_creates.size(), 1u);
    const auto& call = fake_vulkan().device_creates[0];
    EXPECT_EQ(call.extensions, std::vector<std::string>{"VK_KHR_swapchain"});
    EXPECT_EQ(call.layer_count, 0u);
    // Unlike the instance's chain, the device's chain is handed on, by the same pointer, so
    // feature records the guest links in reach the host.
    EXPECT_EQ(call.next, &features);
}

TEST_F(GuestVulkanBridge, DebugMessengersArePlaceholdersWithOrWithoutTheExtension) {
    for (const char* name : {"vkCreateDebugUtilsMessengerEXT", "vkCreateDebugReportCallbackEXT"}) {
        SCOPED_TRACE(name);
        uint64_t handle = 0;
        // No instance is made here and the instance argument is 0. The create info at 0x1234
        // cannot be read, so the bridge must answer without looking into it.
        EXPECT_EQ(guest.vk(name, {0, 0x1234, 0, guest_address(&handle)}), 0u);
        EXPECT_EQ(handle, 0xDEB6u);
    }
    for (const char* name :
         {"vkDestroyDebugUtilsMessengerEXT", "vkDestroyDebugReportCallbackEXT"}) {
        const uint64_t before = 0x77;
        // X0 carries the first argument in and a result out. A bridge that stored a result for a
        // void command would overwrite the 0x77 checked next.
        guest.vk(name, {before, 0xDEB6, 0});
        EXPECT_EQ(guest.ctx.x[0], before); // void: X0 as the guest left it
    }
}

TEST_F(GuestVulkanBridge, AfterDestroyTheDeadInstanceIsForgotten) {
    const uint64_t instance = make_instance();
    uint32_t count = 0;
    // Enumerating is what makes the bridge remember a physical device. Without it, the null check
    // after the destroy would prove nothing.
    ASSERT_EQ(guest.vk("vkEnumeratePhysicalDevices", {instance, guest_address(&count), 0}), 0u);
    ASSERT_NE(nx::vkbridge::chosen_physical_device(), nullptr);

    guest.vk("vkDestroyInstance", {instance, 0});
    EXPECT_EQ(fake_vulkan().instances_destroyed,
              std::vector<VkInstance>{nx::test::fake_instance()});
    EXPECT_EQ(nx::vkbridge::chosen_physical_device(), nullptr);

    // Drops the earlier lookups so that only the next one is compared. It must ask with a null
    // instance, since passing the destroyed handle to a real loader would be invalid.
    fake_vulkan().lookup_instances.clear();
    guest.proc("vkCmdDraw");
    EXPECT_EQ(fake_vulkan().lookup_instances, std::vector<VkInstance>{nullptr});
    count = 5;
    // The old handle is refused as it would be before any instance, and the count stays at 5.
    EXPECT_EQ(guest.vk("vkEnumeratePhysicalDevices", {instance, guest_address(&count), 0}),
              kErrorInitializationFailed);
    EXPECT_EQ(count, 5u);
    // Passing a device handle does not help once the instance is gone.
    EXPECT_EQ(guest.device_proc("vkCmdDraw", 0x1D000), 0u);
}

TEST_F(GuestVulkanBridge, SurfacesDrawHandlesOnlyWhenTheHostMadeOne) {
    const uint64_t instance = make_instance();
    nx::vkbridge::GuestViSurfaceCreateInfo info{1000071000, 0, 0, 0x4242};
    uint64_t first = kUntouched, failed = kUntouched, second = kUntouched;
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        guest.vk("vkCreateViSurfaceNN", {instance, guest_address(&info), 0, guest_address(&first)}),
        0u);
    // A failure between two successes: it must neither write a handle nor use up a number, which
    // is why second is checked to be first + 1.
    fake_vulkan().create_surface_result = VK_ERROR_OUT_OF_HOST_MEMORY;
    EXPECT_EQ(guest.vk("vkCreateViSurfaceNN",
                       {instance, guest_address(&info), 0, guest_address(&failed)}),
              static_cast<uint32_t>(VK_ERROR_OUT_OF_HOST_MEMORY));
    fake_vulkan().create_surface_result = VK_SUCCESS;
    EXPECT_EQ(guest.vk("vkCreateViSurfaceNN",
                       {instance, guest_address(&info), 0, guest_address(&second)}),
              0u);
    const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
    EXPECT_EQ(failed, kUntouched);
    // Only a lower bound, because handles may already have been given out earlier in this process.
    EXPECT_GE(first, nx::vkbridge::kFirstGuestHandle);
    EXPECT_EQ(second, first + 1);
    char window[32];
    // The look of %p depends on the C runtime, so the expected text is made with the same format
    // instead of being spelled out.
    std::snprintf(window, sizeof window, "%p", reinterpret_cast<void*>(uintptr_t{0x4242}));
    const std::string line =
        std::string("vkCreateViSurfaceNN -> VK_KHR_win32_surface surface on ") + window;
    EXPECT_EQ(lines, (std::vector<std::string>{line + ": 0", line + ": -1", line + ": 0"}));
    // The guest's window value reached the host in all three attempts, the failed one included.
    EXPECT_EQ(fake_vulkan().surface_windows,
              (std::vector<HWND>(3, reinterpret_cast<HWND>(uintptr_t{0x4242}))));

    // Queries get the host surface; destroying takes the record away.
    const auto& made = fake_vulkan().surfaces_made;
    // The failed attempt leaves no entry, so made[0] belongs to first and made[1] to second. It is
    // an ASSERT because both are indexed below.
    ASSERT_EQ(made.size(), 2u);
    uint32_t count = 0;
    const uint64_t gpu = guest_address(nx::test::fake_gpu(0));
    EXPECT_EQ(
        guest.vk("vkGetPhysicalDeviceSurfaceFormatsKHR", {gpu, second, guest_address(&count), 0}),
        0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(fake_vulkan().surfaces_queried.back(), made[1]);
    EXPECT_EQ(nx::vkbridge::host_surface_or_null(first), reinterpret_cast<uint64_t>(made[0]));

    // Surfaces from earlier tests may still be counted, so only the change is checked.
    const uint64_t live = nx::vkbridge::guest_surface_count();
    guest.vk("vkDestroySurfaceKHR", {instance, first, 0});
    EXPECT_EQ(fake_vulkan().surfaces_destroyed, std::vector<VkSurfaceKHR>{made[0]});
    EXPECT_EQ(nx::vkbridge::guest_surface_count(), live - 1);
    // Now unknown: passed to the host unchanged.
    EXPECT_EQ(nx::vkbridge::host_surface_for(first), first);
    // The two lookups differ for an unknown handle: host_surface_for hands it back,
    // host_surface_or_null gives 0.
    EXPECT_EQ(nx::vkbridge::host_surface_or_null(first), 0u);
    // Takes away the remaining record so that it does not carry over into later tests.
    guest.vk("vkDestroySurfaceKHR", {instance, second, 0});
}

TEST_F(GuestVulkanBridge, AnUnknownSurfaceReachesTheHostUnchanged) {
    const uint64_t instance = make_instance();
    const uint64_t unknown = 0x77770000;
    // Room for one format while the fake host has two, so its VK_INCOMPLETE must come back to the
    // guest together with the one format that fits.
    uint32_t count = 1;
    VkSurfaceFormatKHR format{};
    EXPECT_EQ(guest.vk("vkGetPhysicalDeviceSurfaceFormatsKHR",
                       {guest_address(nx::test::fake_gpu(0)), unknown, guest_address(&count),
                        guest_address(&format)}),
              static_cast<uint32_t>(VK_INCOMPLETE));
    EXPECT_EQ(reinterpret_cast<uint64_t>(fake_vulkan().surfaces_queried.back()), unknown);
    EXPECT_EQ(format.format, VK_FORMAT_B8G8R8A8_UNORM);
    guest.vk("vkDestroySurfaceKHR", {instance, unknown, 0});
    EXPECT_EQ(reinterpret_cast<uint64_t>(fake_vulkan().surfaces_destroyed.back()), unknown);
}

TEST_F(GuestVulkanBridge, AFailedRemakeLeavesNoHostSurfaceAndTheNextCheckTriesAgain) {
    make_instance();
    // A record built by hand, with no window and no host surface yet, so remake_surface has to
    // find the window and make the surface.
    nx::vkbridge::GuestSurface record{nx::test::fake_instance(), nullptr, 1, VK_NULL_HANDLE};
    fake_vulkan().create_surface_result = VK_ERROR_SURFACE_LOST_KHR;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(nx::vkbridge::remake_surface(record));
    // After a failure the record must hold null, not a stale handle; that is how the next call
    // knows it has to try again.
    EXPECT_EQ(record.host_surface, VK_NULL_HANDLE);
    fake_vulkan().create_surface_result = VK_SUCCESS;
    EXPECT_TRUE(nx::vkbridge::remake_surface(record));
    const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(fake_vulkan().surfaces_made.size(), 1u);
    EXPECT_EQ(record.host_surface, fake_vulkan().surfaces_made[0]);
    EXPECT_NE(record.window, nullptr); // the game window
    char window[32];
    // Read only now, because remake_surface puts the window into the record. Both log lines are
    // expected to name this same window.
    std::snprintf(window, sizeof window, "%p", static_cast<void*>(record.window));
    const std::string line =
        std::string("vk: surface re-made on window ") + window + " (generation 1): ";
    // The failed attempt logs VK_ERROR_SURFACE_LOST_KHR as -1000000000, the retry logs 0.
    EXPECT_EQ(lines, (std::vector<std::string>{line + "-1000000000", line + "0"}));
    // A usable surface of the current window is kept as it is.
    EXPECT_TRUE(nx::vkbridge::remake_surface(record));
    // Still one surface: the last call returned true without making another.
    EXPECT_EQ(fake_vulkan().surfaces_made.size(), 1u);
}

} // namespace
