#include "nx/nvn/entry/graphics_memory.h"

#include "nx/nvn/entry/graphics_error.h"

#include <windows.h>

namespace nx::nvn {

void* graphics_allocate(size_t size) {
    // A zero-byte request still gets a distinct page rather than the failure
    // the system reports for it.
    void* memory = VirtualAlloc(nullptr, size ? size : 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!memory) fatal_graphics_error("Graphics memory allocation failed");
    return memory;
}

} // namespace nx::nvn
