// The wrapped entry points: their names in index order, the driver's entry
// behind each installed wrapper, the per-entry drain counters and the table
// of slots the installation redirects. Generated from the wrapped-name list
// (wrapped_names.txt) and the Vulkan registry by gen_wrappers.py.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"
#include "nx/vkdefer/wrapped_names.h"

#include <cstdint>
#include <mutex>

namespace nx::vkdefer {

// The names by index: command-buffer calls, then the others, each run in
// byte order, then the table's unlisted command-buffer calls.
extern const char* const kWrappedNames[kWrappedCount];

// The driver's entry behind wrapper i, stored before the wrapper enters its
// slot (release) and read by the wrapper at each call (acquire).
extern PFN_vkVoidFunction real_entry[kWrappedCount];

// Drains that found records pending, per entry; only the deferring thread
// adds to them.
extern uint64_t drains_by[kWrappedCount];

struct WrappedSlot {
    unsigned index;
    PFN_vkVoidFunction* slot;
    PFN_vkVoidFunction wrapper;
};

// Every wrapper built, with the function-table slot it goes into.
extern const WrappedSlot kWrappedSlots[kInstalledCount];

// Serialises the queue calls and vkDeviceWaitIdle of every thread. A leaf:
// the wrappers drain before they take it and call nothing else under it.
extern std::mutex queue_mutex;

} // namespace nx::vkdefer
