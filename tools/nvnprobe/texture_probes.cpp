// Probes of the texture decoders and the block-linear untiling, over files:
// outside tools can check our texels against their own decoders.
#include "nx/nvn/resources/astc_decode.h"
#include "nx/nvn/resources/bc_decode.h"
#include "nx/nvn/resources/block_linear.h"
#include "tools/nvnprobe/probe.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace nx::probe {
namespace {

using ull = unsigned long long;

// False means the file could not be opened. An empty file succeeds with no bytes, so callers
// compare the size with what they need.
bool read_file(const std::string& path, std::vector<uint8_t>& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), {});
    return true;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // A stream that failed to open also fails the write, so this one test covers both.
    return static_cast<bool>(f);
}

// Reads three bytes, lowest first: 00 01 00 is 256. The caller makes sure they exist.
uint32_t le24(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16);
}

std::string astc_decode(const std::vector<std::string>& a) {
    uint64_t srgb;
    if (!parse_number(a[2], srgb) || srgb > 1) return "error: astc-decode takes IN OUT SRGB(0|1)";
    std::vector<uint8_t> file;
    if (!read_file(a[0], file)) return "error: cannot read " + a[0];
    // The size test comes first so that the header reads stay in range. The file starts with bytes
    // 13 AB A1 5C; le24 turns the first three into 0xA1AB13 and the fourth is compared alone.
    if (file.size() < 16 || le24(file.data()) != 0xA1AB13 || file[3] != 0x5C) {
        return "error: " + a[0] + " is not an .astc file";
    }
    // The 16-byte header holds the magic in bytes 0 to 3, the block size in 4 to 6 and three
    // 24-bit image sizes from 7, 10 and 13. The blocks follow it.
    const uint32_t bw = file[4], bh = file[5];
    const uint32_t w = le24(&file[7]), h = le24(&file[10]), d = le24(&file[13]);
    // Partial blocks at the edges count as whole: 100x50 with 8x8 blocks is 13 * 7 = 91 blocks, or
    // 1456 bytes. This runs before the block size is checked, so a zero size divides by 1 here and
    // is refused just below.
    const uint64_t blocks =
        uint64_t{(w + bw - 1) / (bw ? bw : 1)} * ((h + bh - 1) / (bh ? bh : 1)) * (d ? d : 1);
    // Only blocks one texel deep are taken, so a volume is decoded as separate slices. A depth of
    // zero counts as one slice, and bytes after the last block are ignored.
    if (bw < 4 || bh < 4 || bw > 12 || bh > 12 || file[6] != 1 || w == 0 || h == 0 ||
        file.size() - 16 < blocks * 16) {
        return "error: " + a[0] + " has an unsupported block or is short";
    }
    // Widened before multiplying: each size can have 24 bits, and 65536x65536 texels at 4 bytes is
    // already 2^34.
    std::vector<uint8_t> out(uint64_t{w} * h * (d ? d : 1) * 4);
    // Invalid blocks do not fail the command. They are counted, and the image is still written.
    const uint64_t invalid =
        nvn::decode_astc_image(file.data() + 16, w, h, d ? d : 1, bw, bh, srgb != 0, out.data());
    if (!write_file(a[1], out)) return "error: cannot write " + a[1];
    char line[160];
    std::snprintf(line, sizeof line,
                  "astc-decode size=%ux%ux%u block=%ux%u srgb=%llu invalid=%llu "
                  "bytes=%zu",
                  w, h, d ? d : 1, bw, bh, ull(srgb), ull(invalid), out.size());
    return line;
}

