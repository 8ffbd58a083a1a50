// The switches of the guest's Vulkan bridge.
#pragma once

namespace nx::vkbridge {

// Whether the guest's instance gets the validation layer. Read at every
// instance creation, so a test can turn it on and off within one process.
bool validation_requested();

} // namespace nx::vkbridge
