// The portability-subset record lives among the provisional declarations;
// only it is taken from there.
#ifndef VK_ENABLE_BETA_EXTENSIONS
#define VK_ENABLE_BETA_EXTENSIONS
#endif
#include "nx/nvn/vulkan/vulkan_headers.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/depth_stencil_calls.h"
#include "nx/nvn/vulkan/queue_lock.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nx/core/console.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context_testing.h"
#include "nx/nvn/vulkan/descriptors.h"
#include "nx/nvn/vulkan/device_choice.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/msaa.h"
#include "nx/nvn/vulkan/switches.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/nvn/vulkan/vulkan_platform.h"
#include "nx/plat/window.h"

namespace nx::nvn {
namespace {

// The game window, started on first use.
WindowHandleSource window_source = nx::plat::window_start;
// Empty until set_submit_mode_hooks is called. Each use tests its pointer first: without hooks
// submits are synchronous, no timeline is wanted and the upload figures read 0.
SubmitModeHooks mode_hooks;
// Has to stay below mode_hooks, which it takes as an argument while the file's statics are
// initialised in order.
const bool hooks_counted = nx::census::members(
    "nx/nvn/vulkan", "set_submit_mode_hooks", "SubmitModeHooks", mode_hooks,
    {"asynchronous", "timeline_sync_wanted", "setup_frame_slots", "create_timeline_sync",
     "drain_submits", "upload_bytes", "upload_capacity"});
// Takes the place of the platform's loader entry while it is not null.
PFN_vkGetInstanceProcAddr proc_override = nullptr;

// Enumerations retry while the driver says the list grew in between.
template <typename T, typename Call>
bool enumerate(const char* command, std::vector<T>& out, Call call) {
    // Each pass asks for the count with a null array, then fills an array of that size.
    // VK_INCOMPLETE is positive, so vk_check lets it through and only the comparison at the end of
    // the pass tells it from success. If the count was 3 and the list has since grown to 4, the
    // second call gives VK_INCOMPLETE and the next pass starts over with 4. Eight such passes in a
    // row count as failure, though `out` then still holds the last partial list.
    for (int attempt = 0; attempt < 8; ++attempt) {
        uint32_t count = 0;
        if (!vk_check(call(&count, static_cast<T*>(nullptr)), command)) return false;
        out.assign(count, T{});
        const VkResult result = call(&count, out.data());
        if (!vk_check(result, command)) return false;
        // The second call may write fewer entries than it had room for and lowers the count, so
        // the zeroed tail is dropped.
        out.resize(count);
        if (result != VK_INCOMPLETE) return true;
    }
    render_log("nvn/vk: %s failed (%d)", command, static_cast<int>(VK_INCOMPLETE));
    return false;
}

// The feature chain, kept as a list so that records can be cut out and the
// chain linked again before each use.
void link(std::vector<VkBaseOutStructure*>& chain) {
    // Rewrites each pNext, the last one to null, so a record that was cut since the last call can
    // no longer be reached through an old pointer.
    for (size_t i = 0; i < chain.size(); ++i)
        chain[i]->pNext = i + 1 < chain.size() ? chain[i + 1] : nullptr;
}

// Finds the record by address and does nothing when it is absent. Only the list changes here: the
// neighbour's pNext still points at the cut record until link() runs again.
void cut(std::vector<VkBaseOutStructure*>& chain, const void* record) {
    for (size_t i = 0; i < chain.size(); ++i)
        if (chain[i] == record) {
            chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

// Works because chainable Vulkan records begin with sType and pNext, the layout of
// VkBaseOutStructure.
template <typename T> VkBaseOutStructure* base(T& record) {
    return reinterpret_cast<VkBaseOutStructure*>(&record);
}

bool in_chain(const std::vector<VkBaseOutStructure*>& chain, const void* record) {
    for (const VkBaseOutStructure* entry : chain)
        if (entry == record) return true;
    return false;
}

// Compares the text, not the pointer, and removes the first match only, which is enough because a
// name is added once.
void drop_extension(std::vector<const char*>& list, const char* name) {
    for (size_t i = 0; i < list.size(); ++i)
        if (std::strcmp(list[i], name) == 0) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

// Reads records the driver must already have filled. Beyond the feature bits it wants at least one
// binding of each kind, a nonzero offset alignment, and 256 MiB (0x10000000) for both ranges and
// for the address space: a device with 128 MiB for samplers is turned down even if all else fits.
bool descriptor_buffer_usable(const VkPhysicalDeviceDescriptorBufferFeaturesEXT& features,
                              const VkPhysicalDeviceBufferDeviceAddressFeatures& address,
                              const VkPhysicalDeviceVulkan13Features& v13,
                              const VkPhysicalDeviceDescriptorBufferPropertiesEXT& p) {
    constexpr VkDeviceSize k256MiB = 0x10000000;
    return features.descriptorBuffer && p.combinedImageSamplerDescriptorSingleArray &&
           p.maxDescriptorBufferBindings && p.maxResourceDescriptorBufferBindings &&
           p.maxSamplerDescriptorBufferBindings && address.bufferDeviceAddress &&
           v13.synchronization2 && p.maxResourceDescriptorBufferRange >= k256MiB &&
           p.maxSamplerDescriptorBufferRange >= k256MiB && p.descriptorBufferOffsetAlignment &&
           p.descriptorBufferAddressSpaceSize >= k256MiB;
}

// Steps after the instance exists; any false fails the creation.
bool create_with_instance(VulkanContext& c) {
    // A failing step returns at once and leaves the handles made so far in `c`.
    // create_vulkan_device then keeps `attempted` set, so these steps are not run again over a
    // half-filled context.
    std::vector<VkPhysicalDevice> devices;
    if (!enumerate("vkEnumeratePhysicalDevices", devices, [&](uint32_t* n, VkPhysicalDevice* d) {
            return c.enumerate_physical_devices(c.instance, n, d);
        }))
        return false;
    c.physical_device = choose_physical_device(devices);
    if (!c.physical_device) {
        render_log("nvn/vk: no GPU");
        return false;
    }
    vkGetPhysicalDeviceProperties(c.physical_device, &c.properties);
    vkGetPhysicalDeviceMemoryProperties(c.physical_device, &c.memory_properties);

    // The surface has to exist before the queue search, because present support is asked for a
    // family and a surface together. With a null window source c.surface stays null and presenting
    // is not tested.
    if (window_source && !create_window_surface()) return false;

    uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(c.physical_device, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(c.physical_device, &family_count, families.data());
    families.resize(family_count);
    // UINT32_MAX stands for no family yet, and the loop ends as soon as one is taken. If family 0
    // has no graphics, family 1 draws but cannot present and family 2 does both, the result is 2.
    for (uint32_t i = 0; i < family_count && c.queue_family == UINT32_MAX; ++i) {
        if (!(families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)) continue;
        // Starts true so that, without a surface, the first graphics family is accepted.
        VkBool32 presents = VK_TRUE;
        if (c.surface && !vk_check(vkGetPhysicalDeviceSurfaceSupportKHR(c.physical_device, i,
                                                                        c.surface, &presents),
                                   "vkGetPhysicalDeviceSurfaceSupportKHR"))
            return false;
        if (presents) c.queue_family = i;
    }
    if (c.queue_family == UINT32_MAX) {
        render_log("nvn/vk: no graphics + present queue");
        return false;
    }

    std::vector<VkExtensionProperties> offered;
    if (!enumerate("vkEnumerateDeviceExtensionProperties", offered,
                   [&](uint32_t* n, VkExtensionProperties* e) {
                       return vkEnumerateDeviceExtensionProperties(c.physical_device, nullptr, n,
                                                                   e);
                   }))
        return false;
    std::vector<const char*> extensions{VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    // Samplers clamp with mirroring (MIRROR_CLAMP_TO_EDGE); that address mode
    // is valid only with the extension enabled.
    c.mirror_clamp_to_edge =
        has_extension(offered, VK_KHR_SAMPLER_MIRROR_CLAMP_TO_EDGE_EXTENSION_NAME);
    if (c.mirror_clamp_to_edge)
        extensions.push_back(VK_KHR_SAMPLER_MIRROR_CLAMP_TO_EDGE_EXTENSION_NAME);

    auto features =
        vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    auto v11 = vk_struct<VkPhysicalDeviceVulkan11Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES);
    auto v13 = vk_struct<VkPhysicalDeviceVulkan13Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    auto timeline = vk_struct<VkPhysicalDeviceTimelineSemaphoreFeatures>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES);
    auto interlock = vk_struct<VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT);
    auto uint8_index = vk_struct<VkPhysicalDeviceIndexTypeUint8FeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_INDEX_TYPE_UINT8_FEATURES_EXT);
    auto clip_control = vk_struct<VkPhysicalDeviceDepthClipControlFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT);
    auto portability = vk_struct<VkPhysicalDevicePortabilitySubsetFeaturesKHR>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PORTABILITY_SUBSET_FEATURES_KHR);
    auto descriptor_buffer = vk_struct<VkPhysicalDeviceDescriptorBufferFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_BUFFER_FEATURES_EXT);
    auto device_address = vk_struct<VkPhysicalDeviceBufferDeviceAddressFeatures>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES);

    // `features` must stay first: it is the head handed to both the feature query and
    // vkCreateDevice, and link() hangs the other records from it. The records are locals, so the
    // chain is good only inside this function.
    std::vector<VkBaseOutStructure*> chain{base(features), base(v11), base(v13)};
    const uint32_t api = c.properties.apiVersion;
    // Kept apart from what the device can do, so that the log can later say when a wanted timeline
    // could not be had.
    const bool timeline_wanted =
        mode_hooks.timeline_sync_wanted && mode_hooks.timeline_sync_wanted();
    // Without Vulkan 1.2 or a resolved vkWaitSemaphores the record stays out of the chain, and
    // c.timeline_semaphore ends up false.
    if (timeline_wanted && api >= VK_API_VERSION_1_2 && vkWaitSemaphores)
        chain.push_back(base(timeline));
    // Needed for the log, where a depth clip control of 0 can mean either an extension that is not
    // listed or a feature reported as off.
    const bool lists_clip_control =
        has_extension(offered, VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME);
    const bool lists_portability = has_extension(offered, VK_KHR_PORTABILITY_SUBSET_EXTENSION_NAME);
    struct Optional {
        const char* extension;
        VkBaseOutStructure* record;
    };
    const Optional optionals[] = {
        Optional{VK_EXT_FRAGMENT_SHADER_INTERLOCK_EXTENSION_NAME, base(interlock)},
        Optional{VK_EXT_INDEX_TYPE_UINT8_EXTENSION_NAME, base(uint8_index)},
        Optional{VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME, base(clip_control)},
        Optional{VK_KHR_PORTABILITY_SUBSET_EXTENSION_NAME, base(portability)},
    };
    // Record and extension are added together, since a feature record may be chained at device
    // creation only if its extension is enabled. The portability subset is a special case: Vulkan
    // requires it to be enabled whenever the device lists it.
    for (const Optional& optional : optionals) {
        if (!has_extension(offered, optional.extension)) continue;
        chain.push_back(optional.record);
        extensions.push_back(optional.extension);
    }
    // A candidate is only queried at this point. Its records join the chain so that the driver
    // fills them, but the extension is not requested until the limits have been checked too.
    const bool descriptor_buffer_candidate =
        descriptor_buffer_requested() && vkGetPhysicalDeviceProperties2 && vkGetDescriptorEXT &&
        vkGetDescriptorSetLayoutBindingOffsetEXT && vkGetDescriptorSetLayoutSizeEXT &&
        vkCmdBindDescriptorBuffersEXT && vkCmdSetDescriptorBufferOffsetsEXT &&
        vkGetBufferDeviceAddress && api >= VK_API_VERSION_1_3 &&
        has_extension(offered, VK_EXT_DESCRIPTOR_BUFFER_EXTENSION_NAME);
    if (descriptor_buffer_candidate) {
        chain.push_back(base(descriptor_buffer));
        chain.push_back(base(device_address));
    }
    // The query overwrites the chained records with what the device supports, and the same records
    // go to vkCreateDevice afterwards. Whatever is supported is therefore also enabled, apart from
    // the bits cleared by hand and the records cut below.
    link(chain);
    vkGetPhysicalDeviceFeatures2(c.physical_device, &features);

    if (descriptor_buffer_candidate) {
        c.descriptor_buffer_properties = vk_struct<VkPhysicalDeviceDescriptorBufferPropertiesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_BUFFER_PROPERTIES_EXT);
        auto properties =
            vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
        // The properties record lives in the context while its head is a local, so the link is
        // made for this one query and the record is left with a null pNext.
        properties.pNext = &c.descriptor_buffer_properties;
        vkGetPhysicalDeviceProperties2(c.physical_device, &properties);
        c.descriptor_buffer_properties.pNext = nullptr;
        if (descriptor_buffer_usable(descriptor_buffer, device_address, v13,
                                     c.descriptor_buffer_properties)) {
            c.descriptor_buffers = true;
            // A bit left set in the chain is a request to enable it. These sub-features are
            // switched off, while descriptorBuffer and bufferDeviceAddress stay on.
            descriptor_buffer.descriptorBufferCaptureReplay = VK_FALSE;
            descriptor_buffer.descriptorBufferImageLayoutIgnored = VK_FALSE;
            descriptor_buffer.descriptorBufferPushDescriptors = VK_FALSE;
            device_address.bufferDeviceAddressCaptureReplay = VK_FALSE;
            device_address.bufferDeviceAddressMultiDevice = VK_FALSE;
            extensions.push_back(VK_EXT_DESCRIPTOR_BUFFER_EXTENSION_NAME);
        } else {
            // The descriptor buffer record may not stay chained without its extension, and the
            // address record was added only to go with it.
            cut(chain, &descriptor_buffer);
            cut(chain, &device_address);
        }
    }

    // Tested through the chain, so the value is 0 when the extension is not listed and the
    // driver's answer otherwise.
    c.depth_clip_control = in_chain(chain, &clip_control) ? clip_control.depthClipControl : 0;
    // The core features are requested just as the query returned them, and the retries below never
    // change them, so the supported set doubles as the enabled one.
    c.enabled_features = features.features;
    c.astc_native = features.features.textureCompressionASTC_LDR != VK_FALSE;
    // Set before any texture exists: which ASTC and BC textures are decoded on the CPU.
    const DeviceFactHooks& facts = device_fact_hooks();
    if (facts.astc_sampling) facts.astc_sampling(c.astc_native);
    if (facts.bc_sampling) facts.bc_sampling(features.features.textureCompressionBC != VK_FALSE);
    render_log("nvn/vk: ASTC %s",
               c.astc_native ? "native"
                             : "decoded to RGBA8 at upload (no textureCompressionASTC_LDR)");
    render_log("nvn/vk: depthClamp %u, depthBiasClamp %u, depthBounds %u, depth clip control %u "
               "(extension %u)",
               features.features.depthClamp, features.features.depthBiasClamp,
               features.features.depthBounds, c.depth_clip_control, lists_clip_control ? 1u : 0u);
    render_log("nvn/vk: portability: format reinterpretation %u, format swizzle %u",
               lists_portability ? portability.imageViewFormatReinterpretation : 0u,
               lists_portability ? portability.imageViewFormatSwizzle : 0u);
    report_device_capabilities(c.physical_device, offered);

    const float priority = 1.0f;
    auto queue_info =
        vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    queue_info.queueFamilyIndex = c.queue_family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    // Each refusal gives up one optional part and tries again: first the timeline, then descriptor
    // buffers, then the creation fails. Either branch undoes its own condition, so it cannot be
    // taken twice and there are at most three calls. Errors other than a missing feature or
    // extension, such as lack of memory, are not retried. The chain is linked anew on each pass
    // because a cut leaves the old pointers in place.
    for (;;) {
        link(chain);
        auto info = vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
        info.pNext = &features;
        info.queueCreateInfoCount = 1;
        info.pQueueCreateInfos = &queue_info;
        info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
        info.ppEnabledExtensionNames = extensions.data();
        const VkResult result = c.create_device(c.physical_device, &info, nullptr, &c.device);
        if (result >= 0) break;
        // Put back to null after a failed call, because destroy_vulkan_context takes a nonnull
        // device as one it must destroy.
        c.device = VK_NULL_HANDLE;
        const bool refused =
            result == VK_ERROR_FEATURE_NOT_PRESENT || result == VK_ERROR_EXTENSION_NOT_PRESENT;
        // A timeline record that the driver filled with 0 requests nothing, so dropping it could
        // not cure the refusal and this branch is skipped.
        if (refused && in_chain(chain, &timeline) && timeline.timelineSemaphore) {
            cut(chain, &timeline);
            timeline.timelineSemaphore = VK_FALSE;
            render_log("nvn/vk: timeline device setup failed, using submit fences");
            continue;
        }
        // The two records and the extension name have to leave together, and clearing
        // c.descriptor_buffers both reports the fallback and keeps this branch from running again.
        if (refused && c.descriptor_buffers) {
            c.descriptor_buffers = false;
            cut(chain, &descriptor_buffer);
            cut(chain, &device_address);
            drop_extension(extensions, VK_EXT_DESCRIPTOR_BUFFER_EXTENSION_NAME);
            render_log("nvn/vk: descriptor buffer device setup failed, using descriptor sets");
            continue;
        }
        vk_check(result, "vkCreateDevice");
        return false;
    }
    // Decided only after the device exists, since a retry may have dropped the record.
    c.timeline_semaphore = in_chain(chain, &timeline) && timeline.timelineSemaphore;

    query_msaa_sample_counts();

    // Index 0 is the one queue requested in queue_info, and the family must be the same as there.
    vkGetDeviceQueue(c.device, c.queue_family, 0, &c.queue);
    auto pool_info = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // Lets a command buffer from this pool be reset by itself, without resetting the whole pool.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = c.queue_family;
    if (!vk_check(vkCreateCommandPool(c.device, &pool_info, nullptr, &c.command_pool),
                  "vkCreateCommandPool"))
        return false;
    auto buffer_info =
        vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    buffer_info.commandPool = c.command_pool;
    buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    buffer_info.commandBufferCount = 1;
    if (!vk_check(vkAllocateCommandBuffers(c.device, &buffer_info, &c.command_buffer),
                  "vkAllocateCommandBuffers"))
        return false;
    // Created unsignalled, so a wait on it ends only once a submit has signalled it.
    auto fence_info = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    if (!vk_check(vkCreateFence(c.device, &fence_info, nullptr, &c.submit_fence), "vkCreateFence"))
        return false;
    auto semaphore_info = vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    if (!vk_check(vkCreateSemaphore(c.device, &semaphore_info, nullptr, &c.acquire_semaphore),
                  "vkCreateSemaphore"))
        return false;

    if (!create_upload_buffer()) return false;

    // Comes after the command pool and the upload buffer because the frame slots are handed both.
    // In this mode the context's own descriptor pool is not made and c.descriptor_pool is left
    // unset; synchronous mode makes that pool and no slots. A missing setup hook is not an error,
    // but one that returns false fails the creation.
    if (asynchronous_submits()) {
        if (mode_hooks.setup_frame_slots &&
            !mode_hooks.setup_frame_slots(c.command_pool, c.queue_family, c.upload.buffer,
                                          c.upload.mapped, c.upload.size))
            return false;
        if (c.timeline_semaphore) {
            if (mode_hooks.create_timeline_sync) mode_hooks.create_timeline_sync();
        } else if (timeline_wanted) {
            render_log("nvn/vk: timeline SyncWait unavailable on this device");
        }
    } else {
        c.descriptor_pool = create_descriptor_pool();
        if (!c.descriptor_pool) return false;
    }

    render_log("nvn/vk: %s, Vulkan %u.%u, queue family %u", c.properties.deviceName,
               VK_API_VERSION_MAJOR(api), VK_API_VERSION_MINOR(api), c.queue_family);
    return true;
}

