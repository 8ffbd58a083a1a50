// Texture decoding speed: untiling a 4096 × 4096 × 4 B level against a
// memcpy of the same bytes; ASTC 4x4 and 8x8 on one thread and on the image
// decode's threads against astcenc's own decoding rate (measured natively by
// tools/bench beforehand); BC1, BC3 and BC7 against a memcpy of the decoded
// bytes.
#include "nx/nvn/resources/astc_decode.h"
#include "nx/nvn/resources/bc_decode.h"
#include "nx/nvn/resources/block_linear.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace nx::nvn;

constexpr int kRounds = 5;

double now_s() {
    // The counter's frequency does not change while the system runs, so it is queried once, on the
    // first call, and kept as seconds per count.
    static const double per_count = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1.0 / static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * per_count;
}

template <class F> double best_seconds(F&& f) {
    double best = 1e30;
    for (int i = 0; i < kRounds; ++i) {
        const double start = now_s();
        f();
        best = std::min(best, now_s() - start);
    }
    return best;
}

double memcpy_seconds(size_t bytes) {
    // Both buffers are filled before timing starts, so the copy is not charged for the first touch
    // of their pages.
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    return best_seconds([&] {
        std::memcpy(b.data(), a.data(), bytes);
        // Empty assembly that claims to read memory through b's pointer. Without it the compiler
        // could see that the copied bytes are unused and remove the memcpy.
        asm volatile("" : : "r"(b.data()) : "memory");
    });
}

void bench_untile() {
    const uint32_t w = 4096, h = 4096, bpb = 4;
    const uint32_t bh = gob_block_height(h);
    const size_t bytes = size_t{w} * h * bpb;
    // The tiled size is asked for separately because it need not equal the linear 64 MiB. It must
    // be computed with the same block height that deswizzle_level gets, or the buffer would not
    // match the layout being read.
    std::vector<uint8_t> tiled(block_linear_level_size(w, h, 1, bpb, bh, 1), 3), linear(bytes);
    const double t =
        best_seconds([&] { deswizzle_level(tiled.data(), linear.data(), w, h, 1, bpb, bh, 1); });
    // The ratio printed below is m / t, memcpy time over untiling time: 1.0x equals memcpy and
    // smaller values are slower.
    const double m = memcpy_seconds(bytes);
    std::printf("untile 4096x4096x4: %.2fx memcpy (%.2f GB/s against %.2f GB/s)\n", m / t,
                bytes / t / 1e9, bytes / m / 1e9);
}

// Looks up a rate in a text file of lines holding block, threads and rate, such as "4x4 1 50.0".
// The first match wins and lines that do not parse are skipped. A missing file or entry gives 0,
// which bench_astc takes as not measured.
double astcenc_rate(const char* block, uint32_t threads) {
    std::ifstream f("astcenc-rates.txt");
    for (std::string line; std::getline(f, line);) {
        std::istringstream in(line);
        std::string b;
        uint32_t t;
        double rate;
        if (in >> b >> t >> rate && b == block && t == threads) return rate;
    }
    return 0;
}

void bench_astc(const char* block, uint32_t bw, uint32_t bh) {
    std::ifstream f(std::string("astcenc-rate-") + block + ".astc", std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(f), {}};
    // A file that could not be opened reads as empty and stops here too. The size test comes first
    // so that bytes 4 and 5, the block's width and height, are read only when the 16-byte header
    // is there.
    if (file.size() < 16 || file[4] != bw || file[5] != bh) {
        std::printf("astc %s: no astcenc file (tools/bench makes it)\n", block);
        return;
    }
    // Width and height are 24-bit little-endian values: bytes 0x00, 0x08, 0x00 give 8 << 8 = 2048.
    const uint32_t w = file[7] | (file[8] << 8) | (file[9] << 16);
    const uint32_t h = file[10] | (file[11] << 8) | (file[12] << 16);
    const std::vector<uint8_t> src(file.begin() + 16, file.end());
    std::vector<uint8_t> out(size_t{w} * h * 4);
    const uint32_t parts = astc_decode_parts(std::thread::hardware_concurrency());
    for (uint32_t threads : {1u, parts}) {
        const double t = best_seconds([&] {
            decode_astc_image_parts(src.data(), w, h, 1, bw, bh, false, out.data(), threads);
        });
        // Millions of texels per second, the unit astcenc_rate's figure is compared and printed
        // in.
        const double rate = static_cast<double>(w) * h / t / 1e6;
        const double theirs = astcenc_rate(block, threads);
        if (theirs > 0) {
            std::printf("astc %s %u thread%s: %.2fx astcenc (%.1f MT/s against %.1f MT/s)\n", block,
                        threads, threads == 1 ? "" : "s", rate / theirs, rate, theirs);
        } else {
            std::printf("astc %s %u thread%s: %.1f MT/s (astcenc not measured: run tools/bench)\n",
                        block, threads, threads == 1 ? "" : "s", rate);
        }
        // When parts is 1 both list entries are the same, so this stops before measuring one
        // thread twice.
        if (threads == parts && parts == 1) break;
    }
}

void bench_bc(const char* name, uint32_t code) {
    const uint32_t w = 2048, h = 2048;
    // Seeded with the format code, so a format gets the same blocks on every run.
    std::mt19937 rng(code);
    std::vector<uint8_t> src(size_t{w / 4} * (h / 4) * bc_block_bytes(code));
    for (uint8_t& b : src) b = static_cast<uint8_t>(rng());
    if (code == 77) {
        // Real BC7 data spreads over the modes; random bytes are mostly mode 0.
        for (size_t i = 0; i < src.size(); i += 16) {
            const int mode = static_cast<int>((i / 16) % 8);
            // A BC7 block's mode is the number of zero bits below its lowest set bit. The mask
            // clears the low mode + 1 bits, then the marker bit is set: for mode 3, 2 << 3 = 16
            // clears the low four bits and 1 << 3 leaves them as 1000. The higher bits stay
            // random.
            src[i] = static_cast<uint8_t>((src[i] & ~((2 << mode) - 1)) | (1 << mode));
        }
    }
    // The baseline copies as many bytes as the decoder writes, not the smaller compressed input.
    const size_t bytes = size_t{w} * h * bc_decoded_texel_bytes(code);
    std::vector<uint8_t> out(bytes);
    const double t = best_seconds([&] { decode_bc_image(code, src.data(), w, h, 1, out.data()); });
    const double m = memcpy_seconds(bytes);
    std::printf("%s 2048x2048: %.3fx memcpy of the decoded bytes (%.0f MT/s, %.2f GB/s out)\n",
                name, m / t, static_cast<double>(w) * h / t / 1e6, bytes / t / 1e9);
}

} // namespace

int main() {
    bench_untile();
    bench_astc("4x4", 4, 4);
    bench_astc("8x8", 8, 8);
    bench_bc("bc1", 66);
    bench_bc("bc3", 68);
    bench_bc("bc7", 77);
    return 0;
}
