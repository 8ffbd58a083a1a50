// One character's smoothing frame as the game drives it (three palettes of 89
// matrices and three rigid matrices through the palette and rigid hooks, a
// position publication every fourth frame) against the least a correction
// could cost: a plain loop that copies the same palettes, adds a lerped delta
// to every translation and writes them back. Ratio first; each figure is the
// best of several rounds. Allocations per warm frame are counted by a
// replaced operator new.
#include "bench/bench_clock.h"
#include "nx/core/console.h"
#include "nx/pace/actor_smoother.h"
#include "nx/pace/clock.h"
#include "tests/nx/pace/actor_fixture.h"
#include "tests/nx/pace/render_fixture.h"
#include "tests/support/heap_count.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using namespace nx::pace;

constexpr int kFrames = 400;
constexpr int kRounds = 101;

volatile float g_sink;

struct Scene {
    fixture::ActorWorld world;
    fixture::Character player;
    fixture::RenderSet draws;
    float x = 0;
    int frame = 0;
};

void smoothing_frame(Scene& s) {
    fixture::feed_frame_120();
    if (tick_due()) {
        s.x += 0.5f;
        fixture::ActorWorld::write_position(s.player, s.x, 0, 0, false);
        fixture::write_node(s.player);
    }
    for (uint32_t slot = 0; slot < 3; ++slot) {
        motion_hooks_palette(s.player.parent, slot, s.draws.palettes[slot], s.draws.count);
        motion_hooks_rigid(s.draws.mesh, slot, s.draws.rigid + 64 * uint64_t{slot});
    }
}

void plain_frame(Scene& s, float m) {
    alignas(16) float copy[89 * 16];
    const float delta[3] = {m * 0.5f - 0.5f, 0, 0};
    for (uint32_t slot = 0; slot < 3; ++slot) {
        float* palette = reinterpret_cast<float*>(s.draws.palettes[slot]);
        std::memcpy(copy, palette, sizeof copy);
        for (int i = 0; i < 89; ++i) {
            copy[16 * i + 3] += delta[0];
            copy[16 * i + 7] += delta[1];
            copy[16 * i + 11] += delta[2];
        }
        std::memcpy(palette, copy, sizeof copy);
        float* rigid = reinterpret_cast<float*>(s.draws.rigid + 64 * uint64_t{slot});
        float matrix[16];
        std::memcpy(matrix, rigid, sizeof matrix);
        for (int i = 0; i < 3; ++i) matrix[12 + i] += delta[i];
        std::memcpy(rigid, matrix, sizeof matrix);
    }
    g_sink = s.draws.count;
}

} // namespace

int main() {
    fixture::set_high_frame_rate(true);
    static Scene scene_storage;
    Scene* scene = &scene_storage;
    fixture::ActorWorld::set_pause(false);
    scene->player = scene->world.build_player();
    scene->draws = fixture::build_render(scene->world, scene->player);
    fixture::feed_to_next_tick();
    fixture::write_node(scene->player);
    for (int slot = 0; slot < 3; ++slot) {
        float at[3];
        fixture::model_position(scene->player, at);
        fixture::write_palette(scene->draws, slot, at);
        fixture::write_rigid(scene->draws, slot, at);
    }
    // Warm: the lifetime, the history, the per-thread block and the records.
    for (int i = 0; i < 64; ++i) smoothing_frame(*scene);

    // Rounds alternate the loop and the smoothing, so that both see the same
    // load; the loop allocates nothing, so every allocation counted is the
    // smoothing's.
    const uint64_t owned_before = c02_smoother().state().counters.palette_owned;
    const uint64_t allocated_before = nx::test::heap_allocations();
    const nx::bench::BaselinePair best = nx::bench::best_of_alternating(
        kRounds, kFrames, [&](int i) { plain_frame(*scene, static_cast<float>(i % 4) / 4); },
        [&] { smoothing_frame(*scene); });
    const uint64_t allocated = nx::test::heap_allocations() - allocated_before;
    const uint64_t owned = c02_smoother().state().counters.palette_owned - owned_before;
    const double smoothing = best.subject_ns, plain = best.baseline_ns;
    const double frames = static_cast<double>(kFrames) * kRounds;
    nx::print(stdout,
              "smoothing frame: %.2fx the plain loop (%.0f ns against %.0f ns a frame), "
              "%.3f allocations a frame, %.2f palettes corrected a frame\n",
              smoothing / plain, smoothing, plain, static_cast<double>(allocated) / frames,
              static_cast<double>(owned) / frames);
    return owned == 0 ? 1 : 0;
}
