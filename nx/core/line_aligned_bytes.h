// Byte vectors whose storage starts on a 64-byte cache line: copies between
// line-aligned ranges can write whole lines without reading them first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace nx {

template <typename T> struct LineAlignedAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlignment{64};

    LineAlignedAllocator() = default;
    template <typename U> LineAlignedAllocator(const LineAlignedAllocator<U>&) {}

    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
    void deallocate(T* p, size_t) { ::operator delete(p, kAlignment); }

    template <typename U> bool operator==(const LineAlignedAllocator<U>&) const { return true; }
};

using LineAlignedBytes = std::vector<uint8_t, LineAlignedAllocator<uint8_t>>;

} // namespace nx
