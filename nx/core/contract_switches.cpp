#include "nx/core/contract_switches.h"

#include "nx/core/call_trace.h"
#include "nx/core/dispatch.h"
#include "nx/core/env_switch.h"

namespace nx::switches {

bool trace_boot() {
    static const bool on =
        env::present("VORELIN_TRACE_BOOT") || env::present("VORELIN_TEST_CONFIRM");
    return on;
}

bool guest_lookup_cache() {
    static const bool on = env::on_unless_exactly_zero("VORELIN_GUEST_LOOKUP_CACHE");
    return on;
}

bool trace_thread_affinity() {
    static const bool on = env::present("VORELIN_TRACE_THREAD_AFFINITY");
    return on;
}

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
