// Guest buffers that a service writes its answer into. The guest may name
// any address; the pages are checked first, so a bad pointer makes the
// service write nothing rather than fault the host or leave a buffer half
// written.
#pragma once

#include "nx/hle/ipc_message.h"

#include <cstddef>
#include <cstdint>

namespace nx::hle {

// Guest buffers end at or below this address.
inline constexpr uint64_t kGuestAddressLimit = 0x8000000000;

// True when [address, address + size) is non-empty, non-null, ends at or
// below the guest address limit and lies wholly in committed, writable pages.
bool guest_range_writable(uint64_t address, uint64_t size);

// Zeroes the whole buffer and puts `head` at its start; writes nothing and
// returns false when the buffer is not writable guest memory or is smaller
// than the head.
bool fill_guest_buffer(const GuestBuffer& buffer, const void* head, size_t head_size);

} // namespace nx::hle
