# Guest contract, host thread state, entry trace, system tick, traps,
# dispatcher, lookup cache and host fibers. Whatever links the dispatcher also
# links the guest code's module tables (guest, guest_tables or its own).
nx_library(nx_core
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/call_trace.cpp
        ${CMAKE_CURRENT_LIST_DIR}/contract_switches.cpp
        ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
        ${CMAKE_CURRENT_LIST_DIR}/guest_trap.cpp
        ${CMAKE_CURRENT_LIST_DIR}/host_fiber.cpp
        ${CMAKE_CURRENT_LIST_DIR}/host_thread_state.cpp
        ${CMAKE_CURRENT_LIST_DIR}/process_exit.cpp
        ${CMAKE_CURRENT_LIST_DIR}/quiet_read.cpp
        ${CMAKE_CURRENT_LIST_DIR}/system_tick.cpp
    DEPS nx_movie)
