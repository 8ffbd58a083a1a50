// Copies between guest and host memory that answer false instead of
// faulting: the smoothing hooks run inside the game's own functions, on
// objects they do not own, which another guest thread may free or rewrite
// while they look. A page that is unmapped, decommitted mid-copy or guarded
// gives false; a guard page the copy tripped is guarded again, so whoever
// watches it still sees the next touch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <xmmintrin.h>

namespace nx::pace {

// Any length, out of line. False for a null source, a null destination, a
// range that wraps, or a fault during the copy (the destination may then
// hold part of the bytes). Zero bytes from a non-null source answer true and
// touch nothing.
bool guarded_guest_read_any(uint64_t source, void* destination, size_t size);

// The same with the guest on the receiving side; in addition the two ranges
// must not overlap. A fault may leave the guest range partly written.
bool guarded_guest_write(uint64_t destination, const void* source, size_t size);

namespace guarded_detail {

// Reads of a length known where they are written (a link, a word, a matrix)
// are copied in place: the hooks make over a hundred of them a frame, each
// only a few bytes, and a call into the general copy cost several times the
// bytes themselves. Each load is preceded by a marker the fault filter
// recognises, an eight-byte no-op carrying a tag and a seven-byte no-op
// carrying the distance to the load's failure exit, so a fault on the load
// resumes there with every register as the load found it.
inline constexpr size_t kInPlaceLimit = 64;

// Read with the builtin, which is always inlined: a function with many
// reads reached the inlining limit and called the atomic's own load for each.
extern bool filter_ready;
void install_filter();

[[gnu::always_inline]] inline void ensure_filter() {
    if (!__atomic_load_n(&filter_ready, __ATOMIC_ACQUIRE)) [[unlikely]]
        install_filter();
}

// The range the load reads, so the compiler orders it after the host's own
// stores to the same bytes.
template <size_t N> struct Bytes { char b[N]; };
template <size_t N> const Bytes<N>& bytes_at(uintptr_t from) {
    return *reinterpret_cast<const Bytes<N>*>(from);
}

// Tag 0x5247584e; the distance is from the load's first byte. The loads are
// volatile: GCC 12 drops an output-carrying asm goto whose output nobody
// reads, and a load made only to learn whether a page is readable would then
// answer true for any page.
#define NX_GUARDED_LOAD_MARK                                                                       \
    ".byte 0x0f, 0x1f, 0x84, 0x00\n\t.long 0x5247584e\n\t"                                         \
    ".byte 0x0f, 0x1f, 0x80\n\t.long %l[fault] - 1f\n1:\t"

[[gnu::always_inline]] inline bool load_16(uintptr_t from, void* to) {
    using Vector = long long __attribute__((vector_size(16)));
    Vector v;
    asm volatile goto(NX_GUARDED_LOAD_MARK "movdqu (%1), %0"
                      : "=x"(v)
                      : "r"(from), "m"(bytes_at<16>(from))
                      :
                      : fault);
    std::memcpy(to, &v, 16);
    return true;
fault:
    __attribute__((cold));
    return false;
}

[[gnu::always_inline]] inline bool load_8(uintptr_t from, void* to) {
    uint64_t v;
    asm volatile goto(NX_GUARDED_LOAD_MARK "movq (%1), %0"
                      : "=r"(v)
                      : "r"(from), "m"(bytes_at<8>(from))
                      :
                      : fault);
    std::memcpy(to, &v, 8);
    return true;
fault:
    __attribute__((cold));
    return false;
}

[[gnu::always_inline]] inline bool load_4(uintptr_t from, void* to) {
    uint32_t v;
    asm volatile goto(NX_GUARDED_LOAD_MARK "movl (%1), %0"
                      : "=r"(v)
                      : "r"(from), "m"(bytes_at<4>(from))
                      :
                      : fault);
    std::memcpy(to, &v, 4);
    return true;
fault:
    __attribute__((cold));
    return false;
}

[[gnu::always_inline]] inline bool load_2(uintptr_t from, void* to) {
    uint32_t v;
    asm volatile goto(NX_GUARDED_LOAD_MARK "movzwl (%1), %0"
                      : "=r"(v)
                      : "r"(from), "m"(bytes_at<2>(from))
                      :
                      : fault);
    std::memcpy(to, &v, 2); // the low half, the order the bytes were read in
    return true;
fault:
    __attribute__((cold));
    return false;
}

[[gnu::always_inline]] inline bool load_1(uintptr_t from, void* to) {
    uint32_t v;
    asm volatile goto(NX_GUARDED_LOAD_MARK "movzbl (%1), %0"
                      : "=r"(v)
                      : "r"(from), "m"(bytes_at<1>(from))
                      :
                      : fault);
    *static_cast<uint8_t*>(to) = static_cast<uint8_t>(v);
    return true;
fault:
    __attribute__((cold));
    return false;
}

#undef NX_GUARDED_LOAD_MARK

// `size` is a constant at every caller, so each test below folds away and
// only the loads the length needs remain.
[[gnu::always_inline]] inline bool read_in_place(uintptr_t from, uint8_t* to, size_t size) {
    ensure_filter();
    if (size >= 16 && !load_16(from, to)) return false;
    if (size >= 32 && !load_16(from + 16, to + 16)) return false;
    if (size >= 48 && !load_16(from + 32, to + 32)) return false;
    if (size >= 64 && !load_16(from + 48, to + 48)) return false;
    size_t at = size & ~size_t{15};
    if ((size & 8) && !load_8(from + at, to + at)) return false;
    at += size & 8;
    if ((size & 4) && !load_4(from + at, to + at)) return false;
    at += size & 4;
    if ((size & 2) && !load_2(from + at, to + at)) return false;
    at += size & 2;
    if ((size & 1) && !load_1(from + at, to + at)) return false;
    return true;
}

} // namespace guarded_detail

// The read every hook makes. A length known at the call and at most 64 bytes
// is copied in place; any other goes to the general copy. Both answer alike.
[[gnu::always_inline]] inline bool guarded_guest_read(uint64_t source, void* destination,
                                                      size_t size) {
    if (__builtin_constant_p(size) && size != 0 && size <= guarded_detail::kInPlaceLimit) {
        const auto host = reinterpret_cast<uintptr_t>(destination);
        if (source == 0 || destination == nullptr || source > UINT64_MAX - size ||
            host > UINTPTR_MAX - size)
            return false;
        return guarded_detail::read_in_place(static_cast<uintptr_t>(source),
                                             static_cast<uint8_t*>(destination), size);
    }
    return guarded_guest_read_any(source, destination, size);
}

// Loads of a guest range the caller has already checked (not 0, not
// wrapping), for a pass that works on the bytes as it loads them instead of
// copying them first. Each load answers false on a fault, with `out`
// untouched.
class GuardedLoads {
public:
    GuardedLoads() { guarded_detail::ensure_filter(); }
    [[gnu::always_inline]] bool load_8(uint64_t source, void* out) const {
        return guarded_detail::load_8(static_cast<uintptr_t>(source), out);
    }
    [[gnu::always_inline]] bool load_16(uint64_t source, void* out) const {
        return guarded_detail::load_16(static_cast<uintptr_t>(source), out);
    }
    [[gnu::always_inline]] bool load_4(uint64_t source, void* out) const {
        return guarded_detail::load_4(static_cast<uintptr_t>(source), out);
    }
    [[gnu::always_inline]] bool load_2(uint64_t source, void* out) const {
        return guarded_detail::load_2(static_cast<uintptr_t>(source), out);
    }
    [[gnu::always_inline]] bool load_1(uint64_t source, void* out) const {
        return guarded_detail::load_1(static_cast<uintptr_t>(source), out);
    }
    // One 4x4 float matrix as its four rows; false as soon as one faults.
    [[gnu::always_inline]] bool load_matrix(uint64_t source, __m128 rows[4]) const {
        return load_16(source, &rows[0]) && load_16(source + 16, &rows[1]) &&
               load_16(source + 32, &rows[2]) && load_16(source + 48, &rows[3]);
    }
};

template <typename T> bool guarded_guest_read(uint64_t source, T& out) {
    return guarded_guest_read(source, &out, sizeof(T));
}

} // namespace nx::pace
