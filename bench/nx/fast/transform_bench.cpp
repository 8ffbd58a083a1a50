// Cost of the transform math and of a history update, ratio first, each
// against the plainest loop that does the same amount of work on the same
// inputs in the same run: rigid interpolation against lerping the 12 affine
// entries, palette interpolation against that lerp over 103 matrices and a
// 6,592-byte copy, and a history update of an unchanged sample against a
// 64-byte compare and copy.
#include "bench/bench_clock.h"
#include "nx/core/motion_tables.h"
#include "nx/core/transform_math.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

using namespace nx::fast;

constexpr int kInputs = 256;

ModelTransform turned(double degrees, float x) {
    const double a = degrees * 3.14159265358979323846 / 180.0;
    const float c = float(std::cos(a)), s = float(std::sin(a));
    return ModelTransform{
        {c, -s, 0, x, s * 0.8f, c * 0.8f, 0.6f, 1, -s * 0.6f, -c * 0.6f, 0.8f, 2, 0, 0, 0, 1}};
}

// Keeps results alive without the compiler seeing through them.
volatile float sink;

[[gnu::noinline]] void plain_lerp(const ModelTransform& a, const ModelTransform& b, float t,
                                  ModelTransform& out) {
    out = b;
    for (int i = 0; i < 12; ++i) out.m[i] = a.m[i] + t * (b.m[i] - a.m[i]);
}

} // namespace

int main() {
    static ModelTransform a[kInputs], b[kInputs], out[kInputs];
    for (int k = 0; k < kInputs; ++k) {
        a[k] = turned(k * 1.37, float(k));
        b[k] = turned(k * 1.37 + 20, float(k) + 1);
    }
    const int reps = 200;
    const double rigid = nx::bench::best_ns(kInputs * reps, [&] {
        for (int r = 0; r < reps; ++r)
            for (int k = 0; k < kInputs; ++k)
                interpolate_rigid_transform(a[k], b[k], 0.37f, out[k]);
        sink = out[7].m[3];
    });
    const double lerp = nx::bench::best_ns(kInputs * reps, [&] {
        for (int r = 0; r < reps; ++r)
            for (int k = 0; k < kInputs; ++k) plain_lerp(a[k], b[k], 0.37f, out[k]);
        sink = out[7].m[3];
    });

    static ModelPalette pa, pb, po;
    for (size_t i = 0; i < kPaletteMatrices; ++i) {
        pa.matrices[i] = turned(double(i) * 3, float(i));
        pb.matrices[i] = turned(double(i) * 3 + 10, float(i) + 0.5f);
    }
    const int palettes = 300;
    const double palette = nx::bench::best_ns(palettes, [&] {
        for (int r = 0; r < palettes; ++r) interpolate_palette_about_root(pa, pb, 0.37f, po);
        sink = po.matrices[40].m[3];
    });
    const double palette_lerp = nx::bench::best_ns(palettes, [&] {
        for (int r = 0; r < palettes; ++r)
            for (size_t i = 0; i < kPaletteMatrices; ++i)
                plain_lerp(pa.matrices[i], pb.matrices[i], 0.37f, po.matrices[i]);
        sink = po.matrices[40].m[3];
    });
    const double palette_copy = nx::bench::best_ns(palettes, [&] {
        for (int r = 0; r < palettes; ++r) {
            std::memcpy(&po, r % 2 ? &pa : &pb, sizeof po);
            sink = po.matrices[r % 103].m[3];
        }
    });

    // An object standing still: every frame the same sample in a new frame.
    MotionHistoryMap map;
    const ModelTransform still = turned(10, 3);
    const auto word = [](uint64_t frame) {
        uint32_t half;
        const float f = 0.5f;
        std::memcpy(&half, &f, 4);
        return nx::pace::make_pacing_word(static_cast<uint32_t>(frame / 2), half, true);
    };
    uint64_t frame = 1;
    ModelTransform kept{};
    // Rounds alternate so that both sides see the same state of the machine:
    // on a shared host some stretches run both about twice as fast, and with
    // all of one side's rounds before the other's only one side caught them.
    const nx::bench::BaselinePair history = nx::bench::best_of_alternating(
        15, 100000,
        [&] {
            const ModelTransform* volatile s = &still;
            const int differs = std::memcmp(&kept, s, 64);
            std::memcpy(&kept, s, 64);
            sink = kept.m[3] + float(differs);
        },
        [&] {
            const ModelTransform* o = update_rigid_motion_history(map, 42, &still, sizeof still,
                                                                  frame, word(frame), true, 0);
            ++frame;
            sink = o->m[3];
        });

    std::printf("rigid interpolation: %.2fx a plain 12-entry lerp (%.1f ns vs %.1f ns)\n",
                rigid / lerp, rigid, lerp);
    std::printf("palette interpolation: %.2fx the lerp over 103 matrices (%.0f ns vs %.0f ns), "
                "%.2fx a 6,592-byte copy (%.0f ns)\n",
                palette / palette_lerp, palette, palette_lerp, palette / palette_copy,
                palette_copy);
    std::printf("history update of an unchanged sample: %.2fx a 64-byte compare and copy "
                "(%.1f ns vs %.1f ns)\n",
                history.ratio(), history.subject_ns, history.baseline_ns);
    return 0;
}
