/*
 * Computes SHA-1 digests and their hexadecimal forms. update may be called any number of times; it
 * passes full 64-byte blocks to block and keeps the remainder in buffer_, and finish pads that
 * remainder and writes out the state. Between calls used_ stays below 64, which finish relies on
 * for its first padding byte.
 */
#include "nx/nvn/shader/sha1.h"

#include <algorithm>
#include <cstring>

namespace nx::nvn {
namespace {

// n must be 1 to 31; with 0 the right shift would be by 32, which is undefined.
constexpr uint32_t rotl(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

std::string hex_digits(const std::array<uint8_t, 20>& digest, size_t bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out(bytes * 2, '0');
    for (size_t i = 0; i < bytes; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    return out;
}

} // namespace

Sha1::Sha1() : state_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u} {}

// Reads exactly 64 bytes, assembled big-endian byte by byte, so neither alignment nor host byte
// order matters. The additions depend on 32-bit unsigned wrapping.
void Sha1::block(const uint8_t* p) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 |
               uint32_t(p[4 * i + 2]) << 8 | uint32_t(p[4 * i + 3]);
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
}

void Sha1::update(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    length_ += size;
    // A partly filled buffer has to be completed first to keep the bytes in order; if it is still
    // not full, all input has been taken.
    if (used_) {
        size_t take = std::min(size, sizeof buffer_ - used_);
        std::memcpy(buffer_ + used_, p, take);
        used_ += take;
        p += take;
        size -= take;
        if (used_ < sizeof buffer_) return;
        block(buffer_);
        used_ = 0;
    }
    // Whole blocks are hashed straight from the caller's memory; only the tail, under 64 bytes, is
    // copied.
    for (; size >= 64; p += 64, size -= 64) block(p);
    std::memcpy(buffer_, p, size);
    used_ = size;
}

std::array<uint8_t, 20> Sha1::finish() {
    const uint64_t bits = length_ * 8;
    buffer_[used_++] = 0x80;
    // The length needs the last 8 bytes of a block. With 55 bytes pending, used_ becomes 56 and
    // one block is enough; with 60 it becomes 61, so this block is zero-filled and hashed and the
    // length goes into a second one.
    if (used_ > 56) {
        std::memset(buffer_ + used_, 0, 64 - used_);
        block(buffer_);
        used_ = 0;
    }
    std::memset(buffer_ + used_, 0, 56 - used_);
    for (int i = 0; i < 8; ++i) buffer_[56 + i] = uint8_t(bits >> (56 - 8 * i));
    block(buffer_);
    std::array<uint8_t, 20> digest;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = uint8_t(state_[i] >> (24 - 8 * j));
    return digest;
}

std::string sha1_hex(const void* data, size_t size) {
    Sha1 sha;
    sha.update(data, size);
    return hex_digits(sha.finish(), 20);
}

// Eight digest bytes give 16 digits: the three bytes "abc" give a9993e364706816a.
std::string shader_key(const void* data, size_t size) {
    Sha1 sha;
    sha.update(data, size);
    return hex_digits(sha.finish(), 8);
}

} // namespace nx::nvn
