/*
 * Makes a thread's state block on first request and keeps its pointer in a TLS slot. The slot
 * index is allocated once for the process, while each thread gets a block of its own. A failure at
 * either step ends the process.
 */
#include "nx/core/host_thread_state.h"
#include "nx/core/process_exit.h"

#include <windows.h>

#include "nx/core/console.h"
#include <cstdio>
#include <cstdlib>

namespace nx::detail {

// This start value is above the TEB slot count, so the inline reader returns null until an index
// is stored.
std::atomic<uint32_t> host_state_tls_index{kNoTlsIndex};

namespace {

BOOL CALLBACK allocate_tls_index(PINIT_ONCE, PVOID, PVOID*) {
    const DWORD index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES) return FALSE;
    host_state_tls_index.store(index, std::memory_order_release);
    return TRUE;
}

INIT_ONCE tls_index_once = INIT_ONCE_STATIC_INIT;

} // namespace

HostThreadState* make_host_thread_state() {
    if (!InitOnceExecuteOnce(&tls_index_once, allocate_tls_index, nullptr, nullptr)) {
        nx::print(stderr, "Host thread state unavailable (%lu)\n", GetLastError());
        nx::end_process(4);
    }
    const DWORD index = host_state_tls_index.load(std::memory_order_acquire);
    // An index of 64 or more is beyond the inline reader, so later calls come here too and must
    // find the existing block.
    if (auto* state = static_cast<HostThreadState*>(TlsGetValue(index))) return state;
    // Committed pages arrive zeroed, which is the state's start value.
    auto* state = static_cast<HostThreadState*>(
        VirtualAlloc(nullptr, sizeof(HostThreadState), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!state || !TlsSetValue(index, state)) {
        nx::print(stderr, "Host thread state unavailable (%lu)\n", GetLastError());
        nx::end_process(4);
    }
    return state;
}

} // namespace nx::detail
