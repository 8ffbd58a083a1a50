// Copies between guest and host memory that answer false instead of
// faulting: the smoothing hooks run inside the game's own functions, on
// objects they do not own, which another guest thread may free or rewrite
// while they look. A page that is unmapped, decommitted mid-copy or guarded
// gives false; a guard page the copy tripped is guarded again, so whoever
// watches it still sees the next touch.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx::pace {

// False for a null source, a null destination, a range that wraps, or a
// fault during the copy (the destination may then hold part of the bytes).
// Zero bytes from a non-null source answer true and touch nothing.
bool guarded_guest_read(uint64_t source, void* destination, size_t size);

// The same with the guest on the receiving side; in addition the two ranges
// must not overlap. A fault may leave the guest range partly written.
bool guarded_guest_write(uint64_t destination, const void* source, size_t size);

template <typename T> bool guarded_guest_read(uint64_t source, T& out) {
    return guarded_guest_read(source, &out, sizeof(T));
}

} // namespace nx::pace
