// The helper pool against plain loops on the calling thread, measured in the
// same run: a 16 MiB parallel block copy on 3 helpers against one memcpy, a
// copy just below the parallel threshold (taken directly) against memcpy,
// and a 2-chunk job on 1 helper, spinning and sleeping, against running both
// chunks inline. Ratios are baseline time over pool time (above 1: faster).
#include "bench/bench_clock.h"
#include "nx/skin/block_copy.h"
#include "nx/skin/parallel80_pool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace nx::nvn::replay;

std::map<std::string, std::string> g_switches;
std::optional<std::string> table_switch(const char* name) {
    const auto it = g_switches.find(name);
    if (it == g_switches.end()) return std::nullopt;
    return it->second;
}

Parallel80Pool& pool_with(int helpers, int spin) {
    g_switches = {{"VORELIN_PARALLEL80_HELPERS", std::to_string(helpers)},
                  {"VORELIN_PARALLEL80_SPIN", std::to_string(spin)}};
    Parallel80Platform platform = win32_parallel80_platform();
    platform.hardware_threads = std::max(platform.hardware_threads, 6);
    platform.read_switch = &table_switch;
    return *new Parallel80Pool(platform);
}

// The median of `rounds` timings of `reps` calls, in ns per call.
template <typename F> double median_ns(int rounds, int reps, F f) {
    std::vector<double> samples;
    for (int r = 0; r < rounds; ++r) {
        const double start = nx::bench::now_ns();
        for (int i = 0; i < reps; ++i) f();
        samples.push_back((nx::bench::now_ns() - start) / reps);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

struct TwoChunks {
    std::vector<char> from, to;
};
constexpr size_t kChunkBytes = 65536;
void copy_half(void* arg, uint32_t index) {
    TwoChunks& job = *static_cast<TwoChunks*>(arg);
    std::memcpy(job.to.data() + index * kChunkBytes, job.from.data() + index * kChunkBytes,
                kChunkBytes);
}

} // namespace

int main() {
    Parallel80Pool& three = pool_with(3, 1000);
    std::printf("nx_skin_pool_bench: %d hardware threads, pool of %d helpers\n",
                win32_parallel80_platform().hardware_threads, three.helper_count());

    const size_t big = 16u << 20;
    std::vector<char> from(big, 'a'), to(big, 'b');
    for (size_t i = 0; i < big; ++i) from[i] = static_cast<char>(i * 131);
    // Pages touched before timing, on both sides.
    std::memcpy(to.data(), from.data(), big);
    const double memcpy_big = median_ns(15, 4, [&] { std::memcpy(to.data(), from.data(), big); });
    const double parallel_big =
        median_ns(15, 4, [&] { copy_blocks_parallel(three, to.data(), from.data(), big); });
    std::printf("%.2fx  copy_blocks_parallel 16 MiB on 3 helpers: %.0f us against memcpy %.0f us"
                " (aim >= 1.5x)\n",
                memcpy_big / parallel_big, parallel_big / 1000, memcpy_big / 1000);

    const size_t small = kBlockCopyParallelBytes - 1;
    const double memcpy_small =
        median_ns(31, 2000, [&] { std::memcpy(to.data(), from.data(), small); });
    const double direct_small =
        median_ns(31, 2000, [&] { copy_blocks_parallel(three, to.data(), from.data(), small); });
    std::printf("%.2fx  copy_blocks_parallel 131071 bytes (direct): %.2f us against memcpy %.2f us"
                " (aim >= 0.95x)\n",
                memcpy_small / direct_small, direct_small / 1000, memcpy_small / 1000);

    TwoChunks job{std::vector<char>(2 * kChunkBytes, 'x'), std::vector<char>(2 * kChunkBytes)};
    const double inline_two = median_ns(31, 2000, [&] {
        copy_half(&job, 0);
        copy_half(&job, 1);
    });
    for (int spin : {1000, 0}) {
        Parallel80Pool& one = pool_with(1, spin);
        const double pooled = median_ns(31, 2000, [&] { one.run_chunks(&copy_half, &job, 2); });
        std::printf("%.2fx  2-chunk job (64 KiB copies) on 1 helper, spin %d: %.2f us against"
                    " both chunks inline %.2f us\n",
                    inline_two / pooled, spin, pooled / 1000, inline_two / 1000);
    }
    return 0;
}
