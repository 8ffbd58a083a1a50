// Reads of guest memory that may point anywhere: they check the pages first
// and fail quietly instead of faulting.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx {

// Copies size bytes at address when every byte lies in committed, readable
// pages; returns false (and leaves out untouched) otherwise.
bool read_guest_quietly(uint64_t address, void* out, size_t size);

template <typename T> bool read_guest_quietly(uint64_t address, T& out) {
    return read_guest_quietly(address, &out, sizeof(T));
}

// True when every byte of [address, address + size) lies in committed,
// readable pages (also for size 0); false when the range wraps.
bool guest_range_readable(uint64_t address, uint64_t size);

// How many bytes from address, at most max, can be read without leaving the
// memory region that holds address; 0 when that page is not committed, is
// no-access or is a guard page.
size_t readable_guest_bytes(uint64_t address, size_t max);

} // namespace nx