bool create_context(VulkanContext& c) {
    c.get_instance_proc = vulkan_loader_entry();
    if (!c.get_instance_proc) {
        render_log("nvn/vk: no Vulkan loader");
        return false;
    }
    // Without an instance the loader gives out only global commands, so the table is filled a
    // second time once the instance exists.
    resolve_vulkan_functions(c.get_instance_proc, VK_NULL_HANDLE);
    c.enumerate_instance_extensions = reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(
        c.get_instance_proc(nullptr, "vkEnumerateInstanceExtensionProperties"));
    c.create_instance =
        reinterpret_cast<PFN_vkCreateInstance>(c.get_instance_proc(nullptr, "vkCreateInstance"));
    if (!c.enumerate_instance_extensions || !c.create_instance) {
        render_log("nvn/vk: no Vulkan loader");
        return false;
    }

    std::vector<VkExtensionProperties> offered;
    if (!enumerate("vkEnumerateInstanceExtensionProperties", offered,
                   [&](uint32_t* n, VkExtensionProperties* e) {
                       return c.enumerate_instance_extensions(nullptr, n, e);
                   }))
        return false;
    std::vector<const char*> extensions{VK_KHR_SURFACE_EXTENSION_NAME,
                                        nx::plat::vulkan_surface_extension()};
    auto info = vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    // Portability drivers are left out of the device list unless the application asks for them.
    // The flag is valid only with the extension enabled, so the two are set together.
    if (has_extension(offered, VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME)) {
        extensions.push_back(VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME);
        info.flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
    }
    auto application = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    application.pApplicationName = "Vorelin Solvane";
    application.apiVersion = VK_API_VERSION_1_3;
    info.pApplicationInfo = &application;
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    if (!vk_check(c.create_instance(&info, nullptr, &c.instance), "vkCreateInstance")) {
        // Cleared so that destroy_vulkan_context does not try to destroy an instance that was
        // never made.
        c.instance = VK_NULL_HANDLE;
        return false;
    }

    resolve_vulkan_functions(c.get_instance_proc, c.instance);
    c.enumerate_physical_devices = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
        c.get_instance_proc(c.instance, "vkEnumeratePhysicalDevices"));
    c.create_device =
        reinterpret_cast<PFN_vkCreateDevice>(c.get_instance_proc(c.instance, "vkCreateDevice"));
    if (!c.enumerate_physical_devices || !c.create_device) {
        render_log("nvn/vk: no GPU");
        return false;
    }
    return create_with_instance(c);
}

} // namespace

