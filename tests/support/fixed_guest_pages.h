// Guest memory a test writes: committed pages at a fixed guest address
// (guest addresses are host addresses), released when the object goes, and
// unaligned loads and stores of guest values.
#pragma once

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

} // namespace nx::test
