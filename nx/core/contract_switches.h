// Environment switches of the guest contract, the dispatcher and the boot.
// Each is read once, on first use, unless it says otherwise.
#pragma once

namespace nx::switches {

// VORELIN_TRACE_BOOT or VORELIN_TEST_CONFIRM present, whatever the value.
bool trace_boot();
// VORELIN_GUEST_LOOKUP_CACHE: on unless the value is exactly "0".
bool guest_lookup_cache();
// VORELIN_TRACE_THREAD_AFFINITY present, whatever the value.
bool trace_thread_affinity();
// NX_LINEAR_HEAP_WRITE_WATCH: on only when exactly "1". Read at each boot,
// after the default switches have had their say.
bool linear_heap_write_watch();

} // namespace nx::switches

namespace nx {

// Sets the process-wide trace switches and the lookup-cache switch from the
// environment; boot calls it once before any guest code runs.
void apply_contract_switches();

} // namespace nx
