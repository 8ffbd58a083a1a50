/*
 * Stands between the renderer and the real Vulkan loader, so that tests can make a command fail or
 * change what the GPU reports. seam_get_instance_proc checks each requested name against the
 * settings in the one shared VulkanSeam and returns a failure stub, a wrapper or the real address.
 * Most wrappers call the real command through the last instance seen and then edit its answer.
 * Settings that choose a stub or wrapper must be in place before the name is resolved; the failure
 * code and the details of a wrapper are read at each call.
 */
#include "vulkan_seam.h"

#include <algorithm>
#include <cstring>

#include "nx/nvn/vulkan/vulkan_platform.h"

namespace nx::test {
namespace {

// Wrappers receive a physical device but no instance, which the loader needs to find the real
// command. seam_get_instance_proc records it here.
VkInstance last_instance = VK_NULL_HANDLE;

// Asks the platform's loader directly, past the override, so a wrapper never gets its own address
// back.
PFN_vkVoidFunction real(VkInstance instance, const char* name) {
    return nx::plat::vulkan_loader_proc()(instance, name);
}

template <typename PFN> PFN real_as(const char* name) {
    return reinterpret_cast<PFN>(real(last_instance, name));
}

// A failure stub for any command returning VkResult.
template <typename PFN> struct Failing;
// Takes the function pointer type apart, so that the stub has exactly the parameters and calling
// convention of the command it replaces. The code is read at call time, so a test may change it
// after the name is resolved. A command with another return type does not compile here, as the
// general template has no body.
template <typename... A> struct Failing<VkResult(VKAPI_PTR*)(A...)> {
    static VKAPI_ATTR VkResult VKAPI_CALL call(A...) { return vulkan_seam().failure; }
};

template <typename PFN> PFN_vkVoidFunction failing() {
    return reinterpret_cast<PFN_vkVoidFunction>(&Failing<PFN>::call);
}

struct FailingEntry {
    const char* name;
    PFN_vkVoidFunction stub;
};

// A command must be listed here for fail_command to reach it, except vkCreateDevice, which
// create_device fails itself; any other name falls through to the later choices.
const FailingEntry kFailing[] = {
    {"vkEnumerateInstanceExtensionProperties",
     failing<PFN_vkEnumerateInstanceExtensionProperties>()},
    {"vkCreateInstance", failing<PFN_vkCreateInstance>()},
    {"vkEnumeratePhysicalDevices", failing<PFN_vkEnumeratePhysicalDevices>()},
    {"vkCreateWin32SurfaceKHR", failing<PFN_vkCreateWin32SurfaceKHR>()},
    {"vkGetPhysicalDeviceSurfaceSupportKHR", failing<PFN_vkGetPhysicalDeviceSurfaceSupportKHR>()},
    {"vkEnumerateDeviceExtensionProperties", failing<PFN_vkEnumerateDeviceExtensionProperties>()},
    {"vkCreateDevice", failing<PFN_vkCreateDevice>()},
    {"vkCreateCommandPool", failing<PFN_vkCreateCommandPool>()},
    {"vkAllocateCommandBuffers", failing<PFN_vkAllocateCommandBuffers>()},
    {"vkCreateFence", failing<PFN_vkCreateFence>()},
    {"vkCreateSemaphore", failing<PFN_vkCreateSemaphore>()},
    {"vkCreateBuffer", failing<PFN_vkCreateBuffer>()},
    {"vkAllocateMemory", failing<PFN_vkAllocateMemory>()},
    {"vkBindBufferMemory", failing<PFN_vkBindBufferMemory>()},
    {"vkMapMemory", failing<PFN_vkMapMemory>()},
    {"vkCreateDescriptorPool", failing<PFN_vkCreateDescriptorPool>()},
};

// Keeps Vulkan's two-call protocol: a null output asks for the count, otherwise up to that many
// records are written. The full real list is read in both cases, since the edits below change its
// length.
VKAPI_ATTR VkResult VKAPI_CALL enumerate_device_extensions(VkPhysicalDevice device,
                                                           const char* layer, uint32_t* count,
                                                           VkExtensionProperties* out) {
    auto next =
        real_as<PFN_vkEnumerateDeviceExtensionProperties>("vkEnumerateDeviceExtensionProperties");
    uint32_t real_count = 0;
    VkResult result = next(device, layer, &real_count, nullptr);
    if (result != VK_SUCCESS) return result;
    std::vector<VkExtensionProperties> all(real_count);
    result = next(device, layer, &real_count, all.data());
    if (result != VK_SUCCESS) return result;
    // The second call may return fewer records than the first announced.
    all.resize(real_count);
    VulkanSeam& seam = vulkan_seam();
    // Depth clip control last, so that a list read one short lacks it.
    std::stable_partition(all.begin(), all.end(), [](const VkExtensionProperties& e) {
        return std::strcmp(e.extensionName, VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME) != 0;
    });
    // Hiding comes before adding, so it cannot remove the added descriptor-buffer record.
    std::erase_if(all, [&](const VkExtensionProperties& e) {
        return seam.hidden_extension == e.extensionName;
    });
    if (seam.fake_descriptor_buffer) {
        VkExtensionProperties added{};
        std::strcpy(added.extensionName, VK_EXT_DESCRIPTOR_BUFFER_EXTENSION_NAME);
        added.specVersion = 1;
        all.push_back(added);
    }
    if (!out) {
        // The first count is one short: the list "grows" before it is read.
        *count = static_cast<uint32_t>(all.size()) - (seam.extensions_grow_once ? 1 : 0);
        return VK_SUCCESS;
    }
    // Cleared at the first read, so only one round falls short. With 100 records the count says
    // 99, the read gives 99 with VK_INCOMPLETE, and a caller that asks again gets 100.
    if (seam.extensions_grow_once) {
        seam.extensions_grow_once = false;
        ++seam.incomplete_answers;
    }
    const uint32_t n = *count < all.size() ? *count : static_cast<uint32_t>(all.size());
    for (uint32_t i = 0; i < n; ++i) out[i] = all[i];
    *count = n;
    return n < all.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

// Starts after the head, which is never itself a result; null if no record has the type.
template <typename T> T* find_in_chain(void* head, VkStructureType type) {
    for (auto* p = static_cast<VkBaseOutStructure*>(head)->pNext; p; p = p->pNext)
        if (p->sType == type) return reinterpret_cast<T*>(p);
    return nullptr;
}

VKAPI_ATTR void VKAPI_CALL features2(VkPhysicalDevice device, VkPhysicalDeviceFeatures2* f) {
    // The real driver does not know the descriptor-buffer record: it is taken
    // out of the chain for the real query and filled here.
    VkBaseOutStructure* before = reinterpret_cast<VkBaseOutStructure*>(f);
    // Stops at the record before the wanted one, because a singly linked chain can only be cut
    // there. A null next pointer at the end means that the caller did not ask for the record.
    while (before->pNext &&
           before->pNext->sType != VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_BUFFER_FEATURES_EXT)
        before = before->pNext;
    VkBaseOutStructure* taken = before->pNext;
    if (taken) before->pNext = taken->pNext;
    real_as<PFN_vkGetPhysicalDeviceFeatures2>("vkGetPhysicalDeviceFeatures2")(device, f);
    // The record still points to its old successor, so this one assignment restores the caller's
    // chain in its former order.
    if (taken) before->pNext = taken;
    // Capture-replay and push descriptors are offered as well, so that create_device can see
    // whether the caller clears them before it creates a device.
    if (auto* db = reinterpret_cast<VkPhysicalDeviceDescriptorBufferFeaturesEXT*>(taken)) {
        db->descriptorBuffer = VK_TRUE;
        db->descriptorBufferCaptureReplay = VK_TRUE;
        db->descriptorBufferPushDescriptors = VK_TRUE;
    }
}

VKAPI_ATTR void VKAPI_CALL properties2(VkPhysicalDevice device, VkPhysicalDeviceProperties2* p) {
    // Only the record the real driver knows reaches it.
    auto* db = find_in_chain<VkPhysicalDeviceDescriptorBufferPropertiesEXT>(
        p, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_BUFFER_PROPERTIES_EXT);
    void* rest = p->pNext;
    if (db && rest == db) p->pNext = db->pNext;
    real_as<PFN_vkGetPhysicalDeviceProperties2>("vkGetPhysicalDeviceProperties2")(device, p);
    // The caller gets its chain back as it was, whether or not a record was taken out.
    p->pNext = rest;
    if (!db) return;
    db->combinedImageSamplerDescriptorSingleArray = VK_TRUE;
    db->maxDescriptorBufferBindings = 8;
    db->maxResourceDescriptorBufferBindings = 8;
    db->maxSamplerDescriptorBufferBindings = 8;
    db->maxResourceDescriptorBufferRange = 0x10000000;
    db->maxSamplerDescriptorBufferRange = 0x10000000;
    db->descriptorBufferOffsetAlignment = 64;
    db->descriptorBufferAddressSpaceSize = 0x10000000;
}

VKAPI_ATTR void VKAPI_CALL memory_properties(VkPhysicalDevice device,
                                             VkPhysicalDeviceMemoryProperties* memory) {
    real_as<PFN_vkGetPhysicalDeviceMemoryProperties>("vkGetPhysicalDeviceMemoryProperties")(device,
                                                                                            memory);
    // No type keeps its host-visible flag, so a search for mappable memory finds nothing, while
    // the count and the heaps stay real.
    for (uint32_t i = 0; i < memory->memoryTypeCount; ++i)
        memory->memoryTypes[i].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
}

// A successful answer with an empty list, which a caller must handle apart from a failing command.
VKAPI_ATTR VkResult VKAPI_CALL no_gpus(VkInstance, uint32_t* count, VkPhysicalDevice*) {
    *count = 0;
    return VK_SUCCESS;
}

// The query succeeds, but no queue family can present to the surface.
VKAPI_ATTR VkResult VKAPI_CALL no_present_support(VkPhysicalDevice, uint32_t, VkSurfaceKHR,
                                                  VkBool32* supported) {
    *supported = VK_FALSE;
    return VK_SUCCESS;
}

bool asks_for(const VkDeviceCreateInfo* info, const std::string& name) {
    for (uint32_t i = 0; i < info->enabledExtensionCount; ++i)
        if (name == info->ppEnabledExtensionNames[i]) return true;
    return false;
}

// Records what the caller asked for, then refuses, fails or really creates the device. On the
// first two paths the output handle is left untouched.
VKAPI_ATTR VkResult VKAPI_CALL create_device(VkPhysicalDevice device,
                                             const VkDeviceCreateInfo* info,
                                             const VkAllocationCallbacks* allocator,
                                             VkDevice* out) {
    VulkanSeam& seam = vulkan_seam();
    DeviceCreateCall call;
    for (auto* p = static_cast<const VkBaseInStructure*>(info->pNext); p; p = p->pNext) {
        call.chain.push_back(p->sType);
        if (p->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_BUFFER_FEATURES_EXT) {
            auto* db = reinterpret_cast<const VkPhysicalDeviceDescriptorBufferFeaturesEXT*>(p);
            // Accumulates with AND, so a single flag left set makes it false for the whole call.
            call.capture_replay_cleared &= !db->descriptorBufferCaptureReplay &&
                                           !db->descriptorBufferImageLayoutIgnored &&
                                           !db->descriptorBufferPushDescriptors;
        }
    }
    for (uint32_t i = 0; i < info->enabledExtensionCount; ++i)
        call.extensions.push_back(info->ppEnabledExtensionNames[i]);
    // Checked before the general failure, so it wins when both are set. Only calls that name the
    // extension are refused; a retry without it goes on to the branches below.
    if (!seam.refuse_extension.empty() && asks_for(info, seam.refuse_extension)) {
        call.result = VK_ERROR_EXTENSION_NOT_PRESENT;
    } else if (seam.fail_command == "vkCreateDevice") {
        call.result = seam.failure;
    } else {
        call.result = real_as<PFN_vkCreateDevice>("vkCreateDevice")(device, info, allocator, out);
    }
    // Added once the result is known, failed attempts included, so a test can follow the sequence
    // of retries.
    seam.device_creates.push_back(call);
    return call.result;
}

// Descriptor-buffer commands must resolve for the candidate check; these
// are never called.
VKAPI_ATTR void VKAPI_CALL never_called() {}

} // namespace

// One object for the whole process, built at first use. Settings stay until a test changes them,
// so they carry over to later tests in the same process.
VulkanSeam& vulkan_seam() {
    static VulkanSeam seam;
    return seam;
}

// The order of the checks is the precedence: a chosen failure beats the wrappers, and the wrappers
// beat the real command.
PFN_vkVoidFunction seam_get_instance_proc(VkInstance instance, const char* name) {
    // Lookups of global commands pass no instance and must not erase the one already known.
    if (instance) last_instance = instance;
    const VulkanSeam& seam = vulkan_seam();
    const std::string wanted = name;
    // vkCreateDevice is left to create_device, which returns the same failure but also records the
    // attempt.
    if (wanted == seam.fail_command && wanted != "vkCreateDevice")
        for (const FailingEntry& entry : kFailing)
            if (wanted == entry.name) return entry.stub;
    if (wanted == "vkCreateDevice") return reinterpret_cast<PFN_vkVoidFunction>(&create_device);
    if (seam.no_gpus && wanted == "vkEnumeratePhysicalDevices")
        return reinterpret_cast<PFN_vkVoidFunction>(&no_gpus);
    if (seam.no_present_support && wanted == "vkGetPhysicalDeviceSurfaceSupportKHR")
        return reinterpret_cast<PFN_vkVoidFunction>(&no_present_support);
    if (seam.device_local_memory_only && wanted == "vkGetPhysicalDeviceMemoryProperties")
        return reinterpret_cast<PFN_vkVoidFunction>(&memory_properties);
    if ((seam.fake_descriptor_buffer || seam.extensions_grow_once ||
         !seam.hidden_extension.empty()) &&
        wanted == "vkEnumerateDeviceExtensionProperties")
        return reinterpret_cast<PFN_vkVoidFunction>(&enumerate_device_extensions);
    if (seam.fake_descriptor_buffer) {
        if (wanted == "vkGetPhysicalDeviceFeatures2")
            return reinterpret_cast<PFN_vkVoidFunction>(&features2);
        if (wanted == "vkGetPhysicalDeviceProperties2")
            return reinterpret_cast<PFN_vkVoidFunction>(&properties2);
        const PFN_vkVoidFunction found = real(instance, name);
        // The real loader is asked first, so a command it knows keeps its true address. Only an
        // unknown name such as vkCmdBindDescriptorBuffersEXT gets the placeholder, which makes the
        // faked extension look complete.
        if (!found && wanted.find("Descriptor") != std::string::npos && wanted.ends_with("EXT"))
            return reinterpret_cast<PFN_vkVoidFunction>(&never_called);
        return found;
    }
    return real(instance, name);
}

} // namespace nx::test
