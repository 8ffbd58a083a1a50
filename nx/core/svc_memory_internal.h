// State the memory kernel calls share between their units.
#pragma once

#include <cstdint>

namespace nx {

// The page MapSharedMemory gave the time service's shared memory, or 0.
uint64_t time_shared_page_address();

} // namespace nx
