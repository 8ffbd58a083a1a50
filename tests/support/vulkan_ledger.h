// A ledger of the renderer's live Vulkan objects, for tests: counting
// wrappers sit in the Vulkan function table's slots of every command that
// creates, allocates, destroys or frees objects (descriptor sets also go with
// their pool's reset or destruction, command buffers with their pool's), so a
// test can read at any moment how many objects of each type are alive and
// prove that a run leaves nothing behind.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <map>
#include <string>

namespace nx::test {

// Installs the ledger in front of `inner` (the loader's vkGetInstanceProcAddr
// when null) through the context's instance-proc override, so that device
// creation resolves the counting wrappers into the slots. Call it before the
// renderer makes its device; objects made before are not seen.
void install_vulkan_ledger(PFN_vkGetInstanceProcAddr inner = nullptr);

// The ledger's vkGetInstanceProcAddr, for a test that puts its own override
// in front of it.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vulkan_ledger_get_instance_proc(VkInstance instance,
                                                                         const char* name);

struct VulkanLedgerCounts {
    std::map<std::string, int64_t> live; // by type name ("VkImage"), only types ever seen
    uint64_t created = 0;
    uint64_t released = 0;
    // Anomalies, each a fault of the code under test or of the ledger: a
    // handle released that the ledger never saw made (or saw released
    // already), and a handle made while the ledger still held it alive.
    uint64_t unknown_releases = 0;
    uint64_t duplicate_creations = 0;

    int64_t of(const std::string& type) const {
        const auto found = live.find(type);
        return found == live.end() ? 0 : found->second;
    }
};

// A consistent snapshot, taken under the ledger's lock.
VulkanLedgerCounts vulkan_ledger_counts();

// "VkImage 3, VkBuffer 2, ..." of the types with live objects.
std::string describe_live_objects(const VulkanLedgerCounts& counts);

} // namespace nx::test
