#include "nx/core/contract_switches.h"

#include "nx/core/call_trace.h"
#include "nx/core/dispatch.h"
#include "nx/core/env_switch.h"

namespace nx::switches {

// switch VORELIN_TRACE_BOOT [off]: Present: the entry and boot trace: boot tasks, boot calls and
// movie calls are printed on standard error as the game reaches them. VORELIN_TEST_CONFIRM turns it
// on too.
bool trace_boot() {
    static const bool on =
        env::present("VORELIN_TRACE_BOOT") || env::present("VORELIN_TEST_CONFIRM");
    return on;
}

// switch VORELIN_GUEST_LOOKUP_CACHE [on]: "0": the dispatcher's per-thread lookup cache is off and
// every indirect branch searches the module tables.
bool guest_lookup_cache() {
    static const bool on = env::on_unless_exactly_zero("VORELIN_GUEST_LOOKUP_CACHE");
    return on;
}

// switch VORELIN_TRACE_THREAD_AFFINITY [off]: Present: each guest call that sets a thread's core
// mask is printed.
bool trace_thread_affinity() {
    static const bool on = env::present("VORELIN_TRACE_THREAD_AFFINITY");
    return on;
}

// switch NX_LINEAR_HEAP_WRITE_WATCH [off]: "1": the guest heap is reserved with write watch
// ("[heap-write-watch]" line), so that watched geometry can tell which pages the game wrote.
// Start-up sets it when NX_WATCHED_GEOMETRY is exactly "1" or "2" and it is unset.
bool linear_heap_write_watch() {
    return env::on_when_exactly_one("NX_LINEAR_HEAP_WRITE_WATCH");
}

} // namespace nx::switches

namespace nx {

void apply_contract_switches() {
    const uint32_t trace = switches::trace_boot() ? 1 : 0;
    entry_trace_enabled = trace;
    boot_trace_enabled = trace;
    lookup_cache_enabled = switches::guest_lookup_cache() ? 1 : 0;
}

} // namespace nx
