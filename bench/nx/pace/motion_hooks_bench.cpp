// The graphics layer's question per recorded bind, outside smoothing and in a
// smoothing frame on an owned bind, against a call that answers 0 at once; and the tower mode's
// lookup per bone of a 249-bone climber in a blending frame, against the bare rigid interpolation
// of the same matrices. Ratios first; each figure is the best of several
// rounds.
#include "bench/bench_clock.h"
#include "nx/core/console.h"
#include "nx/core/transform_math.h"
#include "nx/pace/actor_smoother.h"
#include "nx/pace/actor_snapshot.h"
#include "nx/pace/clock.h"
#include "nx/pace/pace.h"
#include "nx/pace/tower_mode.h"
#include "tests/nx/pace/actor_fixture.h"
#include "tests/nx/pace/render_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace nx::pace;

constexpr int kRounds = 7;

// count must equal the number of calls one run makes, as the result is read as a time per call.
template <typename Run> double best_ns(Run run, int count) {
    return nx::bench::best_ns(count, run, kRounds);
}
constexpr int kQueries = 200000;
constexpr uint32_t kBones = 249;

// Volatile, so each addition is a real load and store and the calls feeding it cannot be removed.
volatile uint64_t g_sink;

int answers_zero(uint64_t, uint64_t) {
    return 0;
}
// The pointer itself is volatile, so it is loaded again for each call and the compiler cannot
// inline answers_zero or fold its 0 into the loop.
int (*volatile g_stub)(uint64_t, uint64_t) = &answers_zero;

// Addresses are plain integers that must point to writable host memory. T sets the width, so
// callers name it: put<uint8_t> writes one byte even when given an int literal.
template <typename T> void put(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

// Translation sits in the last four floats. turn goes into the off-diagonal terms while the
// diagonal stays 1, so this is close to a rotation only for small values: at 0.1 the axes are
// about 1.005 long.
void place(uint64_t node, float x, float turn) {
    const float m[16] = {1, 0, turn, 0, 0, 1, 0, 0, -turn, 0, 1, 0, x, 0, 0, 1};
    std::memcpy(reinterpret_cast<void*>(node + tower_layout::kNodeMatrix), m, sizeof m);
}

// A bind the graphics layer asks about in a smoothing frame, with its
// answer: player 1's corrected rigid matrix loaded, uploaded transposed and
// bound, as the game's draw does it.
struct OwnedBind {
    uint64_t address;
    int answer;
};

// The returned address lies in memory allocated from world, so the caller has to keep world alive
// while it queries.
OwnedBind owned_bind(fixture::ActorWorld& world) {
    constexpr uint64_t kKey = 0x7100004000;
    constexpr uint64_t kOffset = 0x80;
    fixture::set_high_frame_rate(true);
    fixture::ActorWorld::set_pause(false);
    const fixture::Character c = world.build_player();
    const fixture::RenderSet r = fixture::build_render(world, c);
    const uint64_t constants = world.allocate(64);
    const uint64_t block = world.allocate(0x1000);
    fixture::feed_to_next_tick();
    fixture::feed_to_next_tick();
    fixture::ActorWorld::write_position(c, 4, 8, -12, false);
    fixture::draw(c, r);
    motion_hooks_model(r.rigid);
    // Copied after motion_hooks_model has run, so that the upload carries what the hook left in
    // the matrix and not what was there before.
    float m[16], t[16];
    std::memcpy(m, reinterpret_cast<const void*>(r.rigid), sizeof m);
    // Swaps rows and columns: the translation in m[12], m[13] and m[14] lands in t[3], t[7] and
    // t[11].
    for (int row = 0; row < 4; ++row)
        for (int k = 0; k < 4; ++k) t[4 * row + k] = m[4 * k + row];
    std::memcpy(reinterpret_cast<void*>(constants), t, sizeof t);
    // The same key goes to the constants hook and then to the draw hook, which ties this upload to
    // block. The query then asks at block + kOffset for 64 bytes, one 4x4 float matrix.
    motion_hooks_constants(constants, kKey, kOffset);
    motion_hooks_draw(kKey, block);
    return {block + kOffset, motion_hooks_query(block + kOffset, 64)};
}

} // namespace

