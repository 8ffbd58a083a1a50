// Cost of the background-instance handlers per draw of a known instance,
// ratio first, against the plainest work of the same shape in the same run:
// the rigid draw, model begin, constants, flush, draw and uniform match of one
// draw against as many lock/unlock pairs of one mutex around 64-byte copies,
// on one game thread and on four at once.
#include "bench/bench_clock.h"
#include "nx/core/console.h"
#include "nx/fast/fast_paths.h"
#include "nx/fast/instance_hooks.h"
#include "tests/nx/fast/instance_world.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace nx;

constexpr int kCalls = 6; // handler calls per draw, the match among them
constexpr uint64_t kBuffer = 0x7200000000;
constexpr uint64_t kDrawOffset = 0x100;

volatile uint64_t sink;

struct Lane {
    test::RigidObject object;
    uint64_t upload, buffer;
};

// One draw's handlers as the game's functions call them; true when the bind
// got its description.
bool one_draw(const Lane& lane) {
    const uint64_t matrix = lane.object.matrices;
    fast::instance_rigid_draw(lane.object.object, 0, matrix);
    fast::instance_model_begin(matrix);
    fast::instance_constants(lane.upload, lane.buffer, lane.upload - kDrawOffset);
    const int again = fast::instance_flush();
    fast::instance_draw(lane.buffer, kDrawOffset);
    uint8_t description[fast::kInstanceDescriptionSize];
    const int matched =
        fast::instance_match_uniform_range(lane.buffer, lane.upload, 64, description);
    sink = description[0] + again;
    return matched == 1;
}

struct Block {
    uint8_t bytes[64];
};

// `threads` lanes drawing `draws` each at once.
template <typename Draw> void run_lanes(int threads, int draws, Draw& draw) {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            for (int r = 0; r < draws; ++r) draw(t, r);
        });
    for (std::thread& t : running) t.join();
}

// Best time per draw of the chain and of the baseline, in alternating rounds
// so that both see the same load on a shared machine.
template <typename Chain, typename Base>
bench::BaselinePair per_draw(int threads, int draws, Chain chain, Base base) {
    bench::BaselinePair pair = bench::best_of_alternating(
        9, 1, [&] { run_lanes(threads, draws, base); }, [&] { run_lanes(threads, draws, chain); });
    pair.baseline_ns /= draws;
    pair.subject_ns /= draws;
    return pair;
}

} // namespace

int main() {
    test::PuzzleScene scene;
    if (!scene.ok()) {
        print(stderr, "nx_fast_instances_bench: the game's pages could not be mapped\n");
        return 2;
    }
    test::set_high_rate(true);
    test::set_pacing(10, true);
    test::InstanceWorld world(scene);
    std::vector<Lane> lanes;
    for (int t = 0; t < 4; ++t) {
        const std::vector<test::RigidObject> group = world.make_group(3, 40 + t);
        const uint64_t upload = world.allocate(64);
        // The game's upload of the loaded matrix, transposed: the bytes stay.
        float m[16], transposed[16];
        std::memcpy(m, reinterpret_cast<const void*>(group[0].matrices), sizeof m);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) transposed[c * 4 + r] = m[r * 4 + c];
        std::memcpy(reinterpret_cast<void*>(upload), transposed, sizeof transposed);
        lanes.push_back({group[0], upload, kBuffer + 0x10000 * uint64_t(t)});
    }
    for (const Lane& lane : lanes) {
        if (!one_draw(lane)) {
            print(stderr, "nx_fast_instances_bench: a known instance's bind was not described\n");
            return 1;
        }
    }

    std::mutex mutex;
    Block source[4][kCalls], copy[4];
    std::memset(source, 7, sizeof source);
    const auto locked_copies = [&](int t, int r) {
        for (int k = 0; k < kCalls; ++k) {
            std::lock_guard<std::mutex> hold(mutex);
            std::memcpy(&copy[t], &source[t][(r + k) % kCalls], sizeof copy[t]);
        }
        sink = copy[t].bytes[r & 63];
    };
    const auto chain = [&](int t, int) { one_draw(lanes[t]); };

    const int draws = 20000;
    const bench::BaselinePair single = per_draw(1, draws, chain, locked_copies);
    const bench::BaselinePair shared = per_draw(4, draws / 4, chain, locked_copies);
    const double one = single.subject_ns, one_base = single.baseline_ns;
    const double four = shared.subject_ns, four_base = shared.baseline_ns;

    print(stdout,
          "instance handler chain, 1 thread: %.2fx %d lock/unlock pairs around 64-byte copies "
          "(%.1f ns vs %.1f ns per draw)\n",
          one / one_base, kCalls, one, one_base);
    print(stdout,
          "instance handler chain, 4 threads: %.2fx %d lock/unlock pairs around 64-byte copies "
          "(%.1f ns vs %.1f ns per draw)\n",
          four / four_base, kCalls, four, four_base);
    return 0;
}
