// Descriptor pools and the sets the replay binds. Pools are reset whole once
// their submission is over; sets are never freed one by one.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx::nvn {

inline constexpr uint32_t kDescriptorPoolSets = 32768;

// A pool of 32,768 sets (see the sizes in the source); null, after a logged
// line, when it cannot be made.
VkDescriptorPool create_descriptor_pool();

// A frame slot's pool in asynchronous mode: made on first use, marked used.
struct FrameSlotDescriptorPool {
    VkDescriptorPool pool = VK_NULL_HANDLE;
    uint32_t sets = 0; // given since the last reset
    bool used = false;
};
// The current frame slot's pool, or null when no slot is current.
using CurrentSlotPool = FrameSlotDescriptorPool* (*)();
void set_current_slot_pool_source(CurrentSlotPool source);

// One set of the layout from the current pool; null, with "nvn/vk:
// descriptor pool exhausted", when the pool cannot give one. A pool never
// gives more sets than it was made for, even where the driver would.
VkDescriptorSet allocate_descriptor_set(VkDescriptorSetLayout layout);

// The synchronous path's pool starts empty again at every submission.
void reset_context_descriptor_pool();
// Resets a frame slot's pool when its submission has retired, if it was used.
void reset_slot_descriptor_pool(FrameSlotDescriptorPool& slot);

} // namespace nx::nvn
