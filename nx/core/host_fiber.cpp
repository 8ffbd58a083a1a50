/*
 * Runs each guest fiber on a Windows fiber of its own, with a private copy of the guest context. A
 * switch looks up the record by guest address, makes it on first use, and moves control with
 * SwitchToFiber; that call returns only when something switches back. The thread's current_fiber
 * and the guest's own current-fiber word are updated together before control moves. A switch to 0,
 * or a fiber function that returns 0, goes back to the thread's own fiber.
 */
#include "nx/core/host_fiber.h"

#include "nx/core/dispatch.h"
#include "nx/core/guest_addresses.h"
#include "nx/core/host_thread_state.h"
#include "nx/core/process_exit.h"

#include <windows.h>

#include "nx/core/console.h"
#include <cstdio>
#include <cstring>
#include <new>

namespace nx {

namespace {

uint64_t load_u64(uint64_t address) {
    uint64_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

// The guest keeps its current fiber in the thread-type area its TLS page
// points at; the guest's own code reads it back.
void publish_current_fiber(const GuestContext* ctx, uint64_t guest_fiber) {
    const uint64_t area = load_u64(ctx->tpidrro_el0 + kTlsThreadTypePointer);
    std::memcpy(reinterpret_cast<void*>(area + kThreadTypeCurrentFiber), &guest_fiber,
                sizeof guest_fiber);
}

void WINAPI fiber_routine(void* parameter) {
    host_fiber_entry(static_cast<HostFiber*>(parameter));
}

// Records are keyed by address alone, so a guest object set up again at the same address finds its
// old record until forget_host_fiber drops it.
HostFiber* find_fiber(const HostThreadState& state, uint64_t guest_fiber) {
    for (HostFiber* fiber = state.fiber_list; fiber; fiber = fiber->next)
        if (fiber->guest_fiber == guest_fiber) return fiber;
    return nullptr;
}

HostFiber* make_fiber(HostThreadState& state, const GuestContext* ctx, uint64_t guest_fiber) {
    auto* fiber = new (std::nothrow) HostFiber{};
    if (!fiber) end_process(kExitRuntime);
    fiber->guest_fiber = guest_fiber;
    // The whole context is copied so that the TLS page and thread pointer stay those of the
    // creating thread; only the entry, the argument and the stack are then replaced.
    std::memcpy(&fiber->context, ctx, sizeof(GuestContext));
    fiber->context.pc = load_u64(guest_fiber + kFiberEntryOffset);
    fiber->context.x[0] = load_u64(guest_fiber + kFiberArgumentOffset);
    // The stack grows down, so it starts at base plus size, rounded down to 16 bytes: base
    // 0x3000200000 and size 0x4008 give 0x3000204000.
    fiber->context.sp = (load_u64(guest_fiber + kFiberStackSizeOffset) +
                         load_u64(guest_fiber + kFiberStackBaseOffset)) &
                        ~uint64_t{15};
    fiber->windows_fiber =
        CreateFiberEx(0, kHostFiberStackBytes, FIBER_FLAG_FLOAT_SWITCH, fiber_routine, fiber);
    if (!fiber->windows_fiber) end_process(kExitRuntime);
    fiber->next = state.fiber_list;
    state.fiber_list = fiber;
    nx::print(stdout, "Created host fiber guest=%#llx entry=%#llx stack=%#llx TLS=%#llx\n",
              static_cast<unsigned long long>(guest_fiber),
              static_cast<unsigned long long>(fiber->context.pc),
              static_cast<unsigned long long>(fiber->context.sp),
              static_cast<unsigned long long>(fiber->context.tpidrro_el0));
    return fiber;
}

// The TEB's fiber word (winnt.h's own reader trips the array-bounds warning).
void* current_windows_fiber() {
    return detail::read_teb_word(0x20);
}

// SwitchToFiber may only be called from a fiber, so the thread must become one before its first
// switch. The result is also the place that a switch to 0 returns to.
void ensure_own_fiber(HostThreadState& state) {
    if (state.own_fiber) return;
    // A thread that some other code already made a fiber keeps that fiber.
    void* own = IsThreadAFiber() ? current_windows_fiber()
                                 : ConvertThreadToFiberEx(nullptr, FIBER_FLAG_FLOAT_SWITCH);
    if (!own) {
        nx::print(stderr, "ConvertThreadToFiber failed %lu\n", GetLastError());
        end_process(kExitRuntime);
    }
    state.own_fiber = own;
}

} // namespace

void switch_guest_fiber(GuestContext* ctx) {
    HostThreadState& state = host_thread_state();
    ensure_own_fiber(state);
    const uint64_t guest_fiber = ctx->x[0];
    if (guest_fiber != 0) {
        HostFiber* fiber = find_fiber(state, guest_fiber);
        if (!fiber) fiber = make_fiber(state, ctx, guest_fiber);
        // Switching to the fiber that is already running would resume nothing.
        if (fiber == state.current_fiber) return;
        HostFiber* previous = state.current_fiber;
        state.current_fiber = fiber;
        publish_current_fiber(ctx, guest_fiber);
        SwitchToFiber(fiber->windows_fiber);
        // Runs once this flow is resumed, perhaps after several other switches, so its own
        // identity is put back from the local copy. It is null when the thread's own flow made the
        // switch.
        state.current_fiber = previous;
        publish_current_fiber(ctx, previous ? previous->guest_fiber : 0);
        return;
    }
    if (!state.current_fiber) {
        nx::print(stderr, "Fiber return without current fiber\n");
        end_process(kExitRuntime);
    }
    state.current_fiber = nullptr;
    publish_current_fiber(ctx, 0);
    SwitchToFiber(state.own_fiber);
}

void forget_host_fiber(uint64_t guest_fiber) {
    HostThreadState& state = host_thread_state();
    // Walking the links rather than the records lets the head and a middle record be unlinked the
    // same way. Without a match nothing happens.
    for (HostFiber** link = &state.fiber_list; *link; link = &(*link)->next) {
        HostFiber* fiber = *link;
        if (fiber->guest_fiber != guest_fiber) continue;
        // DeleteFiber on the running fiber would end the whole thread.
        if (fiber == state.current_fiber) {
            nx::print(stderr, "Cannot reinitialize the running fiber\n");
            end_process(kExitRuntime);
        }
        *link = fiber->next;
        DeleteFiber(fiber->windows_fiber);
        delete fiber;
        return;
    }
}

void host_fiber_entry(HostFiber* fiber) {
    nx::print(stdout, "Entering fiber %#llx\n",
              static_cast<unsigned long long>(fiber->guest_fiber));
    // The first dispatch runs the fiber function from its entry; X0 afterwards holds its result.
    dispatch(&fiber->context);
    if (fiber->context.x[0] != 0) {
        // The fiber function named the fiber to run next.
        fiber->context.pc = kGuestFiberSwitch;
        dispatch(&fiber->context);
    }
    HostThreadState& state = host_thread_state();
    state.current_fiber = nullptr;
    publish_current_fiber(&fiber->context, 0);
    // Returning from a Windows fiber routine exits the thread, so control is handed back by a
    // switch instead.
    SwitchToFiber(state.own_fiber);
    // A finished fiber has no code left to resume; only re-initialising its
    // guest object gives it a new start.
    nx::print(stderr, "Fiber %#llx resumed after its function returned\n",
              static_cast<unsigned long long>(fiber->guest_fiber));
    end_process(kExitMissingTarget);
}

} // namespace nx
