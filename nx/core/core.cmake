# Guest contract, host thread state, entry trace, system tick, traps,
# dispatcher, lookup cache and host fibers. Whatever links the dispatcher also
# links the guest code's module tables (guest, guest_tables or its own).
target_sources(nx_core PRIVATE
    call_trace.cpp
    console.cpp
    contract_switches.cpp
    dispatch.cpp
    fp_rounding.cpp
    guest_trap.cpp
    host_fiber.cpp
    host_thread_state.cpp
    process_exit.cpp
    quiet_read.cpp
    system_tick.cpp)
