// The guest's swapchain commands, registered by name before the program
// starts.
#include "nx/nvn/entry/entry_registry.h"
#include "nx/vkbridge/present.h"
#include "nx/vkbridge/swapchain.h"

namespace nx::vkbridge {
namespace {

const nx::nvn::GraphicsEntryRegistration register_swapchain_commands{
    {"vkQueuePresentKHR", &QueuePresentKHR},
    {"vkAcquireNextImageKHR", &AcquireNextImageKHR},
    {"vkWaitForFences", &WaitForFences},
    {"vkGetDeviceQueue", &GetDeviceQueue},
    {"vkCreateSwapchainKHR", &CreateSwapchainKHR},
    {"vkGetSwapchainImagesKHR", &GetSwapchainImagesKHR},
    {"vkDestroySwapchainKHR", &DestroySwapchainKHR},
};

} // namespace
} // namespace nx::vkbridge
