// Guest synchronisation: lock arbitration, process-wide condition keys and the
// address arbiter, served by one process-wide waiter list under one lock.
// Mutex words keep the guest's own encoding (0 free, else the owner's handle
// tag in bits 0..29 and bit 30 for waiters present), so the guest's own
// compare-and-swap fast paths and these calls work on the same words.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx {

inline constexpr uint32_t kMutexWaitersBit = 0x40000000;
inline constexpr uint32_t kMutexTagMask = 0x3FFFFFFF;

enum class WaiterKind : uint32_t { Lock = 1, ConditionKey = 2, AddressArbiter = 3 };

// One thread's wait, on its own stack, linked into the waiter list for the
// duration of the wait.
struct GuestWaiter {
    GuestWaiter* next = nullptr;
    uint64_t address = 0;
    uint32_t tag = 0; // the waiting thread's handle for lock waits
    WaiterKind kind = WaiterKind::Lock;
    uint32_t signalled = 0; // set by the waker
    uint32_t parked = 0;    // set by the waiter just before it blocks on `signalled`
};

// ---- kernel calls (registers as in the Horizon ABI) ----------------------
// 0x1A: X1 mutex address, W2 tag.
bool svc_arbitrate_lock(GuestContext& ctx);
// 0x1B: X0 mutex address.
bool svc_arbitrate_unlock(GuestContext& ctx);
// 0x1C: X0 mutex address, X1 key address, W2 tag, X3 timeout ns.
bool svc_wait_process_wide_key_atomic(GuestContext& ctx, uint32_t current_handle);
// 0x1D: X0 key address, W1 count.
bool svc_signal_process_wide_key(GuestContext& ctx);
// 0x34: X0 address, W1 type, W2 value (X2 for type 3), X3 timeout ns.
bool svc_wait_for_address(GuestContext& ctx);
// 0x35: X0 address, W1 type, W2 value, W3 count.
bool svc_signal_to_address(GuestContext& ctx);

// Serves the six calls above; non-zero when `number` is one of them (the
// result is then in X0). `current_handle` is 200 + i for guest thread record
// i, 1 for the main thread.
int handle_sync_svc(GuestContext& ctx, uint32_t number, uint32_t current_handle);

// ---- internal operations -------------------------------------------------
// With the waiter-list lock held and the waiter linked: releases the lock,
// spins, blocks, re-takes the lock and unlinks. 0 signalled, 0xEA01 timed
// out, 0xE401 otherwise.
uint32_t wait_guest_event(GuestWaiter& waiter, int64_t timeout_ns);

// Waiters currently linked on a guest address (diagnostics and tests).
uint32_t guest_waiters_on(uint64_t address);

} // namespace nx
