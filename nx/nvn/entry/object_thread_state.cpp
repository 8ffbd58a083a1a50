#include "nx/nvn/entry/object_thread_state.h"

#include "nx/core/host_thread_state.h"
#include "nx/core/process_exit.h"
#include "nx/nvn/entry/lock_order.h"

#include "nx/core/console.h"
#include <cstdio>
#include <cstdlib>

namespace nx::nvn {

namespace detail {

std::atomic<uint32_t> object_state_tls_index{kNoObjectTlsIndex};

namespace {

DWORD fls_index = FLS_OUT_OF_INDEXES;

[[noreturn]] void unavailable() {
    nx::print(stderr, "Graphics thread state unavailable (%lu)\n", GetLastError());
    nx::end_process(4);
}

// Runs on the ending thread (or when its primary fiber goes back to being a
// plain thread): the TLS slot is cleared first so nothing reaches the block
// once it is gone.
void WINAPI release_state(void* value) {
    auto* state = static_cast<ObjectThreadState*>(value);
    if (!state) return;
    const DWORD index = object_state_tls_index.load(std::memory_order_relaxed);
    if (TlsGetValue(index) == state) TlsSetValue(index, nullptr);
    if (state->replay) VirtualFree(state->replay, 0, MEM_RELEASE);
    VirtualFree(state, 0, MEM_RELEASE);
}

BOOL CALLBACK allocate_indexes(PINIT_ONCE, PVOID, PVOID*) {
    const DWORD index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES) return FALSE;
    fls_index = FlsAlloc(release_state);
    object_state_tls_index.store(index, std::memory_order_release);
    return TRUE;
}

INIT_ONCE indexes_once = INIT_ONCE_STATIC_INIT;

} // namespace

ObjectThreadState* make_object_thread_state() {
    if (!InitOnceExecuteOnce(&indexes_once, allocate_indexes, nullptr, nullptr)) unavailable();
    const DWORD index = object_state_tls_index.load(std::memory_order_acquire);
    if (auto* state = static_cast<ObjectThreadState*>(TlsGetValue(index))) return state;
    // Committed pages arrive zeroed, which is the block's start value.
    auto* state = static_cast<ObjectThreadState*>(
        VirtualAlloc(nullptr, sizeof(ObjectThreadState), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!state || !TlsSetValue(index, state)) unavailable();
    // Fiber-local data belongs to the fiber running now; only the thread's
    // own flow may hand the block to the slot, or deleting a guest fiber
    // would free the block of a thread that goes on using it.
    if (fls_index != FLS_OUT_OF_INDEXES &&
        (!IsThreadAFiber() || nx::host_thread_state().current_fiber == nullptr)) {
        if (FlsSetValue(fls_index, state)) state->owns_fls = 1;
    }
    return state;
}

ReplayLookupCaches* make_replay_lookup_caches(ObjectThreadState& state) {
    auto* caches = static_cast<ReplayLookupCaches*>(VirtualAlloc(
        nullptr, sizeof(ReplayLookupCaches), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!caches) unavailable();
    state.replay = caches;
    return caches;
}

// Lock order bookkeeping lives beside the block it writes.
namespace {
const char* lock_class_name(LockClass c) {
    switch (c) {
    case LockClass::object_registry:
        return "object registry lock (shared)";
    case LockClass::object_registry_writer:
        return "object registry lock (exclusive)";
    case LockClass::pool_publisher:
        return "pool publisher mutex";
    case LockClass::command_buffer:
        return "command buffer spin lock";
    case LockClass::list_park:
        return "list park lock";
    case LockClass::list_table:
        return "list table lock";
    }
    return "?";
}
} // namespace

void lock_order_violated(LockClass taken, uint32_t bad) {
    uint32_t first = 0;
    while (!(bad & (1u << first))) ++first;
    nx::print(stderr, "Graphics lock order violated: %s taken while holding %s\n",
              lock_class_name(taken), lock_class_name(static_cast<LockClass>(first)));
    nx::end_process(4);
}

void lock_order_missing(LockClass guarded, LockClass needed) {
    nx::print(stderr, "Graphics lock order violated: %s used without holding %s\n",
              lock_class_name(guarded), lock_class_name(needed));
    nx::end_process(4);
}

} // namespace detail

uint32_t held_lock_classes() {
    return kLockOrderCheck ? object_thread_state().held_locks : 0;
}

} // namespace nx::nvn
