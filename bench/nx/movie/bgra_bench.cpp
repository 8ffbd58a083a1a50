// Converting a decoded 1080-line picture to the movie texture's BGRA: the
// backend converts every in-between picture, seven a 30 Hz frame at 240 Hz.
// Megabytes of output a second against a memcpy of the same 8.3 MB output
// in the same run; best of several rounds each.
#include "bench/bench_clock.h"
#include "nx/movie/nv12_bgra.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr int kRounds = 9;
constexpr int kRepeats = 10;

template <typename Fn> double best_mb_per_second(size_t bytes, Fn&& fn) {
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double start = nx::bench::now_seconds();
        for (int i = 0; i < kRepeats; ++i) fn();
        const double seconds = nx::bench::now_seconds() - start;
        best = std::max(best, double(bytes) * kRepeats / seconds / 1e6);
    }
    return best;
}

} // namespace

int main() {
    std::vector<uint8_t> nv12(size_t{kWidth} * kHeight * 3 / 2);
    for (size_t i = 0; i < nv12.size(); ++i) nv12[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    const size_t out_size = size_t{kWidth} * kHeight * 4;
    std::vector<uint8_t> out(out_size), source(out_size, 0x5A), copy(out_size);
    const double convert = best_mb_per_second(
        out_size, [&] { nx::movie::nv12_to_bgra(nv12.data(), out.data(), kWidth, kHeight); });
    const double plain =
        best_mb_per_second(out_size, [&] { std::memcpy(copy.data(), source.data(), out_size); });
    std::printf("nv12 to bgra 1080p: %.2fx a memcpy of its output (%.0f vs %.0f MB/s, "
                "%.2f ms a picture; checksum %u)\n",
                convert / plain, convert, plain, out_size / convert / 1e3,
                unsigned(out[out_size / 2] + copy[7]));
    return 0;
}
