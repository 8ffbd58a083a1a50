// Memory for the renderer's own host-side records and guest-visible scratch.
#pragma once

#include <cstddef>

namespace nx::nvn {

// Zero-filled, committed read-write memory of `size` bytes, never returned to
// the system. Failure ends the process ("Graphics memory allocation failed").
void* graphics_allocate(size_t size);

} // namespace nx::nvn
