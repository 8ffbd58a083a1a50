// GPU choice, the memory-type text and memory-type choice, over fake devices
// and fake memory properties (no Vulkan driver involved).
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_choice.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"

namespace {

using nx::nvn::GpuCandidate;

// The integrated GPU comes first and the discrete one second, so preferring the discrete type
// gives index 1 and cannot be mistaken for taking the first entry.
const std::vector<GpuCandidate> kAsterBorealis = {
    {"Aster", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU},
    {"Borealis", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU},
};

// Core and extension commands that can exist on Windows, without the ones the
// context resolves itself, other window systems or provisional extensions.
TEST(FunctionTable, HoldsTheCommandsTheRuleNames) {
    for (const char* name :
         {"vkCreateBuffer", "vkCmdBeginRendering", "vkCreateWin32SurfaceKHR",
          "vkGetMemoryWin32HandleKHR", "vkGetPhysicalDeviceFeatures2KHR", "vkGetDescriptorEXT",
          "vkCmdSetDepthBias", "vkWaitSemaphores", "vkEnumerateInstanceVersion"})
        EXPECT_NE(nx::nvn::find_vulkan_slot(name), nullptr) << name;
    // These must have no slot. A null result is the lookup's answer for a name outside the table,
    // so adding one of them to the table fails here.
    for (const char* name :
         {"vkCreateInstance", "vkDestroyInstance", "vkGetInstanceProcAddr", "vkGetDeviceProcAddr",
          "vkCreateDevice", "vkEnumeratePhysicalDevices", "vkEnumerateInstanceLayerProperties",
          "vkCreateDebugUtilsMessengerEXT", "vkDestroyDebugReportCallbackEXT",
          "vkCreateXlibSurfaceKHR", "vkCreateWaylandSurfaceKHR", "vkCreateAndroidSurfaceKHR",
          "vkCreateMetalSurfaceEXT", "vkCmdEncodeVideoKHR"})
        EXPECT_EQ(nx::nvn::find_vulkan_slot(name), nullptr) << name;
    // Inserting into the set reports false for a name already in it, which catches an entry listed
    // twice.
    std::set<std::string> names;
    for (const nx::nvn::VulkanFunctionEntry& entry : nx::nvn::kVulkanFunctionTable)
        EXPECT_TRUE(names.insert(entry.name).second) << "twice: " << entry.name;
}

// Needs a process in which no context is alive: the idle wait then reports false instead of
// calling into a missing device.
TEST(VulkanContext, NoDeviceNoIdleWait) {
    EXPECT_FALSE(nx::nvn::wait_device_idle());
    EXPECT_EQ(nx::nvn::vk_device(), VK_NULL_HANDLE);
}

// A value is tried as a type word, as an index or as part of a name, without regard to case. "01"
// reads as index 1 and "real" is found inside "Borealis".
TEST(GpuSwitch, ChoosesByTypeWordIndexOrNamePart) {
    struct Case {
        const char* value;
        std::optional<size_t> expected;
    };
    // A number must be whole and in range: "1x" does not pass as 1, and "2" is already one past
    // the last of the two GPUs. "discrete1" is neither the type word nor part of a name.
    const Case cases[] = {
        {"discrete", 1},
        {"DISCRETE", 1},
        {"integrated", 0},
        {"1", 1},
        {"0", 0},
        {"01", 1},
        {"BOREALIS", 1},
        {"aster", 0},
        {"real", 1},
        {"7", std::nullopt},
        {"12x", std::nullopt},
        {"1x", std::nullopt},
        {"2", std::nullopt},
        {"100", std::nullopt},
        {"discrete1", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nx::nvn::match_gpu_switch(c.value, kAsterBorealis), c.expected) << c.value;
}

// A type word that finds no GPU of its type gives no match, and it does not go on to the names:
// "discrete card" is a CPU device here and stays unmatched.
TEST(GpuSwitch, ATypeWordWithoutSuchAGpuMatchesNothing) {
    const std::vector<GpuCandidate> integrated_only = {
        {"Aster", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU}};
    EXPECT_EQ(nx::nvn::match_gpu_switch("discrete", integrated_only), std::nullopt);
    // "discrete" is a type word, never a name part.
    const std::vector<GpuCandidate> named = {{"discrete card", VK_PHYSICAL_DEVICE_TYPE_CPU}};
    EXPECT_EQ(nx::nvn::match_gpu_switch("discrete", named), std::nullopt);
}

// The type outranks the position: index 1 wins in the first two lists although another GPU stands
// before it. CPU and virtual devices have no rank of their own, so the last list falls back to
// index 0.
TEST(GpuSwitch, DefaultPrefersDiscreteThenIntegratedThenTheFirst) {
    EXPECT_EQ(nx::nvn::default_gpu_index(kAsterBorealis), 1u);
    EXPECT_EQ(nx::nvn::default_gpu_index({{"a", VK_PHYSICAL_DEVICE_TYPE_CPU},
                                          {"b", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU}}),
              1u);
    EXPECT_EQ(nx::nvn::default_gpu_index(
                  {{"a", VK_PHYSICAL_DEVICE_TYPE_CPU}, {"b", VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU}}),
              0u);
}

// The words stand in the order of the Vulkan enum values 0 to 4, so the loop index serves as the
// device type. A value outside them, such as 9, must give "?" and not read past the known words.
TEST(GpuSwitch, TypeWords) {
    const char* words[] = {"other", "integrated", "discrete", "virtual", "CPU"};
    for (int i = 0; i < 5; ++i)
        EXPECT_STREQ(nx::nvn::gpu_type_word(static_cast<VkPhysicalDeviceType>(i)), words[i]);
    EXPECT_STREQ(nx::nvn::gpu_type_word(static_cast<VkPhysicalDeviceType>(9)), "?");
}

// Two fake GPUs behind the properties slot.
VkPhysicalDevice fake_gpu(uintptr_t i) {
    // The handle is just a number that gets compared and is not dereferenced. Callers count from
    // 1, because 0 would equal VK_NULL_HANDLE.
    return reinterpret_cast<VkPhysicalDevice>(i);
}

// Handle 1 is Aster and any other handle is Borealis, so a test with a third GPU would need a new
// branch here.
VKAPI_ATTR void VKAPI_CALL fake_properties(VkPhysicalDevice device,
                                           VkPhysicalDeviceProperties* properties) {
    *properties = {};
    const bool aster = device == fake_gpu(1);
    std::snprintf(properties->deviceName, sizeof properties->deviceName, "%s",
                  aster ? "Aster" : "Borealis");
    properties->deviceType =
        aster ? VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU : VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    // The log shows only major and minor, so patch 250 must not appear: the expected text is
    // "Vulkan 1.3".
    properties->apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 250);
    // Two widths of driver version: 0x1234 has to be padded to "00001234", while 0xABCDEF01 fills
    // all eight digits in lower case.
    properties->driverVersion = aster ? 0x1234u : 0xABCDEF01u;
}

// Runs the choice over both fake GPUs, hands the result back through the pointer and returns what
// was logged. The properties slot is global, so it is set just for the call and cleared
// afterwards, or later tests would see the fake.
std::string choose(const std::optional<std::string>& value, VkPhysicalDevice* chosen) {
    vkGetPhysicalDeviceProperties = fake_properties;
    // GoogleTest allows one stderr capture at a time, so this one has to end before a caller
    // starts another.
    testing::internal::CaptureStderr();
    *chosen = nx::nvn::choose_physical_device({fake_gpu(1), fake_gpu(2)}, value);
    const std::string text = testing::internal::GetCapturedStderr();
    vkGetPhysicalDeviceProperties = nullptr;
    return text;
}

// Without a switch the discrete GPU is taken, which is index 1 in the log and handle 2 here. The
// first comparison covers the whole text, so an extra line or a changed order fails too.
TEST(GpuChoice, LogsEveryGpuAndTheChoice) {
    VkPhysicalDevice chosen = VK_NULL_HANDLE;
    EXPECT_EQ(choose(std::nullopt, &chosen),
              "nvn/vk: GPU 0: Aster (integrated, Vulkan 1.3, driver 00001234)\n"
              "nvn/vk: GPU 1: Borealis (discrete, Vulkan 1.3, driver abcdef01)\n"
              "nvn/vk: using GPU 1, Borealis (NX_GPU=discrete|integrated|<index>|<name part>)\n");
    EXPECT_EQ(chosen, fake_gpu(2));
    const std::string integrated = choose("integrated", &chosen);
    EXPECT_EQ(chosen, fake_gpu(1));
    EXPECT_NE(integrated.find("using GPU 0, Aster"), std::string::npos) << integrated;
}

// Three ways to miss: a malformed number, an index past the end and an unknown name. Each must log
// the value as given and still end with the discrete GPU, handle 2.
TEST(GpuChoice, ASwitchThatMatchesNothingKeepsTheDefault) {
    for (const char* value : {"12x", "7", "Nowhere"}) {
        VkPhysicalDevice chosen = VK_NULL_HANDLE;
        const std::string text = choose(value, &chosen);
        EXPECT_EQ(chosen, fake_gpu(2)) << value;
        EXPECT_NE(text.find("nvn/vk: NX_GPU=" + std::string(value) +
                            " matches no GPU: using the default\n"),
                  std::string::npos)
            << text;
    }
}

// An empty list has no first entry to fall back on, so the answer is the null handle.
TEST(GpuChoice, NoDeviceIsNoChoice) {
    EXPECT_EQ(nx::nvn::choose_physical_device({}, std::nullopt), VK_NULL_HANDLE);
}

// Each pair is the property flags and the heap index. The place in the list becomes the memory
// type index, which is also its bit in an allowed-types mask. Vulkan's array holds 32 types, so
// the list must not be longer.
VkPhysicalDeviceMemoryProperties
memory(std::vector<std::pair<VkMemoryPropertyFlags, uint32_t>> types) {
    VkPhysicalDeviceMemoryProperties properties{};
    properties.memoryTypeCount = static_cast<uint32_t>(types.size());
    for (size_t i = 0; i < types.size(); ++i)
        properties.memoryTypes[i] = {types[i].first, types[i].second};
    properties.memoryHeapCount = 2;
    return properties;
}

constexpr VkMemoryPropertyFlags D = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags V = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags C = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags H = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
constexpr VkMemoryPropertyFlags L = VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;

// A type prints as index, letters and heap, with a space before each. The cached flag prints as
// "$", and a type without flags keeps its slash: " 3:/h1".
TEST(MemoryTypes, TextShowsEveryTypeWithItsLettersAndHeap) {
    EXPECT_EQ(nx::nvn::memory_types_text(memory({{D | V | C | H, 0}})), " 0:DVC$/h0");
    EXPECT_EQ(nx::nvn::memory_types_text(memory({{D, 0}, {V | C, 1}, {D | L, 0}, {0, 1}})),
              " 0:D/h0 1:VC/h1 2:DL/h0 3:/h1");
}

// Bit i of the mask allows type i. With 0b111 the first type having both V and C is 1; with 0b101
// type 1 is barred, and type 2 fits because extra flags do no harm.
TEST(MemoryTypes, FirstTypeAllowedWithAllFlagsOrExplicitlyNone) {
    const auto props = memory({{D, 0}, {V | C, 1}, {V | C | H, 1}});
    EXPECT_EQ(nx::nvn::find_memory_type(props, 0b111, V | C), 1u);
    EXPECT_EQ(nx::nvn::find_memory_type(props, 0b101, V | C), 2u);
    EXPECT_EQ(nx::nvn::find_memory_type(props, 0b111, 0), 0u);
    // Type 0 does not fit: no silent fallback to it.
    EXPECT_EQ(nx::nvn::find_memory_type(props, 0b001, V), nx::nvn::kNoMemoryType);
    // An empty mask allows no type, even when no flags are asked for.
    EXPECT_EQ(nx::nvn::find_memory_type(props, 0, 0), nx::nvn::kNoMemoryType);
}

// The last argument says whether cached memory is wanted. With all types allowed it moves the
// answer from 1 to 2, and only that pick logs a line.
TEST(UploadMemory, CachedTypeFirstUnlessSwitchedOff) {
    const auto props = memory({{D, 0}, {V | C, 1}, {V | C | H, 1}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(nx::nvn::upload_ring_memory_type(props, 0b111, true), 2u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "nvn/vk: upload ring in host-cached memory (type 2)\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(nx::nvn::upload_ring_memory_type(props, 0b111, false), 1u);
    // Cached wanted but not allowed by the buffer: plain coherent, no line.
    EXPECT_EQ(nx::nvn::upload_ring_memory_type(props, 0b011, true), 1u);
    // Only the device-local type is allowed here, so neither the cached nor the plain request
    // fits. The caller learns this from the return value alone, since nothing is logged.
    EXPECT_EQ(nx::nvn::upload_ring_memory_type(props, 0b001, true), nx::nvn::kNoMemoryType);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
