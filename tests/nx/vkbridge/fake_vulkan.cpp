#include "fake_vulkan.h"

#include <algorithm>
#include <cstring>

namespace nx::test {
namespace {

VkInstance const kInstance = reinterpret_cast<VkInstance>(uintptr_t{0x1A000});
VkDevice const kDevice = reinterpret_cast<VkDevice>(uintptr_t{0x1D000});
uint64_t next_surface = 0x5000;

size_t gpu_index(VkPhysicalDevice device) {
    return (reinterpret_cast<uintptr_t>(device) - 0x16000) / 16;
}

template <typename T> VkResult answer(const std::vector<T>& all, uint32_t* count, T* out) {
    if (!out) {
        *count = static_cast<uint32_t>(all.size());
        return VK_SUCCESS;
    }
    const uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(all.size()));
    std::copy_n(all.begin(), n, out);
    *count = n;
    return n < all.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

std::vector<VkExtensionProperties> properties_of(const std::vector<std::string>& names) {
    std::vector<VkExtensionProperties> all;
    for (const std::string& name : names) {
        VkExtensionProperties p{};
        std::strncpy(p.extensionName, name.c_str(), sizeof p.extensionName - 1);
        p.specVersion = 2;
        all.push_back(p);
    }
    return all;
}

VKAPI_ATTR VkResult VKAPI_CALL enumerate_instance_extensions(const char*, uint32_t* count,
                                                             VkExtensionProperties* out) {
    return answer(properties_of(fake_vulkan().instance_extensions), count, out);
}

VKAPI_ATTR VkResult VKAPI_CALL enumerate_instance_layers(uint32_t* count, VkLayerProperties*) {
    *count = 0;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL create_instance(const VkInstanceCreateInfo* info,
                                               const VkAllocationCallbacks*, VkInstance* instance) {
    InstanceCreateCall call;
    for (uint32_t i = 0; i < info->enabledExtensionCount; ++i)
        call.extensions.push_back(info->ppEnabledExtensionNames[i]);
    for (uint32_t i = 0; i < info->enabledLayerCount; ++i)
        call.layers.push_back(info->ppEnabledLayerNames[i]);
    for (auto* p = static_cast<const VkBaseInStructure*>(info->pNext); p; p = p->pNext) {
        call.chain.push_back(p->sType);
        if (p->sType == VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT)
            call.messenger = *reinterpret_cast<const VkDebugUtilsMessengerCreateInfoEXT*>(p);
    }
    FakeVulkan& fake = fake_vulkan();
    fake.instance_creates.push_back(call);
    if (fake.create_instance_result == VK_SUCCESS) *instance = kInstance;
    return fake.create_instance_result;
}

VKAPI_ATTR void VKAPI_CALL destroy_instance(VkInstance instance, const VkAllocationCallbacks*) {
    fake_vulkan().instances_destroyed.push_back(instance);
}

VKAPI_ATTR VkResult VKAPI_CALL enumerate_physical_devices(VkInstance, uint32_t* count,
                                                          VkPhysicalDevice* out) {
    std::vector<VkPhysicalDevice> all;
    for (size_t i = 0; i < fake_vulkan().gpus.size(); ++i) all.push_back(fake_gpu(i));
    return answer(all, count, out);
}

VKAPI_ATTR void VKAPI_CALL get_properties(VkPhysicalDevice device,
                                          VkPhysicalDeviceProperties* properties) {
    const FakeGpu& gpu = fake_vulkan().gpus.at(gpu_index(device));
    *properties = {};
    properties->deviceType = gpu.type;
    properties->apiVersion = gpu.api;
    std::strncpy(properties->deviceName, gpu.name.c_str(), sizeof properties->deviceName - 1);
}

VKAPI_ATTR VkResult VKAPI_CALL enumerate_device_extensions(VkPhysicalDevice, const char*,
                                                           uint32_t* count,
                                                           VkExtensionProperties* out) {
    return answer(properties_of(fake_vulkan().device_extensions), count, out);
}

VKAPI_ATTR VkResult VKAPI_CALL create_device(VkPhysicalDevice physical,
                                             const VkDeviceCreateInfo* info,
                                             const VkAllocationCallbacks*, VkDevice* device) {
    DeviceCreateCall call{physical, {}, info->enabledLayerCount, info->pNext};
    for (uint32_t i = 0; i < info->enabledExtensionCount; ++i)
        call.extensions.push_back(info->ppEnabledExtensionNames[i]);
    fake_vulkan().device_creates.push_back(call);
    *device = kDevice;
    return VK_SUCCESS;
}

std::vector<VkQueueFamilyProperties> families() {
    std::vector<VkQueueFamilyProperties> all(fake_vulkan().queue_families);
    for (size_t i = 0; i < all.size(); ++i) all[i].queueCount = static_cast<uint32_t>(i + 1);
    return all;
}

VKAPI_ATTR void VKAPI_CALL get_families(VkPhysicalDevice, uint32_t* count,
                                        VkQueueFamilyProperties* out) {
    answer(families(), count, out);
}

VKAPI_ATTR void VKAPI_CALL get_families2(VkPhysicalDevice, uint32_t* count,
                                         VkQueueFamilyProperties2* out) {
    const std::vector<VkQueueFamilyProperties> all = families();
    if (!out) {
        *count = static_cast<uint32_t>(all.size());
        return;
    }
    fake_vulkan().families2_array = out;
    const uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(all.size()));
    for (uint32_t i = 0; i < n; ++i) out[i].queueFamilyProperties = all[i];
    *count = n;
}

VKAPI_ATTR VkResult VKAPI_CALL create_surface(VkInstance, const VkWin32SurfaceCreateInfoKHR* info,
                                              const VkAllocationCallbacks*, VkSurfaceKHR* surface) {
    FakeVulkan& fake = fake_vulkan();
    fake.surface_windows.push_back(info->hwnd);
    if (fake.create_surface_result != VK_SUCCESS) return fake.create_surface_result;
    *surface = reinterpret_cast<VkSurfaceKHR>(next_surface++);
    fake.surfaces_made.push_back(*surface);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_surface(VkInstance, VkSurfaceKHR surface,
                                           const VkAllocationCallbacks*) {
    fake_vulkan().surfaces_destroyed.push_back(surface);
}

VKAPI_ATTR VkResult VKAPI_CALL surface_formats(VkPhysicalDevice, VkSurfaceKHR surface,
                                               uint32_t* count, VkSurfaceFormatKHR* out) {
    fake_vulkan().surfaces_queried.push_back(surface);
    return answer(fake_vulkan().surface_formats, count, out);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_device_proc(VkDevice, const char* name) {
    return std::strcmp(name, "vkCmdDraw") == 0 ? reinterpret_cast<PFN_vkVoidFunction>(&get_families)
                                               : nullptr;
}

template <typename F> PFN_vkVoidFunction as_void(F f) {
    return reinterpret_cast<PFN_vkVoidFunction>(f);
}

} // namespace

FakeVulkan& fake_vulkan() {
    static FakeVulkan fake;
    return fake;
}

VkInstance fake_instance() {
    return kInstance;
}

VkPhysicalDevice fake_gpu(size_t index) {
    return reinterpret_cast<VkPhysicalDevice>(uintptr_t{0x16000} + 16 * index);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_get_instance_proc(VkInstance instance,
                                                                const char* name) {
    FakeVulkan& fake = fake_vulkan();
    fake.lookup_instances.push_back(instance);
    const std::string n = name;
    // The loader's global commands answer without an instance.
    if (n == "vkEnumerateInstanceExtensionProperties")
        return as_void(&enumerate_instance_extensions);
    if (n == "vkEnumerateInstanceLayerProperties") return as_void(&enumerate_instance_layers);
    if (n == "vkCreateInstance") return as_void(&create_instance);
    if (!instance) return nullptr;
    if (n == "vkDestroyInstance") return as_void(&destroy_instance);
    if (n == "vkEnumeratePhysicalDevices") return as_void(&enumerate_physical_devices);
    if (n == "vkGetPhysicalDeviceProperties") return as_void(&get_properties);
    if (n == "vkEnumerateDeviceExtensionProperties") return as_void(&enumerate_device_extensions);
    if (n == "vkCreateDevice") return as_void(&create_device);
    if (n == "vkGetDeviceProcAddr") return as_void(&get_device_proc);
    if (n == "vkGetPhysicalDeviceQueueFamilyProperties") return as_void(&get_families);
    if (n == "vkGetPhysicalDeviceQueueFamilyProperties2")
        return fake.core_families2 ? as_void(&get_families2) : nullptr;
    if (n == "vkGetPhysicalDeviceQueueFamilyProperties2KHR") return as_void(&get_families2);
    if (n == "vkCreateWin32SurfaceKHR") return as_void(&create_surface);
    if (n == "vkDestroySurfaceKHR") return as_void(&destroy_surface);
    if (n == "vkGetPhysicalDeviceSurfaceFormatsKHR") return as_void(&surface_formats);
    if (n == "vkCmdDraw") return as_void(&get_families);
    return nullptr;
}

} // namespace nx::test
