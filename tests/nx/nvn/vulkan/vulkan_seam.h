// A vkGetInstanceProcAddr that wraps the loader's for device-creation tests:
// it records the device-creation chains, can add to what the device offers,
// can make vkCreateDevice refuse an extension, and can make one command
// return a failure.
#pragma once

#include <string>
#include <vector>

#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx::test {

struct DeviceCreateCall {
    std::vector<VkStructureType> chain; // the pNext records in order
    std::vector<std::string> extensions;
    VkResult result = VK_SUCCESS;
    bool capture_replay_cleared = true; // descriptor-buffer capture flags all off
};

struct VulkanSeam {
    // Fakes: the device lists VK_EXT_descriptor_buffer and reports its
    // features and usable properties.
    bool fake_descriptor_buffer = false;
    // The device's memory seems to be device-local only.
    bool device_local_memory_only = false;
    // The device extension list seems to grow once between the count and the
    // list (the driver answers VK_INCOMPLETE).
    bool extensions_grow_once = false;
    // The loader seems to find no GPU, or the GPU's queues cannot present.
    bool no_gpus = false;
    bool no_present_support = false;
    // The device seems not to list this extension.
    std::string hidden_extension;
    // vkCreateDevice answers VK_ERROR_EXTENSION_NOT_PRESENT while this
    // extension is asked for.
    std::string refuse_extension;
    // This command returns `failure` instead of running.
    std::string fail_command;
    VkResult failure = VK_ERROR_INITIALIZATION_FAILED;

    std::vector<DeviceCreateCall> device_creates;
    int incomplete_answers = 0;
};

// The seam in use; reset it between tests.
VulkanSeam& vulkan_seam();

// Hand this to nx::nvn::set_instance_proc_override.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL seam_get_instance_proc(VkInstance instance,
                                                                const char* name);

} // namespace nx::test
