/*
 * Expands BC1 to BC5 and BC7 blocks into plain texels on the CPU, and decides when that happens
 * and which Vulkan format the result takes. decode_bc_image walks the blocks, has decode_bc_block
 * fill a 64-byte RGBA scratch buffer for each, and copies out the texels that lie inside the
 * image. decode_bc_block picks the routines by format: one for 5:6:5 colour, one for single
 * channels, one for BC7. The decision rests on a flag set through a device hook and on an
 * environment switch. Vulkan format, texel size and block size are keyed on the same NVN codes and
 * must stay in step.
 */
#include "nx/nvn/resources/bc_decode.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/resources/vk_formats.h"
#include "nx/nvn/vulkan/device_hooks.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace nx::nvn {
namespace {

// Starts true, so BC textures stay native until a device reports otherwise. Relaxed access is
// enough because the flag publishes no other data.
std::atomic<bool> g_device_samples_bc{true};
// The device tells whether it samples BC textures as it is made.
const bool g_sampling_hook_added =
    (add_device_fact_hooks({nullptr, &set_device_samples_bc, nullptr}), true);

// switch NX_FORCE_BC_DECODE [off]: Present: BC textures are decoded on the CPU even where the GPU
// samples them.
bool force_bc_decode() {
    // Looked up once, on the first call; a later change to the environment has no effect in the
    // running process.
    static const bool on = nx::env::present("NX_FORCE_BC_DECODE");
    return on;
}

inline uint16_t load16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Goes through memcpy so the block needs no alignment. The bytes are taken in host order, and the
// callers' shifts expect the first byte in the lowest bits, which means a little-endian host.
inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Widens to 8 bits by repeating each field's top bits in the low ones, so that zero stays 0 and a
// full field reaches 255: red 31 gives 248 | 7 = 255, and red 16 gives 128 | 4 = 132.
void rgb565(uint16_t c, int* out) {
    const int r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
    out[0] = (r << 3) | (r >> 2);
    out[1] = (g << 2) | (g >> 4);
    out[2] = (b << 3) | (b >> 2);
}

// The colour half of BC1 to BC3. BC2 and BC3 always use four colours; BC1
// uses three and a transparent or black fourth when c0 <= c1.
void decode_colour(const uint8_t* block, bool four_always, bool transparent_black, uint8_t* rgba) {
    const uint16_t e0 = load16(block), e1 = load16(block + 2);
    int c[4][4];
    rgb565(e0, c[0]);
    rgb565(e1, c[1]);
    c[0][3] = c[1][3] = c[2][3] = c[3][3] = 255;
    // The order of the raw 16-bit endpoints is the mode switch, so they are compared before
    // expansion. Equal endpoints fall into the three-colour branch. Between 255 and 0 the
    // four-colour branch yields 170 and 85, the other 127.
    if (four_always || e0 > e1) {
        for (int k = 0; k < 3; ++k) {
            c[2][k] = (2 * c[0][k] + c[1][k]) / 3;
            c[3][k] = (c[0][k] + 2 * c[1][k]) / 3;
        }
    } else {
        for (int k = 0; k < 3; ++k) {
            c[2][k] = (c[0][k] + c[1][k]) / 2;
            c[3][k] = 0;
        }
        c[3][3] = transparent_black ? 0 : 255;
    }
    uint32_t indices;
    std::memcpy(&indices, block + 4, 4);
    // Texel i owns bits 2i and 2i + 1, lowest bits first, in row order. All four bytes are
    // written, alpha included, so a caller with its own alpha has to store it afterwards.
    for (int i = 0; i < 16; ++i) {
        const int* s = c[(indices >> (2 * i)) & 3];
        for (int k = 0; k < 4; ++k) rgba[4 * i + k] = static_cast<uint8_t>(s[k]);
    }
}

// BC3 alpha, BC4 and BC5 channels: eight values from two endpoints and 3-bit
// indices, written to byte `channel` of each 4-byte texel.
void decode_channel(const uint8_t* block, bool is_signed, uint8_t* rgba, int channel) {
    int a0, a1;
    if (is_signed) {
        // -128 is raised to -127 because both stand for -1.0 in SNORM; without this the
        // interpolation would start from a value outside the symmetric range.
        a0 = std::max<int>(static_cast<int8_t>(block[0]), -127);
        a1 = std::max<int>(static_cast<int8_t>(block[1]), -127);
    } else {
        a0 = block[0];
        a1 = block[1];
    }
    int v[8];
    v[0] = a0;
    v[1] = a1;
    // Again the endpoint order selects the palette: a0 > a1 gives six values in between, otherwise
    // four plus the two extremes of the range. With 255 and 0, v[2] is 6 * 255 / 7 = 218.
    if (a0 > a1) {
        for (int k = 1; k <= 6; ++k) v[k + 1] = ((7 - k) * a0 + k * a1) / 7;
    } else {
        for (int k = 1; k <= 4; ++k) v[k + 1] = ((5 - k) * a0 + k * a1) / 5;
        v[6] = is_signed ? -127 : 0;
        v[7] = is_signed ? 127 : 255;
    }
    // Dropping the two endpoint bytes leaves 48 bits, exactly sixteen 3-bit indices.
    const uint64_t indices = load64(block) >> 16;
    for (int i = 0; i < 16; ++i) {
        // For signed formats the cast keeps the two's complement byte, which is what the SNORM
        // formats from bc_decoded_format read back.
        rgba[4 * i + channel] = static_cast<uint8_t>(v[(indices >> (3 * i)) & 7]);
    }
}

// BC7's partition sets: two subsets as one mask per shape (bit i set: texel i
// is in subset 1), three subsets as two bits per texel.
constexpr uint16_t kBc7Partitions2[64] = {
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80,
    0xE800, 0xFFE8, 0xFF00, 0xFFF0, 0xF000, 0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310,
    0x3100, 0x8CCE, 0x088C, 0x3110, 0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C, 0xAAAA,
    0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696, 0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC,
    0x6996, 0xC33C, 0x9966, 0x0660, 0x0272, 0x04E4, 0x4E40, 0x2720, 0xC936, 0x936C, 0x39C6,
    0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22,
};

constexpr uint8_t kBc7Partitions3[64][16] = {
    {0, 0, 1, 1, 0, 0, 1, 1, 0, 2, 2, 1, 2, 2, 2, 2},
    {0, 0, 0, 1, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 2, 1},
    {0, 0, 0, 0, 2, 0, 0, 1, 2, 2, 1, 1, 2, 2, 1, 1},
    {0, 2, 2, 2, 0, 0, 2, 2, 0, 0, 1, 1, 0, 1, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2},
    {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 2, 2, 0, 0, 2, 2},
    {0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1},
    {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2},
    {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2},
    {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2},
    {0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2},
    {0, 1, 1, 2, 0, 1, 1, 2, 0, 1, 1, 2, 0, 1, 1, 2},
    {0, 1, 2, 2, 0, 1, 2, 2, 0, 1, 2, 2, 0, 1, 2, 2},
    {0, 0, 1, 1, 0, 1, 1, 2, 1, 1, 2, 2, 1, 2, 2, 2},
    {0, 0, 1, 1, 2, 0, 0, 1, 2, 2, 0, 0, 2, 2, 2, 0},
    {0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 2, 1, 1, 2, 2},
    {0, 1, 1, 1, 0, 0, 1, 1, 2, 0, 0, 1, 2, 2, 0, 0},
    {0, 0, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2},
    {0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 1, 1},
    {0, 1, 1, 1, 0, 1, 1, 1, 0, 2, 2, 2, 0, 2, 2, 2},
    {0, 0, 0, 1, 0, 0, 0, 1, 2, 2, 2, 1, 2, 2, 2, 1},
    {0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 2, 2, 0, 1, 2, 2},
    {0, 0, 0, 0, 1, 1, 0, 0, 2, 2, 1, 0, 2, 2, 1, 0},
    {0, 1, 2, 2, 0, 1, 2, 2, 0, 0, 1, 1, 0, 0, 0, 0},
    {0, 0, 1, 2, 0, 0, 1, 2, 1, 1, 2, 2, 2, 2, 2, 2},
    {0, 1, 1, 0, 1, 2, 2, 1, 1, 2, 2, 1, 0, 1, 1, 0},
    {0, 0, 0, 0, 0, 1, 1, 0, 1, 2, 2, 1, 1, 2, 2, 1},
    {0, 0, 2, 2, 1, 1, 0, 2, 1, 1, 0, 2, 0, 0, 2, 2},
    {0, 1, 1, 0, 0, 1, 1, 0, 2, 0, 0, 2, 2, 2, 2, 2},
    {0, 0, 1, 1, 0, 1, 2, 2, 0, 1, 2, 2, 0, 0, 1, 1},
    {0, 0, 0, 0, 2, 0, 0, 0, 2, 2, 1, 1, 2, 2, 2, 1},
    {0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2, 2, 1, 2, 2, 2},
    {0, 2, 2, 2, 0, 0, 2, 2, 0, 0, 1, 2, 0, 0, 1, 1},
    {0, 0, 1, 1, 0, 0, 1, 2, 0, 0, 2, 2, 0, 2, 2, 2},
    {0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0},
    {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0},
    {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0},
    {0, 1, 2, 0, 2, 0, 1, 2, 1, 2, 0, 1, 0, 1, 2, 0},
    {0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2, 0, 0, 1, 1},
    {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0, 1, 1},
    {0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2},
    {0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 2, 1, 2, 1, 2, 1},
    {0, 0, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2, 1, 1, 2, 2},
    {0, 0, 2, 2, 0, 0, 1, 1, 0, 0, 2, 2, 0, 0, 1, 1},
    {0, 2, 2, 0, 1, 2, 2, 1, 0, 2, 2, 0, 1, 2, 2, 1},
    {0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 0, 1, 0, 1},
    {0, 0, 0, 0, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1},
    {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 2},
    {0, 2, 2, 2, 0, 1, 1, 1, 0, 2, 2, 2, 0, 1, 1, 1},
    {0, 0, 0, 2, 1, 1, 1, 2, 0, 0, 0, 2, 1, 1, 1, 2},
    {0, 0, 0, 0, 2, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2},
    {0, 2, 2, 2, 0, 1, 1, 1, 0, 1, 1, 1, 0, 2, 2, 2},
    {0, 0, 0, 2, 1, 1, 1, 2, 1, 1, 1, 2, 0, 0, 0, 2},
    {0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 2, 2, 2, 2},
    {0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2, 2, 1, 1, 2},
    {0, 1, 1, 0, 0, 1, 1, 0, 2, 2, 2, 2, 2, 2, 2, 2},
    {0, 0, 2, 2, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 2, 2},
    {0, 0, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2},
    {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1},
    {0, 2, 2, 2, 1, 2, 2, 2, 0, 2, 2, 2, 1, 2, 2, 2},
    {0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
    {0, 1, 1, 1, 2, 0, 1, 1, 2, 2, 0, 1, 2, 2, 2, 0},
};

// Anchor texels: index 0 always; these give the anchors of subsets 1 and 2.
constexpr uint8_t kBc7Anchor2[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2,  8, 2,  2, 8,
    8,  15, 2,  8,  2,  2,  8,  8,  2,  2,  15, 15, 6,  8,  2,  8,  15, 15, 2, 8,  2, 2,
    2,  15, 15, 6,  6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2, 15,
};
constexpr uint8_t kBc7Anchor3a[64] = {
    3,  3,  15, 15, 8, 3,  15, 15, 8,  8,  6, 6,  6, 5,  3, 3,  3,  3,  8,  15, 3,  3,
    6,  10, 5,  8,  8, 6,  8,  5,  15, 15, 8, 15, 3, 5,  6, 10, 8,  15, 15, 3,  15, 5,
    15, 15, 15, 15, 3, 15, 5,  5,  5,  8,  5, 10, 5, 10, 8, 13, 15, 12, 3,  3,
};
constexpr uint8_t kBc7Anchor3b[64] = {
    15, 8, 8, 3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,  15, 8,  15, 3,  15, 8,
    15, 8, 3, 15, 6,  10, 15, 15, 10, 8,  15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15,
    3,  6, 6, 8,  15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8,
};

// Interpolation weights in 64ths for 2-, 3- and 4-bit indices. Each table is symmetric: entries at
// mirrored positions add up to 64, such as 21 + 43. Swapping the endpoints and inverting the index
// therefore gives the same colour, which is what lets an encoder keep an anchor's top index bit at
// zero.
constexpr uint8_t kWeights2[4] = {0, 21, 43, 64};
constexpr uint8_t kWeights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
constexpr uint8_t kWeights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

// Any width other than 2 or 3 gets the 4-bit table; the mode table holds no index width beyond 2,
// 3 and 4 for the sets in use.
const uint8_t* weights_for(uint32_t bits) {
    return bits == 2 ? kWeights2 : bits == 3 ? kWeights3 : kWeights4;
}

// Field widths of one BC7 mode, in bits. The two pbits members act as flags: one extra bit per
// endpoint, or one per subset shared by its two endpoints. alpha_bits 0 means opaque, and
// index2_bits 0 means that colour and alpha share one index set.
struct Bc7Mode {
    uint8_t subsets, partition_bits, rotation_bits, index_select_bits, colour_bits, alpha_bits,
        endpoint_pbits, shared_pbits, index_bits, index2_bits;
};
// Indexed by mode number. Each row has to use up the block's 128 bits together with its mode + 1
// prefix bits: mode 6 takes 7 prefix bits, 56 endpoint bits, 2 p-bits and 63 index bits. A wrong
// width shifts every field read after it.
constexpr Bc7Mode kBc7Modes[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};

// Reads fields from the lowest bit upwards. take(0) returns 0 and moves nothing, so decode_bc7 can
// ask for fields a mode lacks without testing first. n must stay below 32 for the mask shift; the
// widest field here is 8 bits.
struct BitReader {
    unsigned __int128 bits;
    uint32_t pos = 0;
    uint32_t take(uint32_t n) {
        const uint32_t v = static_cast<uint32_t>(bits >> pos) & ((1u << n) - 1);
        pos += n;
        return v;
    }
};

uint32_t subset_of(uint32_t subsets, uint32_t partition, uint32_t texel) {
    if (subsets == 2) return (kBc7Partitions2[partition] >> texel) & 1;
    if (subsets == 3) return kBc7Partitions3[partition][texel];
    return 0;
}

// Tells whether a texel's index is stored with one bit fewer. There is one anchor per subset, so
// three subsets need both anchor tables. A miss here would misalign all the indices that follow.
bool is_anchor(uint32_t subsets, uint32_t partition, uint32_t texel) {
    if (texel == 0) return true;
    if (subsets == 2) return texel == kBc7Anchor2[partition];
    if (subsets == 3) return texel == kBc7Anchor3a[partition] || texel == kBc7Anchor3b[partition];
    return false;
}

// Reads the fields strictly in stream order (mode, partition, rotation, index selector, colours,
// alphas, p-bits, indices), widens the endpoints to 8 bits, then interpolates each texel between
// the two endpoints of its subset.
void decode_bc7(const uint8_t* block, uint8_t* rgba) {
    BitReader br{(static_cast<unsigned __int128>(load64(block + 8)) << 64) | load64(block)};
    uint32_t mode = 0;
    while (mode < 8 && br.take(1) == 0) ++mode;
    // Eight zero bits name no mode; such a block becomes transparent black.
    if (mode == 8) {
        std::memset(rgba, 0, 64);
        return;
    }
    const Bc7Mode& m = kBc7Modes[mode];
    const uint32_t partition = br.take(m.partition_bits);
    const uint32_t rotation = br.take(m.rotation_bits);
    const uint32_t index_select = br.take(m.index_select_bits);
    const uint32_t endpoints = m.subsets * 2u;
    uint32_t e[6][4] = {};
    // Endpoints are stored by channel: red of every endpoint, then green, then blue. Swapping the
    // two loops would mix up the channels.
    for (uint32_t c = 0; c < 3; ++c) {
        for (uint32_t i = 0; i < endpoints; ++i) e[i][c] = br.take(m.colour_bits);
    }
    // The 255 for modes without alpha is already at full range, so the p-bit and widening steps
    // below skip it when alpha_bits is 0.
    for (uint32_t i = 0; i < endpoints; ++i) e[i][3] = m.alpha_bits ? br.take(m.alpha_bits) : 255;
    uint32_t colour_bits = m.colour_bits, alpha_bits = m.alpha_bits;
    if (m.endpoint_pbits || m.shared_pbits) {
        uint32_t p[6];
        if (m.endpoint_pbits) {
            for (uint32_t i = 0; i < endpoints; ++i) p[i] = br.take(1);
        } else {
            for (uint32_t s = 0; s < m.subsets; ++s) p[2 * s] = p[2 * s + 1] = br.take(1);
        }
        // The p-bit becomes the lowest bit of every stored channel of its endpoint, so the widths
        // grow by one before the widening: mode 1 goes from 6 to 7 colour bits.
        for (uint32_t i = 0; i < endpoints; ++i) {
            for (uint32_t c = 0; c < 3; ++c) e[i][c] = (e[i][c] << 1) | p[i];
            if (alpha_bits) e[i][3] = (e[i][3] << 1) | p[i];
        }
        ++colour_bits;
        if (alpha_bits) ++alpha_bits;
    }
    for (uint32_t i = 0; i < endpoints; ++i) {
        for (uint32_t c = 0; c < 3; ++c) {
            // Repeats the top bits to fill 8: 5-bit 31 becomes 248 | 7 = 255. At 8 bits both
            // shifts leave the value as it is. The right shift needs at least 4 bits; the
            // narrowest colour here has 5.
            e[i][c] = (e[i][c] << (8 - colour_bits)) | (e[i][c] >> (2 * colour_bits - 8));
        }
        if (alpha_bits) {
            e[i][3] = (e[i][3] << (8 - alpha_bits)) | (e[i][3] >> (2 * alpha_bits - 8));
        }
    }
    uint32_t index[16], index2[16] = {};
    for (uint32_t t = 0; t < 16; ++t) {
        // The anchor's missing top bit reads as zero, so its index stays in the lower half of the
        // weight table.
        const uint32_t bits = m.index_bits - (is_anchor(m.subsets, partition, t) ? 1 : 0);
        index[t] = br.take(bits);
    }
    if (m.index2_bits) {
        // Modes with a second index set have a single subset, so texel 0 is its one anchor.
        for (uint32_t t = 0; t < 16; ++t) index2[t] = br.take(m.index2_bits - (t == 0 ? 1 : 0));
    }
    for (uint32_t t = 0; t < 16; ++t) {
        const uint32_t s = subset_of(m.subsets, partition, t);
        const uint32_t* a = e[2 * s];
        const uint32_t* b = e[2 * s + 1];
        uint32_t colour_index = index[t], alpha_index = index[t];
        uint32_t colour_ibits = m.index_bits, alpha_ibits = m.index_bits;
        if (m.index2_bits) {
            alpha_index = index2[t];
            alpha_ibits = m.index2_bits;
            // Widths are swapped together with the indices, since the width picks the weight
            // table. In mode 4 the selector gives colour the 3-bit set and alpha the 2-bit one.
            if (index_select) {
                std::swap(colour_index, alpha_index);
                std::swap(colour_ibits, alpha_ibits);
            }
        }
        const uint32_t wc = weights_for(colour_ibits)[colour_index];
        const uint32_t wa = weights_for(alpha_ibits)[alpha_index];
        uint8_t* out = rgba + 4 * t;
        for (uint32_t c = 0; c < 3; ++c) {
            // The 32 rounds to nearest before dividing by 64: between 0 and 255 with weight 21,
            // (5355 + 32) >> 6 = 84.
            out[c] = static_cast<uint8_t>(((64 - wc) * a[c] + wc * b[c] + 32) >> 6);
        }
        out[3] = static_cast<uint8_t>(((64 - wa) * a[3] + wa * b[3] + 32) >> 6);
        // Rotation 1, 2 or 3 exchanges alpha with red, green or blue. It comes after interpolation
        // because the stored alpha has its own precision and weights.
        if (rotation) std::swap(out[3], out[rotation - 1]);
    }
}

} // namespace

void set_device_samples_bc(bool samples_bc) {
    g_device_samples_bc.store(samples_bc, std::memory_order_relaxed);
}

// The format test comes first, so codes outside 65 to 78 stay native even when the switch is set.
bool bc_decoded_on_cpu(uint32_t nvn_format) {
    if (!is_cpu_bc_format(nvn_format)) return false;
    return force_bc_decode() || !g_device_samples_bc.load(std::memory_order_relaxed);
}

// Codes 65 to 68 and 77 reach the default along with every unlisted code. sRGB values are passed
// on still encoded, so the format has to carry the sRGB tag for sampling to linearise them.
uint32_t bc_decoded_format(uint32_t nvn_format) {
    switch (nvn_format) {
    case 69:
    case 70:
    case 71:
    case 72:
    case 78:
        return VK_FORMAT_R8G8B8A8_SRGB;
    case 73:
        return VK_FORMAT_R8_UNORM;
    case 74:
        return VK_FORMAT_R8_SNORM;
    case 75:
        return VK_FORMAT_R8G8_UNORM;
    case 76:
        return VK_FORMAT_R8G8_SNORM;
    default:
        return VK_FORMAT_R8G8B8A8_UNORM;
    }
}

// Has to match the texel size of bc_decoded_format, as decode_bc_image uses it for both its row
// pitch and its copies.
uint32_t bc_decoded_texel_bytes(uint32_t nvn_format) {
    if (nvn_format == 73 || nvn_format == 74) return 1;
    if (nvn_format == 75 || nvn_format == 76) return 2;
    return 4;
}

uint32_t bc_block_bytes(uint32_t nvn_format) {
    return (nvn_format == 65 || nvn_format == 66 || nvn_format == 69 || nvn_format == 70 ||
            nvn_format == 73 || nvn_format == 74)
               ? 8
               : 16;
}

// Returns applies = false when the image is not CPU-decoded, leaving the view to the caller.
// Otherwise a BC view gets its own decoded format if the texel widths agree, for instance sRGB
// over a UNORM image; any other view gets the image's format.
BcViewFormat bc_view_format_for(uint32_t image, bool image_decoded, uint32_t view) {
    if (!is_cpu_bc_format(image) || !image_decoded) return {false, 0};
    const uint32_t own = bc_decoded_format(image);
    if (!is_cpu_bc_format(view)) return {true, own};
    auto bc4 = [](uint32_t f) { return f == 73 || f == 74; };
    auto bc5 = [](uint32_t f) { return f == 75 || f == 76; };
    // The decoded texel widths differ between BC4, BC5 and the RGBA kinds; a
    // view across them would reinterpret bytes, so it keeps the image's own.
    if (bc4(view) && !bc4(image)) return {true, own};
    // Reached with a BC4 view only if the image is BC4 too. For the remaining views the image must
    // not be BC4, and image and view must either both be BC5 or both be RGBA kinds.
    if (!bc4(view) && (bc4(image) || bc5(image) != bc5(view))) return {true, own};
    return {true, bc_decoded_format(view)};
}

BcViewFormat bc_view_format(const ImageFormats& image, uint32_t view) {
    return bc_view_format_for(image.nvn_format, bc_decoded_on_cpu(image.nvn_format), view);
}

// Writes all 64 bytes for every code, zeros for an unknown one, so the caller's scratch buffer
// never carries texels over from the previous block.
void decode_bc_block(uint32_t f, const uint8_t* block, uint8_t rgba[64]) {
    switch (f) {
    case 65:
    case 69:
        decode_colour(block, false, false, rgba);
        break;
    case 66:
    case 70:
        decode_colour(block, false, true, rgba);
        break;
    case 67:
    case 71: {
        // BC2 and BC3 keep alpha in the first 8 bytes and colour in the last 8. Colour goes first
        // because it sets alpha to 255, which the real alpha then overwrites.
        decode_colour(block + 8, true, false, rgba);
        const uint64_t alpha = load64(block);
        // Multiplying by 17 spreads 4 bits over the full range: 15 becomes 255 and 8 becomes 136.
        for (int i = 0; i < 16; ++i)
            rgba[4 * i + 3] = static_cast<uint8_t>(((alpha >> (4 * i)) & 15) * 17);
        break;
    }
    case 68:
    case 72:
        decode_colour(block + 8, true, false, rgba);
        decode_channel(block, false, rgba, 3);
        break;
    case 73:
    case 74:
        std::memset(rgba, 0, 64);
        decode_channel(block, f == 74, rgba, 0);
        for (int i = 0; i < 16; ++i) rgba[4 * i + 3] = 255;
        break;
    case 75:
    case 76:
        std::memset(rgba, 0, 64);
        decode_channel(block, f == 76, rgba, 0);
        decode_channel(block + 8, f == 76, rgba, 1);
        for (int i = 0; i < 16; ++i) rgba[4 * i + 3] = 255;
        break;
    case 77:
    case 78:
        decode_bc7(block, rgba);
        break;
    default:
        std::memset(rgba, 0, 64);
        break;
    }
}

// The caller provides width * height * layers * texel size bytes at the destination and a full
// block for each partly covered edge; neither length is checked here. A layer count of 0 is
// treated as 1.
void decode_bc_image(uint32_t f, const uint8_t* blocks, uint32_t width, uint32_t height,
                     uint32_t layers, uint8_t* destination) {
    if (!is_cpu_bc_format(f) || blocks == nullptr || destination == nullptr) return;
    const uint32_t texel_bytes = bc_decoded_texel_bytes(f);
    const uint32_t block_bytes = bc_block_bytes(f);
    const uint32_t across = (width + 3) / 4, down = (height + 3) / 4;
    layers = std::max(layers, 1u);
    uint8_t rgba[64];
    for (uint64_t layer = 0; layer < layers; ++layer) {
        for (uint32_t by = 0; by < down; ++by) {
            for (uint32_t bx = 0; bx < across; ++bx) {
                decode_bc_block(f, blocks, rgba);
                // The source pointer simply runs on through rows and layers, so the blocks must be
                // packed with no padding between them.
                blocks += block_bytes;
                // Edge blocks are decoded whole but clipped on copy. A width of 10 gives 3 blocks
                // across, and the last one contributes min(4, 10 - 8) = 2 columns.
                const uint32_t cols = std::min(4u, width - bx * 4);
                const uint32_t rows = std::min(4u, height - by * 4);
                for (uint32_t r = 0; r < rows; ++r) {
                    // Counted in texels first, then scaled to bytes; the 64-bit layer and width
                    // keep the product from wrapping on large arrays.
                    uint8_t* out =
                        destination +
                        ((layer * height + by * 4 + r) * uint64_t{width} + bx * 4) * texel_bytes;
                    const uint8_t* in = rgba + 16 * r;
                    if (texel_bytes == 4) {
                        std::memcpy(out, in, 4 * cols);
                    } else {
                        for (uint32_t c = 0; c < cols; ++c) {
                            // Keeps the leading bytes of each RGBA texel: red for BC4, red and
                            // green for BC5.
                            std::memcpy(out + c * texel_bytes, in + 4 * c, texel_bytes);
                        }
                    }
                }
            }
        }
    }
}

} // namespace nx::nvn