VulkanContext& vulkan_context() {
    static VulkanContext context;
    return context;
}

std::recursive_mutex& vulkan_mutex() {
    // Never destroyed: the replay thread may hold it while the process runs
    // its exit handlers.
    static std::recursive_mutex* const mutex = new std::recursive_mutex;
    return *mutex;
}

// Made at static initialisation, before any graphics call can take it.
[[maybe_unused]] static std::recursive_mutex& vulkan_mutex_at_start = vulkan_mutex();

// `attempted` stays set after a failure, so later calls return false at once instead of repeating
// the setup. It is also set while the setup runs, so a nested call gets false. Success sets
// `created`, which is tested first and answers all later calls with true.
bool create_vulkan_device() {
    VulkanContext& c = vulkan_context();
    if (c.created) return true;
    if (c.attempted) return false;
    c.attempted = true;
    if (!create_context(c)) return false;
    c.created = true;
    install_depth_stencil_calls();
    c.attempted = false;
    return true;
}

// Serves the first creation and later replacement alike. The instance and the physical device must
// already be set, and swapchains made on the old surface must be gone, as Vulkan does not allow a
// surface to be destroyed under them. After a failure c.surface is null, so no stale handle is
// left behind.
bool create_window_surface() {
    VulkanContext& c = vulkan_context();
    if (c.surface) {
        vkDestroySurfaceKHR(c.instance, c.surface, nullptr);
        c.surface = VK_NULL_HANDLE;
    }
    const HWND window = window_source ? window_source() : nullptr;
    if (!window) {
        render_log("nvn/vk: no game window for the surface");
        return false;
    }
    const VkResult made =
        nx::plat::create_vulkan_surface(c.instance, window, &c.surface, c.get_instance_proc);
    if (made < 0) {
        c.surface = VK_NULL_HANDLE;
        // `made` is negative here, so this logs the code and returns false.
        return vk_check(made, "surface");
    }
    // A failed query reads as no formats offered.
    uint32_t count = 0;
    std::vector<VkSurfaceFormatKHR> formats;
    if (vkGetPhysicalDeviceSurfaceFormatsKHR(c.physical_device, c.surface, &count, nullptr) >= 0) {
        formats.resize(count);
        // A failure here only empties the list: choose_surface_format then falls back to its
        // default and the surface still counts as made.
        if (vkGetPhysicalDeviceSurfaceFormatsKHR(c.physical_device, c.surface, &count,
                                                 formats.data()) < 0)
            count = 0;
        formats.resize(count);
    }
    c.surface_format = choose_surface_format(formats.data(), count);
    render_log("nvn/vk: surface: %u formats offered, swapchain format %d", count,
               static_cast<int>(c.surface_format));
    return true;
}

