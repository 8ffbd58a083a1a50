// Environment switches of the guest contract and the dispatcher. Each is read
// once, on first use.
#pragma once

namespace nx::switches {

// VORELIN_TRACE_BOOT or VORELIN_TEST_CONFIRM present, whatever the value.
bool trace_boot();
// VORELIN_GUEST_LOOKUP_CACHE: on unless the value is exactly "0".
bool guest_lookup_cache();
// VORELIN_TRACE_THREAD_AFFINITY present, whatever the value.
bool trace_thread_affinity();

} // namespace nx::switches

namespace nx {

// Sets the process-wide trace switches and the lookup-cache switch from the
// environment; boot calls it once before any guest code runs.
void apply_contract_switches();

} // namespace nx
