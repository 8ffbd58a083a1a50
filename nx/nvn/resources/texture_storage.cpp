/*
 * Works out how much pool memory a texture needs from the fields of a guest texture builder. Each
 * field is asked for through one getter call, which tries the native getter first if that is
 * enabled and otherwise runs the guest driver's own code. The fields then go through either the
 * pitch or the block-linear size formula. No state is kept here, so each query reads the builder
 * afresh.
 */
#include "nx/nvn/resources/texture_storage.h"

#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/device_queries.h"
#include "nx/nvn/entry/driver_proc.h"
#include "nx/nvn/entry/driver_switches.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "nx/nvn/entry/native_getters.h"

namespace nx::nvn {

namespace {

// Values are getter kinds, that is, indices into kTextureBuilderScalarGetters, so they must follow
// the order of that table.
enum BuilderField : uint32_t {
    kFlags = 0,
    kWidth = 2,
    kHeight = 3,
    kDepth = 4,
    kLevels = 5,
    kFormat = 6,
    kSamples = 7,
    kStride = 9,
};

uint64_t ceil_div(uint64_t value, uint64_t divisor) {
    return (value + divisor - 1) / divisor;
}
uint64_t round_up(uint64_t value, uint64_t multiple) {
    return ceil_div(value, multiple) * multiple;
}
// Zero and one both give 1, and 5 gives 8.
uint64_t power_of_two_at_least(uint64_t value) {
    uint64_t p = 1;
    while (p < value) p <<= 1;
    return p;
}
// A shift of 32 or more leaves nothing (the processor would take it modulo 64
// or wrap it, and a level that small still has one row of one block).
uint64_t shifted(uint64_t value, uint64_t level) {
    return level >= 32 ? 0 : value >> level;
}
// GOBs per block of a texture (or level) `rows` block rows high.
uint64_t gob_height(uint64_t rows) {
    // 40 rows make 5 GOBs and round up to 8; 1080 rows make 135 and are capped at 16.
    const uint64_t gobs = ceil_div(rows, 8);
    return power_of_two_at_least(gobs < 16 ? gobs : 16);
}

} // namespace

uint64_t call_texture_builder_getter(CPU& cpu, uint32_t kind, uint64_t builder) {
    // Also keeps the table index below in range.
    if (kind >= kTextureBuilderScalarKinds) return 0;
    const uint64_t getter = resolve_driver_proc(cpu, kTextureBuilderScalarGetters[kind].name);
    const int mode = native_texture_builder_mode();
    if (mode != 0) {
        uint64_t result = 0;
        if (native_texture_builder_scalar(&cpu, kind, getter, builder, mode == 2, &result))
            return result;
    }
    return call_guest_u64(cpu, getter, {builder});
}

TextureStorage texture_builder_storage(CPU& cpu, uint64_t builder) {
    auto field = [&](uint32_t kind) {
        return static_cast<uint32_t>(call_texture_builder_getter(cpu, kind, builder));
    };
    const uint32_t format = field(kFormat);
    const uint64_t width = field(kWidth);
    const uint64_t height = field(kHeight);
    const uint64_t depth = field(kDepth);
    const uint64_t levels = field(kLevels);
    const uint64_t samples = field(kSamples);
    const uint64_t stride = field(kStride);
    const uint32_t flags = field(kFlags);

    const FormatBlock block = format_block_info(format);
    const uint64_t h = height ? height : 1;
    const uint64_t d = depth ? depth : 1;
    // Pitch size depends on neither levels, samples nor width: a stride of 7680 with 1080 rows of
    // one-texel blocks gives 8294400 bytes.
    if (stride) return {d * stride * ceil_div(h, block.height), (flags & 0x40) ? 128u : 32u};

    const uint64_t g = gob_height(ceil_div(h, block.height));
    const uint64_t w = width ? width : 1;
    uint64_t sum = 0;
    const uint64_t level_count = levels ? levels : 1;
    for (uint64_t level = 0; level < level_count; ++level) {
        if (level >= 32) {
            // Every level from here on is one row of one block: add them at
            // once rather than loop up to four billion times.
            sum += (level_count - level) * 8 * round_up(block.bytes, 64);
            break;
        }
        uint64_t rows = ceil_div(shifted(h, level), block.height);
        if (rows == 0) rows = 1;
        const uint64_t level_gobs = gob_height(rows);
        // Small levels use shorter blocks, so they are padded to fewer rows than the first level.
        const uint64_t row_multiple = 8 * (level_gobs < g ? level_gobs : g);
        uint64_t blocks = ceil_div(shifted(w, level), block.width);
        if (blocks == 0) blocks = 1;
        sum += round_up(rows, row_multiple) * round_up(block.bytes * blocks, 64);
    }
    const uint64_t alignment = 512 * g;
    // For 256x256 at 4 bytes with one level, g is 16, the rows stay 256 and a row takes 1024
    // bytes. The sum of 262144 is already a multiple of the 8192 alignment.
    return {d * (samples ? samples : 1) * round_up(sum, alignment), alignment};
}

uint64_t texture_builder_storage_size(CPU& cpu, uint64_t builder) {
    return texture_builder_storage(cpu, builder).size;
}

} // namespace nx::nvn