std::string bc_decode(const std::vector<std::string>& a) {
    uint64_t code, w, h, layers;
    // The order matters: the variables start uninitialised, and each is used only after its own
    // parse has succeeded. The limits also keep the size products below well inside 64 bits, at
    // most 2^43 texels.
    if (!parse_number(a[0], code) || !parse_number(a[2], w) || !parse_number(a[3], h) ||
        !parse_number(a[4], layers) || !nvn::is_cpu_bc_format(static_cast<uint32_t>(code)) ||
        w == 0 || h == 0 || w > 65536 || h > 65536 || layers > 2048) {
        return "error: bc-decode takes CODE(65..78) IN WIDTH HEIGHT LAYERS OUT";
    }
    const uint32_t f = static_cast<uint32_t>(code);
    std::vector<uint8_t> in;
    if (!read_file(a[1], in)) return "error: cannot read " + a[1];
    // Zero layers means a single image, here and in the printed size.
    const uint64_t n = layers ? layers : 1;
    // BC blocks cover 4x4 texels and partial ones are stored whole: 10x6 needs 3 * 2 = 6 blocks
    // per layer, which is 48 bytes at 8 bytes a block. Extra input is ignored.
    const uint64_t need = ((w + 3) / 4) * ((h + 3) / 4) * n * nvn::bc_block_bytes(f);
    if (in.size() < need) return "error: " + a[1] + " is short";
    // The output has the exact image size, not whole blocks: 10x6 gives 60 texels per layer, and
    // the rest of the edge blocks is dropped.
    std::vector<uint8_t> out(w * h * n * nvn::bc_decoded_texel_bytes(f));
    nvn::decode_bc_image(f, in.data(), static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                         static_cast<uint32_t>(n), out.data());
    if (!write_file(a[5], out)) return "error: cannot write " + a[5];
    char line[128];
    std::snprintf(line, sizeof line, "bc-decode code=%llu size=%llux%llux%llu bytes=%zu", ull(code),
                  ull(w), ull(h), ull(n), out.size());
    return line;
}

std::string untile(const std::vector<std::string>& a) {
    uint64_t v[8];
    for (int i = 0; i < 8; ++i) {
        // Limited to 32 bits so that the casts in u below keep the value. The numbers start at the
        // third argument, so v[0] is WIDTH and v[7] is GOBS.
        if (!parse_number(a[2 + i], v[i]) || v[i] > 0xFFFFFFFFu) {
            return "error: untile takes IN OUT WIDTH HEIGHT LAYERS LEVELS BLOCKW BLOCKH BPB GOBS";
        }
    }
    std::vector<uint8_t> in, out;
    if (!read_file(a[0], in)) return "error: cannot read " + a[0];
    const auto u = [&](int i) { return static_cast<uint32_t>(v[i]); };
    // Computed for the report alone: its size and stride are printed, while the untiling gets the
    // same eight numbers itself. In that call GOBS comes last, after the output vector.
    const nvn::BlockLinearLayout layout =
        nvn::block_linear_layout(u(0), u(1), u(2), u(3), u(4), u(5), u(6), u(7));
    const std::vector<nvn::BlockLinearLevel> levels = nvn::deswizzle_texture(
        in.data(), in.size(), u(0), u(1), u(2), u(3), u(4), u(5), u(6), out, u(7));
    // No levels is reported as a result without the "error:" prefix, and no output file is
    // written. The two sizes show whether the source was too short.
    if (levels.empty()) {
        char line[128];
        std::snprintf(line, sizeof line, "untile nothing: source %zu bytes, %llu needed", in.size(),
                      ull(layout.tiled_size));
        return line;
    }
    if (!write_file(a[1], out)) return "error: cannot write " + a[1];
    std::string line = "untile bytes=" + std::to_string(out.size()) +
                       " stride=" + std::to_string(layout.tiled_layer_stride) + " levels=";
    // Levels are joined by commas, as in 64x32@0/gobs2,32x16@8192/gobs1, where the number after @
    // is the level's byte offset in OUT.
    for (size_t i = 0; i < levels.size(); ++i) {
        char level[96];
        std::snprintf(level, sizeof level, "%s%ux%u@%llu/gobs%u", i ? "," : "", levels[i].width,
                      levels[i].height, ull(levels[i].linear_offset), levels[i].block_height);
        line += level;
    }
    return line;
}

// Fixed argument counts let all three functions index their arguments directly; they have to
// change together with the functions.
const ProbeCommands texture_commands{
    {"astc-decode", "IN.astc OUT.rgba SRGB",
     "decodes an .astc file (astcenc's format) to raw RGBA8 rows, sRGB when SRGB is 1; prints the "
     "size, block, invalid block count and bytes written",
     3, astc_decode},
    {"bc-decode", "CODE IN WIDTH HEIGHT LAYERS OUT",
     "decodes raw BC blocks of NVN format CODE (65 to 78) to packed texels of 1, 2 or 4 bytes; "
     "prints the size and bytes written",
     6, bc_decode},
    {"untile", "IN OUT WIDTH HEIGHT LAYERS LEVELS BLOCKW BLOCKH BPB GOBS",
     "untiles a block-linear mip chain (GOBS 0 derives the block height) into packed rows; prints "
     "the linear bytes, the tiled layer stride and per level its size, linear offset and block "
     "height",
     10, untile},
};

} // namespace
} // namespace nx::probe