int main() {
    // Has to be timed first: owned_bind below turns the high frame rate on and feeds ticks, after
    // which this would no longer measure the case outside smoothing.
    const double query = best_ns(
        [] {
            for (int i = 0; i < kQueries; ++i)
                g_sink = g_sink + motion_hooks_query(0x7100000000, 64);
        },
        kQueries);
    const double stub = best_ns(
        [] {
            for (int i = 0; i < kQueries; ++i) g_sink = g_sink + g_stub(0x7100000000, 64);
        },
        kQueries);

    double hit = 0;
    int hit_answer = 0;
    {
        fixture::ActorWorld world;
        const OwnedBind bind = owned_bind(world);
        hit_answer = bind.answer;
        hit = best_ns(
            [&] {
                for (int i = 0; i < kQueries / 20; ++i)
                    g_sink = g_sink + motion_hooks_query(bind.address, 64);
            },
            kQueries / 20);
        // Done while world still exists and before the second world is built, so the tower scene
        // does not start from this scene's smoothing state.
        c02_smoother().reset();
    }

    fixture::ActorWorld world;
    fixture::set_high_frame_rate(true);
    const uint64_t table = world.allocate(0x20);
    put<uint64_t>(actor_layout::kPlayerTable, table);
    fixture::Character c{};
    c.actor = world.allocate(0x40);
    put<uint64_t>(c.actor, actor_layout::kPlayerClass);
    // build_model receives c, and c.model and c.parent are used from here on, so this line has to
    // come before the flag write and the lookups.
    put<uint64_t>(c.actor + actor_layout::kActorModel, world.build_model(5, 30, kBones, c));
    put<uint8_t>(c.model + tower_layout::kModelWorldFlags, 0x80);
    put<uint64_t>(table, c.actor);
    std::vector<uint64_t> bones(kBones);
    for (uint32_t b = 0; b < kBones; ++b) {
        bones[b] = world.allocate(0x60);
        place(bones[b], float(b), 0);
    }
    // Two keys per bone, then frames inside the following tick.
    fixture::feed_to_next_tick();
    for (uint64_t b : bones) zikkar_node_lookup(c.parent, b);
    fixture::feed_to_next_tick();
    // Each bone moves by 2 along x and turns by 0.1, so its second key differs from its first and
    // there is something to blend.
    for (uint32_t b = 0; b < kBones; ++b) place(bones[b], float(b) + 2, 0.1f);
    int blended = 0;
    // An answer other than b + 0x20, an address inside the bone's own node, counts as blended.
    for (uint64_t b : bones) blended += zikkar_node_lookup(c.parent, b) != b + 0x20;
    fixture::feed_frame_120();
    // No frame is fed inside the loop, so all 40 passes over the 249 bones, 9,960 lookups a run,
    // fall in the same frame.
    const double lookup = best_ns(
        [&] {
            for (int pass = 0; pass < 40; ++pass)
                for (uint64_t b : bones) g_sink = g_sink + zikkar_node_lookup(c.parent, b);
        },
        40 * kBones);
    nx::fast::ModelTransform a{}, k{}, out{};
    const float ma[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // The same turn of 0.1 and shift of 2 that place gives the bones, but transposed: here the
    // translation is in elements 3, 7 and 11.
    const float mk[16] = {1, 0, -0.1f, 2, 0, 1, 0, 0, 0.1f, 0, 1, 0, 0, 0, 0, 1};
    std::memcpy(a.m, ma, 64);
    std::memcpy(k.m, mk, 64);
    const double bare = best_ns(
        [&] {
            for (int pass = 0; pass < 40; ++pass)
                for (uint32_t b = 0; b < kBones; ++b) {
                    // Changes the input on each pass through the loop, so the interpolation cannot
                    // be computed once and reused.
                    a.m[3] = float(b);
                    nx::fast::interpolate_rigid_transform(a, k, 0.25f, out);
                    g_sink = g_sink + uint64_t(out.m[3]);
                }
        },
        40 * kBones);
    nx::print(stdout,
              "motion_hooks_query outside smoothing: %.2fx the stub (%.1f ns against %.1f ns)\n",
              query / stub, query, stub);
    nx::print(stdout,
              "motion_hooks_query in a smoothing frame, owned: %.2fx the stub (%.1f ns against "
              "%.1f ns), answer %d\n",
              hit / stub, hit, stub, hit_answer);
    nx::print(stdout,
              "zikkar_node_lookup per bone: %.2fx interpolate_rigid_transform (%.1f ns against "
              "%.1f ns), %d of %u bones blended\n",
              lookup / bare, lookup, bare, blended, kBones);
    // Fails the run when no bone blended or the owned bind did not answer 1, since the figures
    // would then describe a different path from the one named.
    return blended == 0 || hit_answer != 1 ? 1 : 0;
}