// The order of preference outranks the driver's order: with R8G8B8A8_UNORM listed first and
// B8G8R8A8_UNORM third, the answer is B8G8R8A8_UNORM. If neither is offered the first listed
// format is taken. With a count of 0 `formats` is not read and may be null. Colour spaces play no
// part in the choice.
VkFormat choose_surface_format(const VkSurfaceFormatKHR* formats, uint32_t count) {
    for (VkFormat wanted : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM})
        for (uint32_t i = 0; i < count; ++i)
            if (formats[i].format == wanted) return wanted;
    return count ? formats[0].format : VK_FORMAT_B8G8R8A8_UNORM;
}

// This and the accessors below read the context as it stands; they neither lock nor start the
// creation.
VkDevice vk_device() {
    return vulkan_context().device;
}
VkPhysicalDevice vk_physical_device() {
    return vulkan_context().physical_device;
}
VkQueue vk_queue() {
    return vulkan_context().queue;
}
uint32_t vk_queue_family() {
    return vulkan_context().queue_family;
}
VkInstance vk_instance() {
    return vulkan_context().instance;
}
const VkPhysicalDeviceFeatures& enabled_device_features() {
    return vulkan_context().enabled_features;
}
const VkPhysicalDeviceMemoryProperties& vk_memory_properties() {
    return vulkan_context().memory_properties;
}
bool depth_clip_control_enabled() {
    return vulkan_context().depth_clip_control != 0;
}
bool astc_sampled_natively() {
    return vulkan_context().astc_native;
}

