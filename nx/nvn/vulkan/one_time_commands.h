// GPU work that must be done before any command buffer may rely on it (the
// first clear of an image kept for the process): recorded into a command
// buffer of its own, submitted and waited for at once, so that it does not
// depend on which replayed command buffer asked first, nor on whether that
// one is ever submitted.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <type_traits>

namespace nx::nvn {

// Records through `record`, submits and waits. The caller holds the Vulkan
// mutex. False, after a logged line, when the command buffer cannot be made,
// ended or submitted; a wait past 2 s stops the process as a GPU hang. The
// command buffer must not name a render pass another one opened.
bool run_one_time_commands(void (*record)(VkCommandBuffer cb, void* context), void* context);

template <class Record> bool run_one_time_commands(Record&& record) {
    using R = std::remove_reference_t<Record>;
    return run_one_time_commands(
        [](VkCommandBuffer cb, void* context) { (*static_cast<R*>(context))(cb); },
        const_cast<void*>(static_cast<const void*>(&record)));
}

} // namespace nx::nvn
