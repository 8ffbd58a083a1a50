// Guest memory for contract tests: committed pages at a fixed guest address
// (guest addresses are host addresses), and a TLS page laid out as boot lays
// out the real ones.
#pragma once

#include "nx/core/guest_addresses.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace nx::test {

class FixedGuestPages {
public:
    FixedGuestPages(uint64_t address, uint64_t size) : size_(size) {
        base_ = VirtualAlloc(reinterpret_cast<void*>(address), size, MEM_RESERVE | MEM_COMMIT,
                             PAGE_READWRITE);
    }
    ~FixedGuestPages() {
        if (base_) VirtualFree(base_, 0, MEM_RELEASE);
    }
    FixedGuestPages(const FixedGuestPages&) = delete;
    FixedGuestPages& operator=(const FixedGuestPages&) = delete;

    bool ok() const { return base_ != nullptr; }
    uint64_t address() const { return reinterpret_cast<uint64_t>(base_); }
    uint64_t size() const { return size_; }

private:
    void* base_;
    uint64_t size_;
};

template <typename T> void store(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}
template <typename T> T load(uint64_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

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