bool sampler_mirror_clamp_enabled() {
    return vulkan_context().mirror_clamp_to_edge;
}

bool wait_device_idle() {
    // The mutex is recursive, so a thread that already holds it can call this.
    std::lock_guard lock(vulkan_mutex());
    VulkanContext& c = vulkan_context();
    // The device handle is set well before creation has finished, so `created` is tested too;
    // until then this returns false without waiting.
    if (!c.device || !c.created) return false;
    // Submissions in flight are retired first, so that their frame slots
    // and janitor resets are done when the device is idle.
    if (asynchronous_submits() && mode_hooks.drain_submits) mode_hooks.drain_submits();
    return vk_check(device_wait_idle(c.device), "vkDeviceWaitIdle");
}

// Does not return. The message is logged and stderr flushed first, because TerminateProcess ends
// the process with exit code 4 without flushing streams or running exit handlers. The endless
// sleep keeps the calling thread from going on with a lost device should the call come back.
void stop_on_gpu_hang(const char* step) {
    render_log("nvn/vk: GPU hang (%s): stopping", step);
    nx::print(stderr, "nvn/vk: GPU hang (%s): stopping\n", step);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 4);
    for (;;) Sleep(INFINITE);
}

// Positive codes such as VK_INCOMPLETE and VK_SUBOPTIMAL_KHR pass as success, so a caller that
// cares about them must compare the result itself. A lost device ends the process here instead of
// returning false.
bool vk_check(VkResult result, const char* command) {
    if (result >= 0) return true;
    render_log("nvn/vk: %s failed (%d)", command, static_cast<int>(result));
    if (result == VK_ERROR_DEVICE_LOST) stop_on_gpu_hang(command);
    return false;
}

