// Cost of rigid instance smoothing, ratio first, each against a baseline of
// the same run: a vertex-c3 read the inactive-C3 shortcut skips against the
// full path it avoids; the full path for an instance drawn again in its frame
// against its first draw of a frame; a chain palette lookup of a repeated
// upload against a 6,592-byte copy; and the heap allocations per draw once
// smoothing runs steadily (counting operator new).
#include "bench/bench_clock.h"
#include "nx/core/env_switch.h"
#include "nx/fast/chain_memo.h"
#include "nx/fast/rigid_smoothing.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/queue/replay_stamps.h"
#include "nx/nvn/shader/shader_record.h"
#include "tests/support/heap_count.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

using namespace nx::fast;

constexpr std::string_view kBenchKey = "be4c000000000001";

uint64_t g_frame = 1;
nx::pace::PacingWord g_word = 0;
// The stamps the replay of a submission gives its thread, read as the program
// reads them.
void stamp() {
    nx::nvn::stamp_replay_thread(g_frame, g_word);
}

volatile uintptr_t sink;

ModelTransform at(float x) {
    return {{1, 0, 0, x, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1}};
}

} // namespace

int main() {
    // The shortcut's mode as the program's start-up sets it: without it every
    // read takes the full path and there is no skip case to time.
    if (!nx::env::present("VORELIN_INACTIVE_C3"))
        SetEnvironmentVariableA("VORELIN_INACTIVE_C3", "1");
    const std::string_view keys[] = {kBenchKey};
    add_rigid_shader_keys(keys);
    nx::nvn::ShaderRecord shader;
    shader.key = std::string(kBenchKey);
    shader.stage = nx::nvn::ShaderStage::vertex;
    nx::nvn::object_thread_state().replay_serial = 1;
    nx::nvn::object_thread_state().replay_mark = 1;
    std::vector<uint8_t> vertices(4096, 0x33);
    const ModelTransform m = at(1);
    const int reps = 20000;

    g_word = nx::pace::make_pacing_word(1, 0, false);
    stamp();
    // Alternating rounds: the two see the same load on a shared machine.
    const nx::bench::BaselinePair skipping = nx::bench::best_of_alternating(
        15, reps,
        [&] {
            sink = uintptr_t(smooth_rigid_instance_transform(&m, 64, vertices.data(),
                                                             vertices.size(), 32, &shader));
        },
        [&] {
            sink = uintptr_t(
                inactive_c3_shortcut(&m, 64, vertices.data(), vertices.size(), 32, &shader));
        });
    const double skip = skipping.subject_ns, full = skipping.baseline_ns;

    // Fast frames: an instance moving one unit a tick.
    const int frames = 2000;
    uint32_t tick = 1;
    const double first = nx::bench::best_ns(frames, [&] {
        for (int f = 0; f < frames; ++f) {
            ++g_frame;
            ++tick;
            g_word = nx::pace::make_pacing_word(tick, 0x3f000000, true);
            stamp();
            const ModelTransform moved = at(float(tick % 50));
            sink = uintptr_t(smooth_rigid_instance_transform(&moved, 64, vertices.data(),
                                                             vertices.size(), 32, &shader));
        }
    });
    const ModelTransform again = at(float(tick % 50));
    const double repeat = nx::bench::best_ns(reps, [&] {
        for (int r = 0; r < reps; ++r)
            sink = uintptr_t(smooth_rigid_instance_transform(&again, 64, vertices.data(),
                                                             vertices.size(), 32, &shader));
    });

    static ModelPalette palette, copy;
    for (size_t i = 0; i < kPaletteMatrices; ++i) palette.matrices[i] = at(float(i));
    ChainPaletteMemo& memo = chain_palette_memo();
    chain_uniform_memo_lookup(&memo, &palette, sizeof palette, g_frame, g_word, 7);
    const int lookups = 5000;
    const nx::bench::BaselinePair looking = nx::bench::best_of_alternating(
        15, lookups,
        [&](int r) {
            std::memcpy(&copy, &palette, sizeof palette);
            sink = uintptr_t(copy.matrices[r % 103].m[3]);
        },
        [&] {
            sink = uintptr_t(
                chain_uniform_memo_lookup(&memo, &palette, sizeof palette, g_frame, g_word, 7));
        });
    const double lookup = looking.subject_ns, memcpy_ns = looking.baseline_ns;

    // Steady state: three instances a frame, each drawn twice.
    auto steady_frames = [&](int count) {
        for (int f = 0; f < count; ++f) {
            ++g_frame;
            ++tick;
            g_word = nx::pace::make_pacing_word(tick, 0x3f000000, true);
            stamp();
            for (int k = 0; k < 3; ++k) {
                const ModelTransform moved = at(float(k * 200 + tick % 50));
                for (int twice = 0; twice < 2; ++twice)
                    sink = uintptr_t(inactive_c3_shortcut(&moved, 64, vertices.data(),
                                                          vertices.size(), 32, &shader));
            }
        }
    };
    steady_frames(200);
    const uint64_t before = nx::test::heap_allocations();
    steady_frames(1000);
    const double per_draw = double(nx::test::heap_allocations() - before) / 6000.0;

    std::printf("inactive-C3 skip: %.2fx the full path (%.1f ns vs %.1f ns)\n", skip / full, skip,
                full);
    std::printf("full path, instance drawn again in its frame: %.2fx its first draw (%.1f ns vs "
                "%.1f ns)\n",
                repeat / first, repeat, first);
    std::printf("chain lookup of a repeated upload: %.2fx a 6,592-byte memcpy (%.0f ns vs %.0f "
                "ns)\n",
                lookup / memcpy_ns, lookup, memcpy_ns);
    std::printf("heap allocations per draw in a steady state: %.3f\n", per_draw);
    return 0;
}
