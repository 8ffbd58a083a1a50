/*
 * Counts live Vulkan objects by answering function lookups with counting wrappers.
 * install_vulkan_ledger puts vulkan_ledger_get_instance_proc in front of the real lookup; created,
 * released and released_members then update one shared book under its mutex. vulkan_ledger_counts
 * copies the book, and describe_live_objects turns such a copy into text.
 */
#include "tests/support/vulkan_ledger.h"

#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/vulkan_platform.h"
#include "tests/support/vulkan_ledger_book.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace nx::test {

namespace ledger {

namespace {

struct Book {
    std::mutex mutex;
    // Per type: live handle -> its pool (0: none).
    std::unordered_map<uint64_t, uint64_t> live[kTypeCount];
    // Stays set once a type has appeared, so a type whose objects are all gone is still reported,
    // with 0.
    bool seen[kTypeCount] = {};
    uint64_t created = 0, released = 0, unknown_releases = 0, duplicate_creations = 0;
};

// Never destroyed: the renderer's threads may still make and free objects
// while the process runs its exit handlers.
Book& book() {
    static Book* const b = new Book;
    return *b;
}

std::atomic<PFN_vkGetInstanceProcAddr> inner_proc{nullptr};

} // namespace

void created(Type type, uint64_t handle, uint64_t parent) {
    Book& b = book();
    std::lock_guard lock(b.mutex);
    const auto t = static_cast<uint32_t>(type);
    b.seen[t] = true;
    ++b.created;
    // A handle that is already live is counted as a duplicate and takes the new parent. Creating
    // handle 7 twice gives created 2, duplicate_creations 1 and one live entry.
    if (!b.live[t].emplace(handle, parent).second) {
        ++b.duplicate_creations;
        b.live[t][handle] = parent;
    }
}

void released(Type type, uint64_t handle) {
    Book& b = book();
    std::lock_guard lock(b.mutex);
    const auto t = static_cast<uint32_t>(type);
    if (b.live[t].erase(handle))
        ++b.released;
    else
        ++b.unknown_releases;
}

// Removes every live object of the type that belongs to `parent`, counting each as released. With
// sets 1 and 2 in pool 9 and set 3 in pool 8, parent 9 leaves only set 3.
void released_members(Type type, uint64_t parent) {
    Book& b = book();
    std::lock_guard lock(b.mutex);
    auto& live = b.live[static_cast<uint32_t>(type)];
    for (auto it = live.begin(); it != live.end();) {
        if (it->second == parent) {
            it = live.erase(it);
            ++b.released;
        } else {
            ++it;
        }
    }
}

} // namespace ledger

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vulkan_ledger_get_instance_proc(VkInstance instance,
                                                                         const char* name) {
    const PFN_vkGetInstanceProcAddr inner = ledger::inner_proc.load(std::memory_order_acquire);
    const PFN_vkVoidFunction real = inner ? inner(instance, name) : nullptr;
    // A command the driver lacks stays null, so callers can still tell that it is missing.
    if (!real || !name) return real;
    for (const ledger::Wrapper& w : ledger::kWrappers) {
        if (std::strcmp(w.name, name) != 0) continue;
        *w.real = real;
        return w.counted;
    }
    return real;
}

void install_vulkan_ledger(PFN_vkGetInstanceProcAddr inner) {
    // Stored before the override is installed, so a lookup through the override finds the inner
    // function already set.
    ledger::inner_proc.store(inner ? inner : nx::plat::vulkan_loader_proc(),
                             std::memory_order_release);
    nx::nvn::set_instance_proc_override(&vulkan_ledger_get_instance_proc);
}

VulkanLedgerCounts vulkan_ledger_counts() {
    ledger::Book& b = ledger::book();
    std::lock_guard lock(b.mutex);
    VulkanLedgerCounts counts;
    for (uint32_t t = 0; t < ledger::kTypeCount; ++t)
        if (b.seen[t]) counts.live[ledger::kTypeNames[t]] = static_cast<int64_t>(b.live[t].size());
    counts.created = b.created;
    counts.released = b.released;
    counts.unknown_releases = b.unknown_releases;
    counts.duplicate_creations = b.duplicate_creations;
    return counts;
}

std::string describe_live_objects(const VulkanLedgerCounts& counts) {
    std::string text;
    for (const auto& [type, n] : counts.live) {
        // Types back at zero are left out: VkBuffer 2, VkFence 0 and VkImage 1 give "VkBuffer 2,
        // VkImage 1".
        if (n == 0) continue;
        if (!text.empty()) text += ", ";
        text += type + " " + std::to_string(n);
    }
    return text.empty() ? "none" : text;
}

} // namespace nx::test
