// Palette smoothing of recognised skins against its plain form, measured in
// the same run: one skin A call on a fast frame with two instances on screen
// (the tracker's match and the skeleton blend about the root), at 120 frames
// a second, against a memcpy of its 4,160 bytes. Ratios are subject time over baseline time
// (below 1: faster).
#include "bench/bench_clock.h"
#include "nx/core/console.h"
#include "nx/core/transform_math.h"
#include "nx/nvn/queue/replay_stamps.h"
#include "nx/skin/palette_smoothing.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace nx::nvn::replay;
using nx::fast::ModelTransform;

volatile uint64_t g_sink;

constexpr int kPoses = 16;

// A skeleton turning about z and walking along x, one pose per tick; the
// bones hang off the root (matrix 7) at fixed offsets.
std::vector<ModelTransform> pose(int instance, int tick) {
    std::vector<ModelTransform> p(kSkinAMatrices);
    const double a = 0.05 * tick;
    const float c = float(std::cos(a)), s = float(std::sin(a));
    p[kSkinARoot] = {
        {c, -s, 0, 20.0f * instance + 0.5f * tick, s, c, 0, 1, 0, 0, 1, 2, 0, 0, 0, 1}};
    for (uint32_t i = 0; i < kSkinAMatrices; ++i) {
        if (i == kSkinARoot) continue;
        const ModelTransform local{
            {1, 0, 0, 0.1f * float(i), 0, 1, 0, 0.05f * float(i), 0, 0, 1, 0.5f, 0, 0, 0, 1}};
        nx::fast::compose_affine_3x4(p[kSkinARoot], local, p[i]);
    }
    return p;
}

} // namespace

int run_recognise_bench(); // skin_smoothing_recognise_bench.cpp

int main() {
    std::vector<ModelTransform> poses[2][kPoses];
    for (int k = 0; k < 2; ++k)
        for (int t = 0; t < kPoses; ++t) poses[k][t] = pose(k, t);
    const uint64_t bindings[2] = {0x7100010000ull, 0x7100020000ull};
    std::vector<uint8_t> copy(kSkinAPaletteBytes);

    // Two draws a frame, one per instance, at 120 frames a second: four
    // frames a tick, each a quarter further in, so the tick's first blend
    // (which relates every bone to its root) and the three that reuse it
    // are timed in their proportion.
    uint64_t call = 0;
    const auto skin_a_call = [&] {
        const int instance = int(call & 1);
        const uint64_t frame = call / 2 + 1;
        const uint32_t tick = uint32_t(frame / 4 + 1);
        const float fraction = 0.125f + 0.25f * float(frame % 4);
        ++call;
        nx::nvn::stamp_replay_thread(
            frame, nx::pace::make_pacing_word(tick, std::bit_cast<uint32_t>(fraction), true));
        const void* out =
            smooth_skin_palette_4160(poses[instance][tick % kPoses].data(), kSkinAPaletteBytes,
                                     kSkinAVertices, bindings[instance]);
        g_sink = static_cast<const uint8_t*>(out)[100];
    };
    for (int k = 0; k < 64; ++k) skin_a_call();
    if (palette_tracker().records.size() != 2) {
        nx::print(stderr, "nx_skin_smoothing_bench: the two instances were not tracked apart\n");
        return 1;
    }
    const nx::bench::BaselinePair skin_a = nx::bench::best_of_alternating(
        31, 400,
        [&](int i) {
            std::memcpy(copy.data(), poses[i & 1][i % kPoses].data(), kSkinAPaletteBytes);
            g_sink = copy[100];
        },
        skin_a_call);
    nx::print(stdout,
              "%.2fx  skin A palette call on a fast frame with two instances: %.1f ns against a "
              "memcpy of %llu bytes %.1f ns (aim <= 50x)\n",
              skin_a.ratio(), skin_a.subject_ns,
              static_cast<unsigned long long>(kSkinAPaletteBytes), skin_a.baseline_ns);
    return run_recognise_bench();
}
