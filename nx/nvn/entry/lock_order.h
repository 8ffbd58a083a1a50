// Order of the graphics locks that nest. Each thread keeps one bit per lock
// class it holds; taking a lock while holding one that must never be held
// before it ends the process, so a deadlock that needs two threads and bad
// luck shows up on the first wrong nesting instead.
#pragma once

#include "nx/nvn/entry/object_thread_state.h"

#include <cstdint>

#ifndef NX_LOCK_ORDER_CHECK
#ifdef NDEBUG
#define NX_LOCK_ORDER_CHECK 0
#else
#define NX_LOCK_ORDER_CHECK 1
#endif
#endif

namespace nx::nvn {

enum class LockClass : uint32_t {
    object_registry = 0,        // the registry's slim reader/writer lock, shared
    pool_publisher = 1,         // the pool publisher's mutex
    command_buffer = 2,         // one command buffer's spin lock
    list_park = 3,              // the park of recycled list storage
    list_table = 4,             // the command-handle table
    object_registry_writer = 5, // the registry's lock, exclusive
};

inline constexpr bool kLockOrderCheck = NX_LOCK_ORDER_CHECK != 0;

// The classes that may be held when `taken` is acquired; anything else held
// then is a violation.
constexpr uint32_t lock_class_bit(LockClass c) {
    return 1u << static_cast<uint32_t>(c);
}
constexpr uint32_t allowed_before(LockClass taken) {
    switch (taken) {
    case LockClass::object_registry: // the memory-pool lookup of AddCommandMemory
        return lock_class_bit(LockClass::command_buffer);
    case LockClass::pool_publisher: // publication writes and the reclaim's step
        return lock_class_bit(LockClass::object_registry_writer);
    case LockClass::command_buffer:
        return 0;
    case LockClass::list_park: // begin recording; a list released by the handle table
        return lock_class_bit(LockClass::command_buffer) | lock_class_bit(LockClass::list_table);
    case LockClass::list_table:
        return 0;
    case LockClass::object_registry_writer:
        return 0;
    }
    return 0;
}

namespace detail {
// Prints which lock was taken under which and ends the process.
[[noreturn]] void lock_order_violated(LockClass taken, uint32_t held);
// Prints that `guarded` was used without `needed` and ends the process.
[[noreturn]] void lock_order_missing(LockClass guarded, LockClass needed);
} // namespace detail

// The acquire returns the thread's word of held classes (null when
// unchecked) for the matching release, so a lock taken and released in one
// scope of one thread finds the thread's block once.
inline uint32_t* lock_order_acquire_held(LockClass c) {
    if constexpr (kLockOrderCheck) {
        uint32_t& held = object_thread_state().held_locks;
        if (held & ~allowed_before(c)) [[unlikely]]
            detail::lock_order_violated(c, held & ~allowed_before(c));
        held |= lock_class_bit(c);
        return &held;
    }
    return nullptr;
}
inline void lock_order_release_held(uint32_t* held, LockClass c) {
    if constexpr (kLockOrderCheck) *held &= ~lock_class_bit(c);
}
inline void lock_order_acquire(LockClass c) {
    lock_order_acquire_held(c);
}
inline void lock_order_release(LockClass c) {
    if constexpr (kLockOrderCheck) object_thread_state().held_locks &= ~lock_class_bit(c);
}

// Code whose exclusion comes from another lock says so: `guarded` is used
// without a lock of its own, relying on the calling thread holding
// `needed` (or, for the registry's shared lock, its exclusive form).
inline void lock_order_require(LockClass guarded, LockClass needed) {
    if constexpr (kLockOrderCheck) {
        uint32_t enough = lock_class_bit(needed);
        if (needed == LockClass::object_registry)
            enough |= lock_class_bit(LockClass::object_registry_writer);
        if (!(object_thread_state().held_locks & enough)) [[unlikely]]
            detail::lock_order_missing(guarded, needed);
    }
}

// Bits of the lock classes the calling thread holds now (0 when unchecked).
uint32_t held_lock_classes();

} // namespace nx::nvn