// Takes effect the next time a surface is made. With null, device creation skips the surface,
// while a direct call of create_window_surface fails.
void set_window_handle_source(WindowHandleSource source) {
    window_source = source;
}
// Replaces the whole set, so a hook left null here is gone even if it was set before. The hooks
// belong in place before create_vulkan_device, which asks them for the submit mode and then makes
// either the frame slots or the descriptor pool.
void set_submit_mode_hooks(const SubmitModeHooks& hooks) {
    mode_hooks = hooks;
}
const SubmitModeHooks& submit_mode_hooks() {
    return mode_hooks;
}
bool asynchronous_submits() {
    return mode_hooks.asynchronous && mode_hooks.asynchronous();
}
uint64_t async_upload_bytes() {
    return mode_hooks.upload_bytes ? mode_hooks.upload_bytes() : 0;
}
uint64_t async_upload_capacity() {
    return mode_hooks.upload_capacity ? mode_hooks.upload_capacity() : 0;
}
PFN_vkGetInstanceProcAddr vulkan_loader_entry() {
    return proc_override ? proc_override : nx::plat::vulkan_loader_proc();
}

// create_context reads this once, when it starts, so an override has to be set before the device
// is created. Null brings back the platform's loader.
void set_instance_proc_override(PFN_vkGetInstanceProcAddr get_proc) {
    proc_override = get_proc;
}

