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

// The swapchain side, safe to call from several threads.
uint64_t next_object = 0x300000;

template <typename H> H new_object(FakeVulkan& fake) {
    const uint64_t handle = next_object;
    next_object += 0x10;
    fake.live.insert(handle);
    return reinterpret_cast<H>(static_cast<uintptr_t>(handle));
}

template <typename H> void release(FakeVulkan& fake, H handle) {
    fake.live.erase(reinterpret_cast<uint64_t>(handle));
}

VkResult next_answer(std::deque<VkResult>& answers) {
    if (answers.empty()) return VK_SUCCESS;
    const VkResult r = answers.front();
    answers.pop_front();
    return r;
}

VKAPI_ATTR VkResult VKAPI_CALL surface_capabilities(VkPhysicalDevice, VkSurfaceKHR,
                                                    VkSurfaceCapabilitiesKHR* caps) {
    std::lock_guard hold(fake_lock());
    *caps = fake_vulkan().surface_caps;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL surface_present_modes(VkPhysicalDevice, VkSurfaceKHR,
                                                     uint32_t* count, VkPresentModeKHR* out) {
    std::lock_guard hold(fake_lock());
    return answer(fake_vulkan().present_modes, count, out);
}

VKAPI_ATTR void VKAPI_CALL memory_properties(VkPhysicalDevice,
                                             VkPhysicalDeviceMemoryProperties* out) {
    std::lock_guard hold(fake_lock());
    *out = fake_vulkan().memory;
}

VKAPI_ATTR VkResult VKAPI_CALL create_swapchain(VkDevice, const VkSwapchainCreateInfoKHR* info,
                                                const VkAllocationCallbacks*,
                                                VkSwapchainKHR* swapchain) {
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    SwapchainCreateCall call{*info, {}, VK_NULL_HANDLE};
    if (info->pQueueFamilyIndices)
        call.families.assign(info->pQueueFamilyIndices,
                             info->pQueueFamilyIndices + info->queueFamilyIndexCount);
    const VkResult result = next_answer(fake.create_swapchain);
    if (result == VK_SUCCESS) {
        call.made = *swapchain = new_object<VkSwapchainKHR>(fake);
        const uint32_t n = fake.swapchain_images ? fake.swapchain_images : info->minImageCount;
        std::vector<VkImage>& images = fake.swapchain_images_of[call.made];
        for (uint32_t i = 0; i < n; ++i) {
            images.push_back(new_object<VkImage>(fake));
            fake.live.erase(reinterpret_cast<uint64_t>(images.back())); // the swapchain's own
        }
    }
    fake.swapchain_creates.push_back(call);
    return result;
}

VKAPI_ATTR void VKAPI_CALL destroy_swapchain(VkDevice, VkSwapchainKHR swapchain,
                                             const VkAllocationCallbacks*) {
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    fake.swapchains_destroyed.push_back(swapchain);
    release(fake, swapchain);
}

VKAPI_ATTR VkResult VKAPI_CALL get_swapchain_images(VkDevice, VkSwapchainKHR swapchain,
                                                    uint32_t* count, VkImage* out) {
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    fake.images_asked.push_back(swapchain);
    const auto found = fake.swapchain_images_of.find(swapchain);
    if (found == fake.swapchain_images_of.end()) return VK_ERROR_SURFACE_LOST_KHR;
    return answer(found->second, count, out);
}

VKAPI_ATTR VkResult VKAPI_CALL acquire_next_image(VkDevice, VkSwapchainKHR swapchain,
                                                  uint64_t timeout, VkSemaphore semaphore,
                                                  VkFence fence, uint32_t* index) {
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    fake.acquires.push_back({swapchain, timeout, semaphore, fence});
    const VkResult result = next_answer(fake.acquire_answers);
    if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) {
        const size_t n = fake.swapchain_images_of[swapchain].size();
        *index = n ? fake.acquire_index % n : 0;
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL swapchain_status(VkDevice, VkSwapchainKHR swapchain) {
    std::lock_guard hold(fake_lock());
    fake_vulkan().status_asked.push_back(swapchain);
    return VK_SUBOPTIMAL_KHR;
}

VKAPI_ATTR VkResult VKAPI_CALL device_wait_idle(VkDevice) {
    std::lock_guard hold(fake_lock());
    ++fake_vulkan().device_idles;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL create_image(VkDevice, const VkImageCreateInfo* info,
                                            const VkAllocationCallbacks*, VkImage* image) {
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    fake.images_made.push_back(*info);
    *image = new_object<VkImage>(fake);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_image(VkDevice, VkImage image, const VkAllocationCallbacks*) {
    std::lock_guard hold(fake_lock());
    release(fake_vulkan(), image);
}

VKAPI_ATTR void VKAPI_CALL image_requirements(VkDevice, VkImage, VkMemoryRequirements* needs) {
    std::lock_guard hold(fake_lock());
    *needs = {0x10000, 0x100, fake_vulkan().image_memory_bits};
}

VKAPI_ATTR VkResult VKAPI_CALL allocate_memory(VkDevice, const VkMemoryAllocateInfo* info,
                                               const VkAllocationCallbacks*,
                                               VkDeviceMemory* memory) {
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    fake.memory_types.push_back(info->memoryTypeIndex);
    *memory = new_object<VkDeviceMemory>(fake);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL free_memory(VkDevice, VkDeviceMemory memory,
                                       const VkAllocationCallbacks*) {
    std::lock_guard hold(fake_lock());
    release(fake_vulkan(), memory);
}

VKAPI_ATTR VkResult VKAPI_CALL bind_image_memory(VkDevice, VkImage, VkDeviceMemory, VkDeviceSize) {
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL create_semaphore(VkDevice, const VkSemaphoreCreateInfo*,
                                                const VkAllocationCallbacks*,
                                                VkSemaphore* semaphore) {
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    const VkResult result = next_answer(fake.semaphore_answers);
    if (result == VK_SUCCESS) *semaphore = new_object<VkSemaphore>(fake);
    return result;
}

VKAPI_ATTR void VKAPI_CALL destroy_semaphore(VkDevice, VkSemaphore semaphore,
                                             const VkAllocationCallbacks*) {
    std::lock_guard hold(fake_lock());
    release(fake_vulkan(), semaphore);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_device_proc(VkDevice, const char* name) {
    return std::strcmp(name, "vkCmdDraw") == 0 ? reinterpret_cast<PFN_vkVoidFunction>(&get_families)
                                               : nullptr;
}

template <typename F> PFN_vkVoidFunction as_void(F f) {
    return reinterpret_cast<PFN_vkVoidFunction>(f);
}

} // namespace

VkSurfaceCapabilitiesKHR lavapipe_surface() {
    VkSurfaceCapabilitiesKHR caps{};
    caps.minImageCount = 3;
    caps.maxImageCount = 16;
    caps.currentExtent = {1280, 720};
    caps.minImageExtent = {1, 1};
    caps.maxImageExtent = {16384, 16384};
    caps.maxImageArrayLayers = 1;
    caps.supportedTransforms = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    caps.currentTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    caps.supportedCompositeAlpha =
        VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR | VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
    caps.supportedUsageFlags = 0x9f;
    return caps;
}

VkPhysicalDeviceMemoryProperties two_memory_types() {
    VkPhysicalDeviceMemoryProperties memory{};
    memory.memoryTypeCount = 2;
    memory.memoryTypes[0].propertyFlags =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    memory.memoryTypes[1].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    memory.memoryHeapCount = 1;
    memory.memoryHeaps[0].size = 1ull << 30;
    return memory;
}

std::mutex& fake_lock() {
    static std::mutex lock;
    return lock;
}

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
    {
        std::lock_guard hold(fake_lock());
        fake.lookup_instances.push_back(instance);
    }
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
    if (n == "vkGetPhysicalDeviceSurfaceCapabilitiesKHR") return as_void(&surface_capabilities);
    if (n == "vkGetPhysicalDeviceSurfacePresentModesKHR") return as_void(&surface_present_modes);
    if (n == "vkGetPhysicalDeviceMemoryProperties") return as_void(&memory_properties);
    if (n == "vkCreateSwapchainKHR") return as_void(&create_swapchain);
    if (n == "vkDestroySwapchainKHR") return as_void(&destroy_swapchain);
    if (n == "vkGetSwapchainImagesKHR") return as_void(&get_swapchain_images);
    if (n == "vkAcquireNextImageKHR") return as_void(&acquire_next_image);
    if (n == "vkGetSwapchainStatusKHR") return as_void(&swapchain_status);
    if (n == "vkDeviceWaitIdle") return as_void(&device_wait_idle);
    if (n == "vkCreateImage") return as_void(&create_image);
    if (n == "vkDestroyImage") return as_void(&destroy_image);
    if (n == "vkGetImageMemoryRequirements") return as_void(&image_requirements);
    if (n == "vkAllocateMemory") return as_void(&allocate_memory);
    if (n == "vkFreeMemory") return as_void(&free_memory);
    if (n == "vkBindImageMemory") return as_void(&bind_image_memory);
    if (n == "vkCreateSemaphore") return as_void(&create_semaphore);
    if (n == "vkDestroySemaphore") return as_void(&destroy_semaphore);
    return nullptr;
}

} // namespace nx::test
