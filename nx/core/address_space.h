// Reservations and commits of the fixed guest address space. These calls are
// stateless; the boot keeps what they produced in the guest memory state.
#pragma once

#include <cstdint>

namespace nx {

// Commits [address, address + size) read-write, reserving it first when it is
// not reserved yet. False when the range cannot be had at exactly that address.
bool commit_guest_range(uint64_t address, uint64_t size);

// Reserves the 1 GiB stack region without access and commits the main stack.
bool reserve_stack_region();

// Commits the main TLS page and links it to its thread-type area.
bool commit_main_tls_page();

// Commits the TLS page of guest thread record i (0..63) and links it likewise.
bool commit_thread_tls_page(unsigned record);

// Reserves the 4 GiB heap at its fixed base, optionally write-watched. Sets
// *error to the system error code on failure.
bool reserve_heap(bool write_watch, unsigned long* error);

// Reserves the 64 GiB alias region at the first free candidate base; 0 when
// none is free.
uint64_t reserve_alias_region();

} // namespace nx
