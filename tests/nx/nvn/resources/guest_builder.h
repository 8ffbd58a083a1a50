// The bytes of a guest builder object (texture, sampler, window builders), as
// the stand-in guest driver reads them, filled field by field by offset.
#pragma once

#include <cstdint>
#include <cstring>

namespace nx::test {

struct alignas(8) GuestBuilder {
    uint8_t bytes[104] = {};
    GuestBuilder& set32(uint32_t offset, uint32_t value) {
        std::memcpy(bytes + offset, &value, 4);
        return *this;
    }
    GuestBuilder& setf(uint32_t offset, float value) {
        std::memcpy(bytes + offset, &value, 4);
        return *this;
    }
    GuestBuilder& set64(uint32_t offset, uint64_t value) {
        std::memcpy(bytes + offset, &value, 8);
        return *this;
    }
    uint64_t address() const { return reinterpret_cast<uintptr_t>(bytes); }
};

} // namespace nx::test
