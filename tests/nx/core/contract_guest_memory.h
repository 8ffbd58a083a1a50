// Guest memory for contract tests: the fixed pages of tests/support, and a
// TLS page laid out as boot lays out the real ones.
#pragma once

#include "nx/core/guest_addresses.h"
#include "tests/support/fixed_guest_pages.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace nx::test {

// A TLS page whose thread-type pointer names its own thread-type area.
struct alignas(4096) GuestTlsPage {
    uint8_t bytes[4096];

    GuestTlsPage() {
        std::memset(bytes, 0, sizeof bytes);
        store<uint64_t>(address() + kTlsThreadTypePointer, address() + kTlsThreadTypeArea);
    }
    uint64_t address() const { return reinterpret_cast<uint64_t>(bytes); }
    uint64_t current_fiber() const {
        return load<uint64_t>(address() + kTlsThreadTypeArea + kThreadTypeCurrentFiber);
    }
};

} // namespace nx::test
