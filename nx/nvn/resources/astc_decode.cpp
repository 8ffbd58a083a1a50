/*
 * Decodes ASTC-compressed images into tightly packed 8-bit RGBA, covering 2D blocks with the LDR
 * endpoint modes. The image entry point counts rows of blocks over the layers, splits them between
 * threads when the image is large enough, and has each part decode one block at a time into a
 * small texel buffer that is then copied, clipped, to the destination. Within a block, the mode
 * bits settle the layout, the endpoint colours and the weight grid are unpacked as integer
 * sequences, lookup tables turn both into usable values, and each texel blends two endpoints. A
 * block that can't be decoded gets a fixed error colour and adds to the returned count, so one bad
 * block doesn't stop the image. The tables are the only state the threads share, and they are
 * constant once built.
 */
#include "nx/nvn/resources/astc_decode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>
#include <vector>

namespace nx::nvn {
namespace {

// The integer sequence ranges in encoding order: trits, quints and plain
// bits of each. Weights use the first twelve, colour values 6 (index 4) up.
struct IseRange {
    // No row sets both trits and quints, so a range has 1, 3 or 5 times 2^bits levels. `{1, 0, 2}`
    // gives 3 * 4 = 12.
    uint8_t trits, quints, bits;
};
constexpr IseRange kRanges[21] = {
    {0, 0, 1}, {1, 0, 0}, {0, 0, 2}, {0, 1, 0}, {1, 0, 1}, {0, 0, 3}, {0, 1, 1},
    {1, 0, 2}, {0, 0, 4}, {0, 1, 2}, {1, 0, 3}, {0, 0, 5}, {0, 1, 3}, {1, 0, 4},
    {0, 0, 6}, {0, 1, 4}, {1, 0, 5}, {0, 0, 7}, {0, 1, 5}, {1, 0, 6}, {0, 0, 8},
};
constexpr uint32_t kFirstColourRange = 4;

// Size in bits of a sequence: the plain bits of each value, plus 8 bits per five trits or 7 bits
// per three quints, rounded up for a partial group. Seven values of range 4 take 7 * 1 + (56 + 4)
// / 5 = 19 bits.
constexpr uint32_t ise_bits(uint32_t count, uint32_t range) {
    const IseRange r = kRanges[range];
    return count * r.bits + (r.trits ? (8 * count + 4) / 5 : 0) +
           (r.quints ? (7 * count + 2) / 3 : 0);
}

// A 128-bit block read as little-endian bits; reads stop at `end`, so the
// bits past a sequence's own length read as zero.
struct Bits {
    // `lo` holds bits 0 to 63 of the block and `hi` bits 64 to 127.
    uint64_t lo, hi;
    uint32_t operator()(uint32_t pos, uint32_t count) const {
        if (count == 0) return 0;
        uint64_t v;
        if (pos >= 64) {
            v = hi >> (pos - 64);
        } else if (pos == 0) {
            v = lo;
        } else {
            v = (lo >> pos) | (hi << (64 - pos));
        }
        return static_cast<uint32_t>(v & ((uint64_t{1} << count) - 1));
    }
};

// Copying bytes avoids any alignment demand on `p`. The bit numbering relies on a little-endian
// host, where byte 0 of the block becomes bits 0 to 7 of `lo`.
Bits load_bits(const uint8_t* p) {
    Bits b;
    std::memcpy(&b.lo, p, 8);
    std::memcpy(&b.hi, p + 8, 8);
    return b;
}

// Mirrors all 128 bits, so bit 127 becomes bit 0. Weights are stored from the top of the block
// downwards, and this lets decode_ise read them forwards like the colours. Each half is mirrored
// within its bytes, then byte-swapped, and the halves change places.
Bits reversed(const Bits& b) {
    auto rev = [](uint64_t v) {
        v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
        v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
        v = ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
        return __builtin_bswap64(v);
    };
    return Bits{rev(b.hi), rev(b.lo)};
}

// Reads `count` values of `range` starting at bit `start`; returns them as
// (trit or quint) << bits | low bits.
void decode_ise(const Bits& src, uint32_t start, uint32_t count, uint32_t range, uint8_t* out) {
    const IseRange r = kRanges[range];
    const uint32_t end = start + ise_bits(count, range);
    uint32_t pos = start;
    // `pos` moves on by the full `n` even when the read is cut short at `end`. A last group with
    // fewer than five trits or three quints therefore still runs through the whole layout, with
    // zeros for what isn't stored.
    auto read = [&](uint32_t n) {
        uint32_t v = 0;
        if (pos < end) v = src(pos, std::min(n, end - pos));
        pos += n;
        return v;
    };
    const uint32_t b = r.bits;
    if (r.trits) {
        for (uint32_t i = 0; i < count; i += 5) {
            // Five values share one 8-bit trit code `t`, whose pieces of 2, 2, 1, 2 and 1 bits sit
            // after each value's plain bits. The reads must keep this interleaved order, since
            // each one advances `pos`.
            uint32_t m[5], t;
            m[0] = read(b);
            t = read(2);
            m[1] = read(b);
            t |= read(2) << 2;
            m[2] = read(b);
            t |= read(1) << 4;
            m[3] = read(b);
            t |= read(2) << 5;
            m[4] = read(b);
            t |= read(1) << 7;
            uint32_t c, t0, t1, t2, t3, t4;
            // Unpacks `t` to five digits of 0 to 2. Three set bits at positions 2 to 4 mean the
            // last two digits are both 2, and the others come from the remaining bits: 0x1C gives
            // c = 0 and the digits 0, 0, 0, 2, 2.
            if (((t >> 2) & 7) == 7) {
                c = ((t >> 5) << 2) | (t & 3);
                t4 = 2;
                t3 = 2;
            } else {
                c = t & 0x1F;
                if (((t >> 5) & 3) == 3) {
                    t4 = 2;
                    t3 = (t >> 7) & 1;
                } else {
                    t4 = (t >> 7) & 1;
                    t3 = (t >> 5) & 3;
                }
            }
            if ((c & 3) == 3) {
                t2 = 2;
                t1 = (c >> 4) & 1;
                // Masking the low bit with the inverse of the high one keeps the digit at 2 or
                // less, so the bit pair 11 reads as 2 and not 3.
                t0 = (((c >> 3) & 1) << 1) | (((c >> 2) & 1) & ~((c >> 3) & 1));
            } else if (((c >> 2) & 3) == 3) {
                t2 = 2;
                t1 = 2;
                t0 = c & 3;
            } else {
                t2 = (c >> 4) & 1;
                t1 = (c >> 2) & 3;
                t0 = (((c >> 1) & 1) << 1) | ((c & 1) & ~((c >> 1) & 1));
            }
            const uint32_t tr[5] = {t0, t1, t2, t3, t4};
            // Digits past `count` are dropped, so `out` needs room for exactly `count` bytes. With
            // b = 1, a trit of 2 and a plain bit of 1 are written as (2 << 1) | 1 = 5.
            for (uint32_t k = 0; k < 5 && i + k < count; ++k) {
                out[i + k] = static_cast<uint8_t>((tr[k] << b) | m[k]);
            }
        }
    } else if (r.quints) {
        for (uint32_t i = 0; i < count; i += 3) {
            // Three values share a 7-bit quint code `q`, split into 3, 2 and 2 bits after each
            // value's plain bits.
            uint32_t m[3], q;
            m[0] = read(b);
            q = read(3);
            m[1] = read(b);
            q |= read(2) << 3;
            m[2] = read(b);
            q |= read(2) << 5;
            uint32_t q0, q1, q2;
            // This pattern marks the first two digits as both 4, leaving the rest of the code for
            // the third: q = 6 gives 4, 4, 0. When bit 0 is set the other two bits are masked off,
            // so q2 stops at 4.
            if (((q >> 1) & 3) == 3 && ((q >> 5) & 3) == 0) {
                const uint32_t q_0 = q & 1;
                q2 = (q_0 << 2) | ((((q >> 4) & 1) & ~q_0) << 1) | (((q >> 3) & 1) & ~q_0);
                q1 = 4;
                q0 = 4;
            } else {
                uint32_t c;
                if (((q >> 1) & 3) == 3) {
                    q2 = 4;
                    c = (((q >> 3) & 3) << 3) | ((~(q >> 5) & 3) << 1) | (q & 1);
                } else {
                    q2 = (q >> 5) & 3;
                    c = q & 0x1F;
                }
                // Bits 1 and 2 of `c` can't both be set here, as the tests above have taken those
                // codes. With 5 meaning that q1 is 4, the low three bits otherwise stay within 0
                // to 4, a valid quint.
                if ((c & 7) == 5) {
                    q1 = 4;
                    q0 = (c >> 3) & 3;
                } else {
                    q1 = (c >> 3) & 3;
                    q0 = c & 7;
                }
            }
            const uint32_t qu[3] = {q0, q1, q2};
            for (uint32_t k = 0; k < 3 && i + k < count; ++k) {
                out[i + k] = static_cast<uint8_t>((qu[k] << b) | m[k]);
            }
        }
    } else {
        for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(read(b));
    }
}

// Widens a `from`-bit value to `to` bits by repeating its pattern from the top down, so zero stays
// zero and all ones stay all ones. Widening 5 (101) from 3 to 8 bits ORs 160, 20 and 2 into 182
// (10110110). A `from` of 0 returns early because the loop's shift would never change.
uint32_t replicate(uint32_t v, uint32_t from, uint32_t to) {
    if (from == 0) return 0;
    uint32_t out = 0;
    int shift = static_cast<int>(to) - static_cast<int>(from);
    while (shift > -static_cast<int>(from)) {
        out |= shift >= 0 ? v << shift : v >> -shift;
        shift -= static_cast<int>(from);
    }
    return out & ((1u << to) - 1);
}

// Maps the symbols decode_ise returns to their real values, indexed by range and then symbol:
// `colour` to 0..255 and `weight` to 0..64. Colour rows below kFirstColourRange stay zero and must
// not be used.
struct Tables {
    std::array<std::array<uint8_t, 256>, 21> colour{};
    std::array<std::array<uint8_t, 32>, 12> weight{};
};

uint32_t bit(uint32_t v, uint32_t n) {
    return (v >> n) & 1;
}

Tables make_tables() {
    Tables t;
    for (uint32_t range = kFirstColourRange; range < 21; ++range) {
        const IseRange r = kRanges[range];
        const uint32_t levels = (r.trits ? 3u : r.quints ? 5u : 1u) << r.bits;
        for (uint32_t v = 0; v < levels; ++v) {
            const uint32_t m = v & ((1u << r.bits) - 1);
            const uint32_t d = v >> r.bits;
            uint32_t out;
            if (!r.trits && !r.quints) {
                out = replicate(m, r.bits, 8);
            } else {
                // For trit and quint ranges the lowest plain bit mirrors the result: `a` is all
                // ones when it is set, and the XOR flips the scaled value. `d * C` spaces the
                // digits and `B` spreads the other plain bits. In range 4, symbol 4 gives 408 >> 2
                // = 102, while symbol 5 gives (408 ^ 511) >> 2 = 25, then 25 | 128 = 153, which is
                // 255 - 102. Symbols are therefore not in order of value.
                const uint32_t a = bit(m, 0) ? 0x1FF : 0;
                const uint32_t b = bit(m, 1), c = bit(m, 2), dd = bit(m, 3), e = bit(m, 4),
                               f = bit(m, 5);
                uint32_t B = 0, C = 0;
                if (r.trits) {
                    switch (r.bits) {
                    case 1:
                        C = 204;
                        break;
                    case 2:
                        B = (b << 8) | (b << 4) | (b << 2) | (b << 1);
                        C = 93;
                        break;
                    case 3:
                        B = (c << 8) | (b << 7) | (c << 3) | (b << 2) | (c << 1) | b;
                        C = 44;
                        break;
                    case 4:
                        B = (dd << 8) | (c << 7) | (b << 6) | (dd << 2) | (c << 1) | b;
                        C = 22;
                        break;
                    case 5:
                        B = (e << 8) | (dd << 7) | (c << 6) | (b << 5) | (e << 1) | dd;
                        C = 11;
                        break;
                    case 6:
                        B = (f << 8) | (e << 7) | (dd << 6) | (c << 5) | (b << 4) | f;
                        C = 5;
                        break;
                    }
                } else {
                    switch (r.bits) {
                    case 1:
                        C = 113;
                        break;
                    case 2:
                        B = (b << 8) | (b << 3) | (b << 2);
                        C = 54;
                        break;
                    case 3:
                        B = (c << 8) | (b << 7) | (c << 2) | (b << 1) | c;
                        C = 26;
                        break;
                    case 4:
                        B = (dd << 8) | (c << 7) | (b << 6) | (dd << 1) | c;
                        C = 13;
                        break;
                    case 5:
                        B = (e << 8) | (dd << 7) | (c << 6) | (b << 5) | e;
                        C = 6;
                        break;
                    }
                }
                uint32_t x = (d * C + B) ^ a;
                out = (a & 0x80) | (x >> 2);
            }
            t.colour[range][v] = static_cast<uint8_t>(out);
        }
    }
    for (uint32_t range = 0; range < 12; ++range) {
        const IseRange r = kRanges[range];
        const uint32_t levels = (r.trits ? 3u : r.quints ? 5u : 1u) << r.bits;
        for (uint32_t v = 0; v < levels; ++v) {
            const uint32_t m = v & ((1u << r.bits) - 1);
            const uint32_t d = v >> r.bits;
            uint32_t out;
            if (!r.trits && !r.quints) {
                out = replicate(m, r.bits, 6);
            } else if (r.bits == 0) {
                // With no plain bits there is nothing to mirror or spread, so the three or five
                // levels are listed directly.
                static constexpr uint8_t kTrit[3] = {0, 32, 63};
                static constexpr uint8_t kQuint[5] = {0, 16, 32, 47, 63};
                out = r.trits ? kTrit[d] : kQuint[d];
            } else {
                // Same scheme as the colours with 7-bit intermediates, giving 0 to 63 before the
                // adjustment below.
                const uint32_t a = bit(m, 0) ? 0x7F : 0;
                const uint32_t b = bit(m, 1), c = bit(m, 2);
                uint32_t B = 0, C = 0;
                if (r.trits) {
                    switch (r.bits) {
                    case 1:
                        C = 50;
                        break;
                    case 2:
                        B = (b << 6) | (b << 2) | b;
                        C = 23;
                        break;
                    case 3:
                        B = (c << 6) | (b << 5) | (c << 1) | b;
                        C = 11;
                        break;
                    }
                } else {
                    switch (r.bits) {
                    case 1:
                        C = 28;
                        break;
                    case 2:
                        B = (b << 6) | (b << 1);
                        C = 13;
                        break;
                    }
                }
                uint32_t x = (d * C + B) ^ a;
                out = (a & 0x20) | (x >> 2);
            }
            // Stretches 0..63 to 0..64 by skipping 33, so that the largest weight, 63, becomes 64
            // and selects the second endpoint in full when decode_block divides by 64.
            if (out > 32) ++out;
            t.weight[range][v] = static_cast<uint8_t>(out);
        }
    }
    return t;
}

// Built on first use. C++ makes the initialisation of a local static run once even when several
// decoding threads arrive together.
const Tables& tables() {
    static const Tables t = make_tables();
    return t;
}

// The weight layout named by a block's low 11 bits. `weight_range` indexes kRanges and stays
// within 0 to 11, and with `dual_plane` every grid point holds two weights.
struct BlockMode {
    uint32_t grid_width, grid_height;
    bool dual_plane;
    uint32_t weight_range;
};

// Unpacks the mode bits, returning false for reserved patterns. It doesn't compare the grid with
// the block footprint or check the weight count, which is left to decode_block. Mode 0x42 gives a
// 4x4 grid, one plane and weight range 2, so 2 bits per weight.
bool decode_block_mode(uint32_t mode, BlockMode& out) {
    uint32_t base = (mode >> 4) & 1;
    uint32_t h = (mode >> 9) & 1;
    uint32_t d = (mode >> 10) & 1;
    const uint32_t a = (mode >> 5) & 3;
    uint32_t x, y;
    if ((mode & 3) != 0) {
        base |= (mode & 3) << 1;
        uint32_t b = (mode >> 7) & 3;
        switch ((mode >> 2) & 3) {
        case 0:
            x = b + 4;
            y = a + 2;
            break;
        case 1:
            x = b + 8;
            y = a + 2;
            break;
        case 2:
            x = a + 2;
            y = b + 8;
            break;
        default:
            // Bit 8 picks between the two shapes in this case, so only bit 7 is left as a size.
            b &= 1;
            if (mode & 0x100) {
                x = b + 2;
                y = a + 2;
            } else {
                x = a + 2;
                y = b + 6;
            }
            break;
        }
    } else {
        base |= ((mode >> 2) & 3) << 1;
        // Besides being reserved, this pattern would leave `base` below 2 and make the unsigned
        // `base - 2` at the end wrap round.
        if (((mode >> 2) & 3) == 0) return false;
        const uint32_t b = (mode >> 9) & 3;
        switch ((mode >> 7) & 3) {
        case 0:
            x = 12;
            y = a + 2;
            break;
        case 1:
            x = a + 2;
            y = 12;
            break;
        case 2:
            x = a + 6;
            y = b + 6;
            // This shape uses bits 9 and 10 for its height, so they can't also mean a second plane
            // or the higher weight ranges.
            d = 0;
            h = 0;
            break;
        default:
            if (a == 0) {
                x = 6;
                y = 10;
            } else if (a == 1) {
                x = 10;
                y = 6;
            } else {
                return false;
            }
            break;
        }
    }
    out.grid_width = x;
    out.grid_height = y;
    out.dual_plane = d != 0;
    out.weight_range = base - 2 + 6 * h;
    return true;
}

// Mixes the partition seed into 32 well-spread bits. The wrap-round of unsigned arithmetic is part
// of the function, and any change to a step would give different partition shapes from those the
// encoder used.
uint32_t hash52(uint32_t p) {
    p ^= p >> 15;
    p -= p << 17;
    p += p << 7;
    p += p << 4;
    p ^= p >> 5;
    p += p << 16;
    p ^= p >> 7;
    p ^= p >> 3;
    p ^= p << 6;
    p ^= p >> 17;
    return p;
}

// Says which partition the texel at (x, y) belongs to. Nothing is stored per texel: the seed is
// hashed into the coefficients of up to four linear functions of x and y, and the largest modulo
// 64 wins, ties going to the lower index.
uint32_t select_partition(uint32_t seed, uint32_t x, uint32_t y, uint32_t partitions,
                          bool small_block) {
    if (small_block) {
        x <<= 1;
        y <<= 1;
    }
    // Gives each partition count its own set of patterns for the same 10-bit index.
    seed += (partitions - 1) * 1024;
    const uint32_t rnum = hash52(seed);
    uint8_t s[13];
    s[1] = rnum & 0xF;
    s[2] = (rnum >> 4) & 0xF;
    s[3] = (rnum >> 8) & 0xF;
    s[4] = (rnum >> 12) & 0xF;
    s[5] = (rnum >> 16) & 0xF;
    s[6] = (rnum >> 20) & 0xF;
    s[7] = (rnum >> 24) & 0xF;
    s[8] = (rnum >> 28) & 0xF;
    s[9] = (rnum >> 18) & 0xF;
    s[10] = (rnum >> 22) & 0xF;
    s[11] = (rnum >> 26) & 0xF;
    s[12] = ((rnum >> 30) | (rnum << 2)) & 0xF;
    // The values are at most 15, so the squares reach at most 225 and fit in a byte.
    for (int i = 1; i <= 12; ++i) s[i] = static_cast<uint8_t>(s[i] * s[i]);
    uint32_t sh1, sh2;
    if (seed & 1) {
        sh1 = (seed & 2) ? 4 : 5;
        sh2 = partitions == 3 ? 6 : 5;
    } else {
        sh1 = partitions == 3 ? 6 : 5;
        sh2 = (seed & 2) ? 4 : 5;
    }
    const uint32_t sh3 = (seed & 0x10) ? sh1 : sh2;
    for (int i = 1; i <= 8; ++i) s[i] = static_cast<uint8_t>(s[i] >> ((i & 1) ? sh1 : sh2));
    for (int i = 9; i <= 12; ++i) s[i] = static_cast<uint8_t>(s[i] >> sh3);
    // z is 0 for 2D blocks, so the z terms drop out.
    uint32_t a = (s[1] * x + s[2] * y + (rnum >> 14)) & 0x3F;
    uint32_t b = (s[3] * x + s[4] * y + (rnum >> 10)) & 0x3F;
    uint32_t c = (s[5] * x + s[6] * y + (rnum >> 6)) & 0x3F;
    uint32_t d = (s[7] * x + s[8] * y + (rnum >> 2)) & 0x3F;
    // Zeroing the functions of partitions that don't exist keeps the result below `partitions`,
    // since a tie with zero goes to a lower index. decode_block relies on this to index its
    // endpoint arrays.
    if (partitions < 4) d = 0;
    if (partitions < 3) c = 0;
    if (a >= b && a >= c && a >= d) return 0;
    if (b >= c && b >= d) return 1;
    if (c >= d) return 2;
    return 3;
}

// Moves the top bit of `a` into `b` and leaves `a` as a signed 6-bit offset of -32 to 31. `b` has
// to be updated first, while `a` still has that bit. With a = 192 and b = 100, b becomes 50 | 128
// = 178 and a becomes -32.
void bit_transfer_signed(int& a, int& b) {
    b >>= 1;
    b |= a & 0x80;
    a >>= 1;
    a &= 0x3F;
    if (a & 0x20) a -= 0x40;
}

int clamp255(int v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// The two RGBA colours a partition blends between; set4 clamps each channel to 0..255.
struct Endpoints {
    int e0[4], e1[4];
};

void set4(int* e, int r, int g, int b, int a) {
    e[0] = clamp255(r);
    e[1] = clamp255(g);
    e[2] = clamp255(b);
    e[3] = clamp255(a);
}

// Undoes the encoder's blue contraction by averaging red and green with blue. The order or sign of
// the stored values signals it, so it costs no extra bit.
void blue_contract(int* e, int r, int g, int b, int a) {
    set4(e, (r + b) >> 1, (g + b) >> 1, b, a);
}

// The LDR endpoint modes; the caller has refused the HDR ones.
Endpoints decode_endpoints(uint32_t cem, const uint8_t* values) {
    int v[8];
    for (int i = 0; i < 8; ++i) v[i] = values[i];
    Endpoints e{};
    switch (cem) {
    case 0:
        set4(e.e0, v[0], v[0], v[0], 255);
        set4(e.e1, v[1], v[1], v[1], 255);
        break;
    case 1: {
        // The first luminance takes its low six bits from v[0] and its top two from v[1]; the rest
        // of v[1] is an offset, capped at 255. Values 200 and 133 give 50 | 128 = 178 and 178 + 5
        // = 183.
        const int l0 = (v[0] >> 2) | (v[1] & 0xC0);
        const int l1 = std::min(l0 + (v[1] & 0x3F), 255);
        set4(e.e0, l0, l0, l0, 255);
        set4(e.e1, l1, l1, l1, 255);
        break;
    }
    case 4:
        set4(e.e0, v[0], v[0], v[0], v[2]);
        set4(e.e1, v[1], v[1], v[1], v[3]);
        break;
    case 5:
        // The offset modes store a base and a signed offset in each pair. The transfer has to come
        // first, as it turns the raw bytes into those two.
        bit_transfer_signed(v[1], v[0]);
        bit_transfer_signed(v[3], v[2]);
        set4(e.e0, v[0], v[0], v[0], v[2]);
        set4(e.e1, v[0] + v[1], v[0] + v[1], v[0] + v[1], v[2] + v[3]);
        break;
    case 6:
        // The first endpoint is the second one scaled by v[3] / 256, so a red of 200 with a scale
        // of 128 gives 100.
        set4(e.e0, (v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, 255);
        set4(e.e1, v[0], v[1], v[2], 255);
        break;
    case 8:
        // A second colour with the smaller sum signals blue contraction, and the endpoints then
        // also change places. Swapping without the contraction, or the reverse, would give wrong
        // colours. Alpha takes no part in the test in modes 12 and 13 either.
        if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
            set4(e.e0, v[0], v[2], v[4], 255);
            set4(e.e1, v[1], v[3], v[5], 255);
        } else {
            blue_contract(e.e0, v[1], v[3], v[5], 255);
            blue_contract(e.e1, v[0], v[2], v[4], 255);
        }
        break;
    case 9:
        bit_transfer_signed(v[1], v[0]);
        bit_transfer_signed(v[3], v[2]);
        bit_transfer_signed(v[5], v[4]);
        // Here the sum of the offsets plays the part that the comparison of sums plays in mode 8.
        if (v[1] + v[3] + v[5] >= 0) {
            set4(e.e0, v[0], v[2], v[4], 255);
            set4(e.e1, v[0] + v[1], v[2] + v[3], v[4] + v[5], 255);
        } else {
            blue_contract(e.e0, v[0] + v[1], v[2] + v[3], v[4] + v[5], 255);
            blue_contract(e.e1, v[0], v[2], v[4], 255);
        }
        break;
    case 10:
        set4(e.e0, (v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, v[4]);
        set4(e.e1, v[0], v[1], v[2], v[5]);
        break;
    case 12:
        if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
            set4(e.e0, v[0], v[2], v[4], v[6]);
            set4(e.e1, v[1], v[3], v[5], v[7]);
        } else {
            blue_contract(e.e0, v[1], v[3], v[5], v[7]);
            blue_contract(e.e1, v[0], v[2], v[4], v[6]);
        }
        break;
    case 13:
        bit_transfer_signed(v[1], v[0]);
        bit_transfer_signed(v[3], v[2]);
        bit_transfer_signed(v[5], v[4]);
        bit_transfer_signed(v[7], v[6]);
        if (v[1] + v[3] + v[5] >= 0) {
            set4(e.e0, v[0], v[2], v[4], v[6]);
            set4(e.e1, v[0] + v[1], v[2] + v[3], v[4] + v[5], v[6] + v[7]);
        } else {
            blue_contract(e.e0, v[0] + v[1], v[2] + v[3], v[4] + v[5], v[6] + v[7]);
            blue_contract(e.e1, v[0], v[2], v[4], v[6]);
        }
        break;
    default:
        break;
    }
    return e;
}

// The ten modes not listed here are exactly the ones decode_endpoints has cases for, so the two
// must be changed together.
bool is_hdr_mode(uint32_t cem) {
    return cem == 2 || cem == 3 || cem == 7 || cem == 11 || cem == 14 || cem == 15;
}

void fill(uint8_t* texels, uint32_t count, const uint8_t* rgba) {
    for (uint32_t i = 0; i < count; ++i) std::memcpy(texels + 4 * i, rgba, 4);
}

// Decodes one block into bw * bh RGBA texels, row by row. Each refusal returns before `texels` is
// touched, so the caller can fill it afterwards. Both block sides must be at least 2.
bool decode_block(const uint8_t* block, uint32_t bw, uint32_t bh, bool srgb, uint8_t* texels) {
    const Bits bits = load_bits(block);
    const uint32_t mode = bits(0, 11);
    // A block of one constant colour, stored as four 16-bit channels in the last eight bytes.
    // Taking each channel's high byte reduces it to 8 bits. Bit 9 marks the HDR form, which is
    // refused.
    if ((mode & 0x1FF) == 0x1FC) {
        if (mode & 0x200) return false;
        const uint8_t c[4] = {block[9], block[11], block[13], block[15]};
        fill(texels, bw * bh, c);
        return true;
    }
    BlockMode bm;
    if (!decode_block_mode(mode, bm)) return false;
    if (bm.grid_width > bw || bm.grid_height > bh) return false;
    const uint32_t planes = bm.dual_plane ? 2 : 1;
    const uint32_t weight_count = bm.grid_width * bm.grid_height * planes;
    // Besides being a format limit, this bounds the writes to `grid` further down.
    if (weight_count > 64) return false;
    const uint32_t weight_bits = ise_bits(weight_count, bm.weight_range);
    if (weight_bits < 24 || weight_bits > 96) return false;
    const uint32_t partitions = bits(11, 2) + 1;
    if (partitions == 4 && bm.dual_plane) return false;

    uint32_t cem[4] = {};
    uint32_t partition_index = 0;
    uint32_t config_bits;
    // Bit position where the weights end, counting down from the top of the block. Further mode
    // bits and then the plane selector sit just under them, so `below` must be lowered in that
    // order.
    uint32_t below = 128 - weight_bits;
    uint32_t colour_start;
    if (partitions == 1) {
        cem[0] = bits(13, 4);
        config_bits = 17;
        colour_start = 17;
    } else {
        partition_index = bits(13, 10);
        colour_start = 29;
        const uint32_t selector = bits(23, 2);
        if (selector == 0) {
            for (uint32_t i = 0; i < partitions; ++i) cem[i] = bits(25, 4);
            config_bits = 29;
        } else {
            // When partitions have differing modes, the field needs 2 + 3 * partitions bits but
            // only six fit at bit 23. The rest, 2, 5 or 8 bits for 2, 3 or 4 partitions, lie under
            // the weights.
            const uint32_t extra = 3 * partitions - 4;
            below -= extra;
            const uint32_t encoded = bits(23, 6) | (bits(below, extra) << 6);
            const uint32_t base = selector - 1;
            for (uint32_t i = 0; i < partitions; ++i) {
                // Each partition has one bit choosing between two neighbouring mode classes and,
                // after all of those, two bits for the mode within its class.
                cem[i] = (((encoded >> (2 + i)) & 1) + base) << 2;
                cem[i] |= (encoded >> (2 + partitions + 2 * i)) & 3;
            }
            config_bits = 25 + 3 * partitions;
        }
    }
    // 4 matches no channel; with two planes it becomes the channel that uses the second set of
    // weights.
    uint32_t ccs = 4;
    if (bm.dual_plane) {
        ccs = bits(below - 2, 2);
        config_bits += 2;
    }
    uint32_t colour_count = 0;
    for (uint32_t i = 0; i < partitions; ++i) {
        if (is_hdr_mode(cem[i])) return false;
        // A mode's class sets its number of values: 2, 4, 6 or 8. The limit of 18 below is also
        // the size of `colour`.
        colour_count += ((cem[i] >> 2) + 1) * 2;
    }
    if (colour_count > 18) return false;
    // Must come before the subtraction, which is unsigned and would wrap round.
    if (config_bits + weight_bits > 128) return false;
    const uint32_t colour_bits = 128 - weight_bits - config_bits;
    // The colour range isn't stored: it is the highest one whose sequence fits in the bits left
    // over. Eight values in 47 bits skip range 14, which needs 48, and settle on range 13 with 32
    // + 13 = 45.
    uint32_t colour_range = 20;
    while (colour_range >= kFirstColourRange &&
           ise_bits(colour_count, colour_range) > colour_bits) {
        --colour_range;
    }
    if (colour_range < kFirstColourRange) return false;

    const Tables& t = tables();
    uint8_t colour[18];
    decode_ise(bits, colour_start, colour_count, colour_range, colour);
    for (uint32_t i = 0; i < colour_count; ++i) colour[i] = t.colour[colour_range][colour[i]];

    // Padding past the grid: the infill reads a neighbour whose weight is 0.
    uint8_t grid[64 + 32] = {};
    decode_ise(reversed(bits), 0, weight_count, bm.weight_range, grid);
    for (uint32_t i = 0; i < weight_count; ++i) grid[i] = t.weight[bm.weight_range][grid[i]];

    Endpoints ep[4];
    uint32_t offset = 0;
    for (uint32_t i = 0; i < partitions; ++i) {
        ep[i] = decode_endpoints(cem[i], colour + offset);
        offset += ((cem[i] >> 2) + 1) * 2;
    }
    uint32_t c0[4][4], c1[4][4];
    for (uint32_t p = 0; p < partitions; ++p) {
        for (int c = 0; c < 4; ++c) {
            const uint32_t a = static_cast<uint32_t>(ep[p].e0[c]);
            const uint32_t b = static_cast<uint32_t>(ep[p].e1[c]);
            // Widens each channel to 16 bits before blending. Linear values repeat the byte so
            // that 255 becomes 65535, while sRGB ones take 0x80 as the low byte. Halfway between 0
            // and 255 in linear gives 32768, stored as 128.
            c0[p][c] = (a << 8) | (srgb ? 0x80 : a);
            c1[p][c] = (b << 8) | (srgb ? 0x80 : b);
        }
    }

    const uint32_t gw = bm.grid_width, gh = bm.grid_height;
    // Scales texel positions to about 0..1024 across the block, whatever its size. For a width of
    // 8 this is 1028 / 7 = 146, so with a grid 4 wide the last texel gives (146 * 7 * 3 + 32) >> 6
    // = 48, exactly grid column 3.
    const uint32_t ds = (1024 + bw / 2) / (bw - 1);
    const uint32_t dt = (1024 + bh / 2) / (bh - 1);
    const bool small_block = bw * bh < 31;
    for (uint32_t y = 0; y < bh; ++y) {
        for (uint32_t x = 0; x < bw; ++x) {
            uint32_t w[2];
            const uint32_t gs = (ds * x * (gw - 1) + 32) >> 6;
            const uint32_t gt = (dt * y * (gh - 1) + 32) >> 6;
            // Grid positions carry four fraction bits: the upper part picks the grid point and the
            // lower the sixteenths towards the next.
            const uint32_t js = gs >> 4, fs = gs & 0xF;
            const uint32_t jt = gt >> 4, ft = gt & 0xF;
            // The four bilinear factors add up to 16 whatever the rounding of `w11`, as the others
            // are derived from it. With fs = 8 and ft = 4 they are 2, 2, 6 and 6.
            const uint32_t w11 = (fs * ft + 8) >> 4;
            const uint32_t w10 = ft - w11;
            const uint32_t w01 = fs - w11;
            const uint32_t w00 = 16 - fs - ft + w11;
            const uint32_t v0 = js + jt * gw;
            for (uint32_t plane = 0; plane < planes; ++plane) {
                // With two planes the weights of a grid point are stored side by side, hence the
                // stride of `planes`.
                auto at = [&](uint32_t i) { return uint32_t{grid[i * planes + plane]}; };
                w[plane] = (at(v0) * w00 + at(v0 + 1) * w01 + at(v0 + gw) * w10 +
                            at(v0 + gw + 1) * w11 + 8) >>
                           4;
            }
            const uint32_t p =
                partitions > 1 ? select_partition(partition_index, x, y, partitions, small_block)
                               : 0;
            uint8_t* out = texels + 4 * (y * bw + x);
            for (uint32_t c = 0; c < 4; ++c) {
                const uint32_t wt = (bm.dual_plane && c == ccs) ? w[1] : w[0];
                const uint32_t v = (c0[p][c] * (64 - wt) + c1[p][c] * wt + 32) >> 6;
                out[c] = static_cast<uint8_t>(v >> 8);
            }
        }
    }
    return true;
}

// Decodes block rows first_row up to but not including end_row, numbered straight through the
// layers, and returns how many blocks were invalid. Blocks and texel rows are both packed without
// gaps between layers, so a range may cross from one layer into the next.
uint64_t decode_rows(const uint8_t* blocks, uint32_t width, uint32_t height, uint32_t bw,
                     uint32_t bh, bool srgb, uint8_t* destination, uint64_t first_row,
                     uint64_t end_row) {
    const uint64_t across = (width + bw - 1) / bw;
    const uint64_t rows_per_layer = (height + bh - 1) / bh;
    uint8_t texels[12 * 12 * 4];
    uint64_t invalid = 0;
    for (uint64_t row = first_row; row < end_row; ++row) {
        const uint64_t layer = row / rows_per_layer;
        const uint64_t block_row = row % rows_per_layer;
        for (uint64_t col = 0; col < across; ++col) {
            if (!decode_astc_block(blocks + 16 * (row * across + col), bw, bh, srgb, texels)) {
                ++invalid;
            }
            const uint32_t x0 = static_cast<uint32_t>(col * bw);
            const uint32_t y0 = static_cast<uint32_t>(block_row * bh);
            // Blocks on the right and bottom edges can reach past the image, so only the part
            // inside is copied. With a width of 10 and blocks 4 wide, the third block starts at 8
            // and gives 2 columns.
            const uint32_t cols = std::min(bw, width - x0);
            const uint32_t rows = std::min(bh, height - y0);
            for (uint32_t r = 0; r < rows; ++r) {
                uint8_t* out = destination + ((layer * height + y0 + r) * uint64_t{width} + x0) * 4;
                std::memcpy(out, texels + 4 * r * bw, 4 * cols);
            }
        }
    }
    return invalid;
}

} // namespace

bool decode_astc_block(const uint8_t* block, uint32_t block_width, uint32_t block_height, bool srgb,
                       uint8_t* texels) {
    if (block_width < 2 || block_height < 2 || block_width > 12 || block_height > 12) {
        return false;
    }
    if (decode_block(block, block_width, block_height, srgb, texels)) return true;
    fill(texels, block_width * block_height, kAstcErrorColour);
    return false;
}

// Uses half the hardware threads up to a limit of six: 8 gives 4, and 12 or more give 6. Below
// four, including the 0 that hardware_concurrency may return when it can't tell, the work stays on
// one thread.
uint32_t astc_decode_parts(uint32_t hardware_threads) {
    if (hardware_threads >= 12) return 6;
    if (hardware_threads >= 4) return hardware_threads / 2;
    return 1;
}

// Returns the number of invalid blocks, which is also 0 when a size is zero or a pointer is null
// and nothing is written. A layer count of 0 is taken as 1.
uint64_t decode_astc_image_parts(const uint8_t* blocks, uint32_t width, uint32_t height,
                                 uint32_t layers, uint32_t block_width, uint32_t block_height,
                                 bool srgb, uint8_t* destination, uint32_t parts) {
    if (width == 0 || height == 0 || block_width == 0 || block_height == 0 || blocks == nullptr ||
        destination == nullptr) {
        return 0;
    }
    layers = std::max(layers, 1u);
    const uint64_t across = (width + block_width - 1) / block_width;
    const uint64_t rows = uint64_t{layers} * ((height + block_height - 1) / block_height);
    uint32_t n = 1;
    // Small images stay on the calling thread even if the caller asked for several parts.
    if (across * rows >= kAstcThreadedBlocks) {
        n = parts != 0 ? parts : astc_decode_parts(std::thread::hardware_concurrency());
    }
    if (n <= 1) {
        return decode_rows(blocks, width, height, block_width, block_height, srgb, destination, 0,
                           rows);
    }
    std::vector<uint64_t> invalid(n, 0);
    std::vector<std::thread> threads;
    threads.reserve(n - 1);
    auto part = [&](uint32_t i) {
        // Consecutive parts meet exactly because one's end is the next one's start: 10 rows in 4
        // parts split at 0, 2, 5, 7 and 10. Each part writes its own texel rows and its own slot
        // in `invalid`, so no lock is needed.
        invalid[i] = decode_rows(blocks, width, height, block_width, block_height, srgb,
                                 destination, rows * i / n, rows * (i + 1) / n);
    };
    for (uint32_t i = 1; i < n; ++i) threads.emplace_back(part, i);
    // The calling thread takes the first part itself, so only n - 1 threads are started.
    part(0);
    uint64_t total = 0;
    // The joins must finish before the counts are read, and before the locals that the threads use
    // by reference go away.
    for (std::thread& th : threads) th.join();
    for (uint64_t v : invalid) total += v;
    return total;
}

uint64_t decode_astc_image(const uint8_t* blocks, uint32_t width, uint32_t height, uint32_t layers,
                           uint32_t block_width, uint32_t block_height, bool srgb,
                           uint8_t* destination) {
    // Passing 0 parts leaves the choice to astc_decode_parts.
    return decode_astc_image_parts(blocks, width, height, layers, block_width, block_height, srgb,
                                   destination, 0);
}

} // namespace nx::nvn