namespace testing {

// Objects made from the device go first, then the device, the surface and the instance. Each
// handle is tested, so a context whose creation stopped halfway can be taken down as well.
void destroy_vulkan_context() {
    VulkanContext& c = vulkan_context();
    if (c.device) {
        device_wait_idle(c.device);
        if (c.descriptor_pool) vkDestroyDescriptorPool(c.device, c.descriptor_pool, nullptr);
        // Freeing the memory ahead of its buffer is allowed here because the idle wait has ended
        // all GPU use of it.
        if (c.upload.memory) {
            if (c.upload.mapped) vkUnmapMemory(c.device, c.upload.memory);
            vkFreeMemory(c.device, c.upload.memory, nullptr);
        }
        if (c.upload.buffer) vkDestroyBuffer(c.device, c.upload.buffer, nullptr);
        if (c.acquire_semaphore) vkDestroySemaphore(c.device, c.acquire_semaphore, nullptr);
        if (c.submit_fence) vkDestroyFence(c.device, c.submit_fence, nullptr);
        if (c.command_pool) vkDestroyCommandPool(c.device, c.command_pool, nullptr);
        vkDestroyDevice(c.device, nullptr);
    }
    if (c.instance) {
        if (c.surface) vkDestroySurfaceKHR(c.instance, c.surface, nullptr);
        // Looked up while the instance is still alive, since the lookup itself needs it.
        auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(
            c.get_instance_proc(c.instance, "vkDestroyInstance"));
        if (destroy) destroy(c.instance, nullptr);
    }
    // Also clears `created` and `attempted`, so the device can be created again. The function
    // slots are emptied because their pointers belonged to the destroyed instance. The window
    // source, the submit hooks and the loader override live outside the context and stay as they
    // were.
    c = VulkanContext{};
    for (const VulkanFunctionEntry& entry : kVulkanFunctionTable) *entry.slot = nullptr;
}

} // namespace testing

} // namespace nx::nvn
