#include "nx/plat/com_apartment.h"

#include <windows.h>

#include <objbase.h>

#include <cstdint>
#include <type_traits>

namespace nx::plat {

namespace {

enum ComState : uint8_t { kComUntried = 0, kComReady = 1, kComFailed = 2 };

// A plain byte: mingw's emulated TLS must never run a destructor for it. The
// apartment is left joined for the thread's life, so nothing is released.
thread_local uint8_t t_com_state = kComUntried;
static_assert(std::is_trivially_destructible_v<decltype(t_com_state)>);

} // namespace

bool ensure_com_apartment() {
    if (t_com_state == kComUntried) {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        t_com_state = SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE ? kComReady : kComFailed;
    }
    return t_com_state == kComReady;
}

} // namespace nx::plat
