#include "nx/fast/front_end_state.h"

#include "nx/core/env_switch.h"

#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace nx::fast {

// The heap's blocks are aligned enough for the block's members.
static_assert(alignof(FrontEndThreadState) <= MEMORY_ALLOCATION_ALIGNMENT);

FrontEndThreadState* make_front_end_thread_state() {
    HostThreadState& host = host_thread_state();
    if (!host.front_end)
        host.front_end = static_cast<FrontEndThreadState*>(
            HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(FrontEndThreadState)));
    if (!host.front_end) std::abort();
    return host.front_end;
}

int parse_front_end_mode(const char* value) {
    if (!value) return 1;
    // strtoll with a clamp: Windows' long is 32 bits, and the value must not
    // depend on its width.
    const long long n = std::strtoll(value, nullptr, 10);
    if (n == 0) return 0;
    if (n == 2) return 2;
    return 1;
}

// switch VORELIN_VULKAN_ENGINE_FRONT_END [1]: engine front-end functions: 0 run the game's own
// code; 1 host replacements recording typed packets; 2 the same with every packet checked and
// request counts printed. Read by each thread at its first call of each function.
int read_front_end_mode() {
    const auto v = env::value("VORELIN_VULKAN_ENGINE_FRONT_END");
    return parse_front_end_mode(v ? v->c_str() : nullptr);
}

} // namespace nx::fast
