// The process-wide registry of host graphics objects, keyed by the guest
// object's address. Replaced and finalised objects are retired with the
// current object-change mark and destroyed only once replay has passed it,
// because lists recorded earlier still name them by address.
#pragma once

#include "nx/nvn/entry/graphics_object.h"
#include "nx/nvn/entry/lock_order.h"
#include "nx/nvn/entry/object_thread_state.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

namespace nx::nvn {

struct ObjectRegistryLock {
    SRWLOCK lock = SRWLOCK_INIT;
    // Starts at 1; every writer adds 1 right after taking the lock, so a
    // reader's cached answer is valid while the counter it read is current.
    std::atomic<uint64_t> modifications{1};
};

using ObjectMap = std::unordered_map<uint64_t, std::unique_ptr<Object>>;

namespace detail {
// Constant-initialised, so it is usable before any static constructor runs.
extern constinit ObjectRegistryLock registry_lock;
} // namespace detail
inline ObjectRegistryLock& object_registry_lock() {
    return detail::registry_lock;
}
ObjectMap& object_registry();
// The map's slot for the address, made empty when absent (lock held exclusively).
std::unique_ptr<Object>& object_registry_slot(uint64_t guest_address);
// The finalise path: the object leaves the map and is retired.
void destroy_object(uint64_t guest_address);
// Appends the object, with the current mark, to the retire list (lock held
// exclusively). An empty pointer is appended too and dropped at reclaim.
void retire_object(std::unique_ptr<Object> object);
// Destroys, outside the lock and in retirement order, the retired objects
// whose mark replay has reached; prunes the object history and runs the pool
// publication step under the lock.
void reclaim_retired_objects();
// Entries on the retire list now (tests, diagnostics).
size_t retired_object_count();

// Writer side: takes the lock exclusively and counts the modification.
class ExclusiveRegistryLock {
public:
    ExclusiveRegistryLock() {
        lock_order_acquire(LockClass::object_registry_writer);
        AcquireSRWLockExclusive(&object_registry_lock().lock);
        object_registry_lock().modifications.fetch_add(1, std::memory_order_acq_rel);
    }
    ~ExclusiveRegistryLock() {
        ReleaseSRWLockExclusive(&object_registry_lock().lock);
        lock_order_release(LockClass::object_registry_writer);
    }
    ExclusiveRegistryLock(const ExclusiveRegistryLock&) = delete;
    ExclusiveRegistryLock& operator=(const ExclusiveRegistryLock&) = delete;
};

class SharedRegistryLock {
public:
    SharedRegistryLock() {
        lock_order_acquire(LockClass::object_registry);
        AcquireSRWLockShared(&object_registry_lock().lock);
    }
    ~SharedRegistryLock() {
        ReleaseSRWLockShared(&object_registry_lock().lock);
        lock_order_release(LockClass::object_registry);
    }
    SharedRegistryLock(const SharedRegistryLock&) = delete;
    SharedRegistryLock& operator=(const SharedRegistryLock&) = delete;
};

// The initialise path of every object class: a live object at the address
// (re-initialised without a finalise) is retired, the new one takes its slot.
template <typename T, typename... Args>
T* initialize_object(uint64_t guest_address, Args&&... args) {
    auto object = std::make_unique<T>(std::forward<Args>(args)...);
    T* raw = object.get();
    ExclusiveRegistryLock lock;
    std::unique_ptr<Object>& slot = object_registry_slot(guest_address);
    if (slot) retire_object(std::move(slot));
    slot = std::move(object);
    return raw;
}

// What the registry needs of the object history; the resources layer sets
// it. Until then the mark stays 1, replay counts as having consumed
// everything and a lookup at any mark gives the current object.
struct ObjectHistoryHooks {
    uint64_t (*current_mark)();
    uint64_t (*replayed_mark)();
    // The object at the address as of the mark (0: the current one); the
    // caller holds the lock shared.
    Object* (*lookup_at_mark)(uint64_t guest_address, uint64_t mark);
    void (*prune_history)(uint64_t replayed_mark);
    void (*publish_pools)(uint64_t replayed_mark); // under the lock held exclusively
    bool (*resolve_cache_enabled)();
};
void set_object_history_hooks(const ObjectHistoryHooks& hooks);
const ObjectHistoryHooks& object_history_hooks();
// The current object at the address or null (lock held).
Object* current_object(uint64_t guest_address);

namespace detail {

// The whole typed lookup, replay caches and misses included.
template <typename T, ObjectKind Kind> [[gnu::noinline]] T* find_object_slow(uint64_t a) {
    ObjectThreadState& ts = object_thread_state();
    const ObjectHistoryHooks& hooks = object_history_hooks();
    constexpr uint32_t k = static_cast<uint32_t>(Kind);
    if (ts.replay_serial != 0 && ts.replay_mark != 0 && hooks.resolve_cache_enabled()) {
        // The objects at one mark never change during a replay: no counter.
        ReplayLookupEntry& e = replay_lookup_caches(ts).entries[k][replay_lookup_index(a)];
        if (e.address == a && e.serial == ts.replay_serial) return static_cast<T*>(e.object);
        T* found;
        {
            SharedRegistryLock lock;
            found = dynamic_cast<T*>(hooks.lookup_at_mark(a, ts.replay_mark));
        }
        if (!found) return nullptr;
        e = {a, ts.replay_serial, static_cast<Object*>(found)};
        return found;
    }
    const uint64_t counter = object_registry_lock().modifications.load(std::memory_order_acquire);
    const uint64_t mark = ts.replay_mark;
    PlainLookupEntry& e = ts.plain[k][plain_lookup_index(a)];
    if (e.counter == counter && e.address == a && e.mark == mark) return static_cast<T*>(e.object);
    T* found;
    {
        SharedRegistryLock lock;
        found = dynamic_cast<T*>(hooks.lookup_at_mark(a, mark));
    }
    e = {a, counter, mark, static_cast<Object*>(found)};
    return found;
}

} // namespace detail

// Typed lookup: the object of class T at the address, or null. Lock-free in
// the common case through the thread's caches. Every recorded command looks
// up its command buffer, so the hit of the plain cache is made in the caller:
// a few loads and compares, no call.
template <typename T, ObjectKind Kind> [[gnu::always_inline]] inline T* find_object(uint64_t a) {
    ObjectThreadState& ts = object_thread_state();
    // Where the replay caches do not apply, the plain cache answers whatever
    // the hooks say; where they may, the whole lookup decides.
    if (ts.replay_serial == 0 || ts.replay_mark == 0) [[likely]] {
        const uint64_t counter =
            object_registry_lock().modifications.load(std::memory_order_acquire);
        const PlainLookupEntry& e = ts.plain[static_cast<uint32_t>(Kind)][plain_lookup_index(a)];
        if (e.counter == counter && e.address == a && e.mark == ts.replay_mark) [[likely]]
            return static_cast<T*>(e.object);
    }
    return detail::find_object_slow<T, Kind>(a);
}

} // namespace nx::nvn
