/*
 * Owns the map from guest address to host object and the list of objects awaiting destruction. An
 * object moves from its map slot to the retire list, stamped with the current mark, and
 * reclaim_retired_objects later frees it. The marks come from a replaceable table of function
 * pointers. Map and list share one lock, which callers of the plain accessors take themselves.
 */
#include "nx/nvn/entry/object_registry.h"
#include "nx/core/hook_census.h"

#include <vector>

namespace nx::nvn {

namespace {

struct RetiredObject {
    uint64_t mark;
    std::unique_ptr<Object> object;
};

// Kept for the life of the process: other threads may still look objects up
// while the process ends.
struct Registry {
    ObjectMap map;
    std::vector<RetiredObject> retired;
};

Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

uint64_t mark_one() {
    return 1;
}
// The largest value: no mark exceeds it, so under the default hooks a reclaim empties the retire
// list.
uint64_t all_consumed() {
    return ~uint64_t{0};
}
Object* lookup_current(uint64_t guest_address, uint64_t) {
    return current_object(guest_address);
}
void prune_nothing(uint64_t) {}
bool cache_on() {
    return true;
}

const ObjectHistoryHooks default_hooks{&mark_one,      &all_consumed,  &lookup_current,
                                       &prune_nothing, &prune_nothing, &cache_on};
std::atomic<const ObjectHistoryHooks*> installed_hooks{&default_hooks};
// The defaults stand in until the object history is installed.
const bool hooks_counted = nx::census::hook_test("nx/nvn/entry", "set_object_history_hooks", [] {
    return installed_hooks.load(std::memory_order_acquire) != &default_hooks;
});

} // namespace

constinit ObjectRegistryLock detail::registry_lock;

ObjectMap& object_registry() {
    return registry().map;
}

std::unique_ptr<Object>& object_registry_slot(uint64_t guest_address) {
    return registry().map[guest_address];
}

Object* current_object(uint64_t guest_address) {
    const ObjectMap& map = registry().map;
    // Uses find because operator[] would insert on a miss, changing the map under a lock that may
    // only be shared.
    const auto it = map.find(guest_address);
    return it == map.end() ? nullptr : it->second.get();
}

void destroy_object(uint64_t guest_address) {
    ExclusiveRegistryLock lock;
    ObjectMap& map = registry().map;
    const auto it = map.find(guest_address);
    if (it == map.end()) return;
    // Moved out first, since erasing a slot that still owned the object would destroy it at once.
    retire_object(std::move(it->second));
    map.erase(it);
}

void retire_object(std::unique_ptr<Object> object) {
    registry().retired.push_back({object_history_hooks().current_mark(), std::move(object)});
}

void reclaim_retired_objects() {
    std::vector<std::unique_ptr<Object>> doomed;
    {
        ExclusiveRegistryLock lock;
        const ObjectHistoryHooks& hooks = object_history_hooks();
        const uint64_t r = hooks.replayed_mark();
        std::vector<RetiredObject>& retired = registry().retired;
        size_t kept = 0;
        // Compacts in place, keeping the order. With r = 5, marks 3, 7, 5, 9 leave 7 and 9 at
        // indexes 0 and 1, and the resize to 2 drops the rest. An entry already in place is moved
        // onto itself, which unique_ptr survives.
        for (RetiredObject& entry : retired) {
            if (entry.mark > r)
                retired[kept++] = std::move(entry);
            else if (entry.object)
                doomed.push_back(std::move(entry.object));
        }
        retired.resize(kept);
        hooks.prune_history(r);
        hooks.publish_pools(r);
    }
    // Destructors may take other locks, so they run after the registry's.
    for (std::unique_ptr<Object>& object : doomed) object.reset();
}

size_t retired_object_count() {
    SharedRegistryLock lock;
    return registry().retired.size();
}

void set_object_history_hooks(const ObjectHistoryHooks& hooks) {
    static ObjectHistoryHooks stored;
    stored = hooks;
    installed_hooks.store(&stored, std::memory_order_release);
}

const ObjectHistoryHooks& object_history_hooks() {
    return *installed_hooks.load(std::memory_order_acquire);
}

} // namespace nx::nvn
