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

// pool_with replaces the whole table before it builds a pool, and table_switch reads it. An
// earlier pool that looked up a switch after that would get the newer pool's values.
std::map<std::string, std::string> g_switches;
// A name missing from the table comes back as nullopt, not as an empty string, so the reader can
// tell unset from set.
std::optional<std::string> table_switch(const char* name) {
    const auto it = g_switches.find(name);
    if (it == g_switches.end()) return std::nullopt;
    return it->second;
}

// The pool is never deleted, so the returned reference stays valid until the process ends, and
// pools built for earlier cases still exist while later ones are timed.
Parallel80Pool& pool_with(int helpers, int spin) {
    g_switches = {{"VORELIN_PARALLEL80_HELPERS", std::to_string(helpers)},
                  {"VORELIN_PARALLEL80_SPIN", std::to_string(spin)}};
    Parallel80Platform platform = win32_parallel80_platform();
    // Raises the count the pool is told to at least 6: 4 becomes 6, 16 stays 16. The line main
    // prints asks the platform afresh and so shows the unraised number.
    platform.hardware_threads = std::max(platform.hardware_threads, 6);
    platform.read_switch = &table_switch;
    return *new Parallel80Pool(platform);
}

using nx::bench::BaselinePair;
using nx::bench::best_of_alternating;

struct TwoChunks {
    std::vector<char> from, to;
};
constexpr size_t kChunkBytes = 65536;
// Index 0 covers bytes 0 to 65535 and index 1 bytes 65536 to 131071. The ranges don't overlap, so
// two threads can run them at once without a lock. Both vectors must hold 2 * kChunkBytes.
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
    const BaselinePair large = best_of_alternating(
        31, 4, [&] { std::memcpy(to.data(), from.data(), big); },
        [&] { copy_blocks_parallel(three, to.data(), from.data(), big); });
    // Read before the small copies below use the same pool, so the share covers the 16 MiB copies
    // alone.
    const double helper_share = 100.0 * static_cast<double>(three.stats().helper_chunks.load()) /
                                static_cast<double>(three.stats().chunks.load());
    std::printf("%.2fx  copy_blocks_parallel 16 MiB on 3 helpers: %.0f us against memcpy %.0f us"
                " (aim >= 1.5x; helpers ran %.0f%% of the chunks)\n",
                large.speedup(), large.subject_ns / 1000, large.baseline_ns / 1000, helper_share);

    // The largest size still under the threshold. The printed label spells it out as 131071, so it
    // must change along with the constant.
    const size_t small = kBlockCopyParallelBytes - 1;
    const BaselinePair direct = best_of_alternating(
        51, 2000, [&] { std::memcpy(to.data(), from.data(), small); },
        [&] { copy_blocks_parallel(three, to.data(), from.data(), small); });
    std::printf("%.2fx  copy_blocks_parallel 131071 bytes (direct): %.2f us against memcpy %.2f us"
                " (aim >= 0.95x)\n",
                direct.speedup(), direct.subject_ns / 1000, direct.baseline_ns / 1000);

    // Filling one vector and zeroing the other writes to both before timing starts.
    TwoChunks job{std::vector<char>(2 * kChunkBytes, 'x'), std::vector<char>(2 * kChunkBytes)};
    // Runs the same function the pool is given, so the two timings differ by the cost of handing
    // the chunks out and the gain from sharing them.
    auto both_inline = [&] {
        copy_half(&job, 0);
        copy_half(&job, 1);
    };
    for (int spin : {1000, 0}) {
        Parallel80Pool& one = pool_with(1, spin);
        const BaselinePair two = best_of_alternating(51, 2000, both_inline,
                                                     [&] { one.run_chunks(&copy_half, &job, 2); });
        std::printf("%.2fx  2-chunk job (64 KiB copies) on 1 helper, spin %d: %.2f us against"
                    " both chunks inline %.2f us\n",
                    two.speedup(), spin, two.subject_ns / 1000, two.baseline_ns / 1000);
    }
    return 0;
}
