// Cost of the puzzle registry's hooks, ratio first, each against the
// plainest work of the same kind in the same run: the draw capture of a
// registered class-9 object with a stored palette against a find in a
// mutex-guarded hash map and a 1,152-byte copy, and a hook at 30 Hz against
// an empty call.
#include "bench/bench_clock.h"
#include "nx/fast/puzzle_objects.h"
#include "tests/nx/fast/puzzle_scene.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

volatile uint64_t sink;

struct Block {
    uint8_t bytes[1152];
};

[[gnu::noinline]] void empty_call(uint64_t object) {
    sink = object;
}

} // namespace

int main() {
    using namespace nx;
    test::PuzzleScene scene;
    if (!scene.ok()) {
        std::fprintf(stderr, "nx_fast_puzzle_bench: the game's pages could not be mapped\n");
        return 2;
    }
    test::set_high_rate(true);
    test::set_pacing(10, true);
    // A stage's worth of objects, the measured one among them.
    test::PuzzleObject measured{};
    for (int k = 0; k < 64; ++k) {
        const test::PuzzleObject o = scene.make(k % 2 ? 2 : 9, 0);
        fast::puzzle_object_register(o.object);
        if (k == 32) measured = o;
    }
    scene.write_palette(measured, 0);
    const uint64_t packet = scene.packet(measured, 0, 25, 960);
    const uint64_t palette = scene.palette_address(measured, 0);
    fast::capture_puzzle_object_draw(packet, palette);
    if (!fast::read_puzzle_draw_matrices()) {
        std::fprintf(stderr, "nx_fast_puzzle_bench: the draw captured nothing\n");
        return 1;
    }

    const int draws = 20000;
    const double capture = nx::bench::best_ns(draws, [&] {
        for (int r = 0; r < draws; ++r) {
            fast::capture_puzzle_object_draw(packet, palette);
            // As the bind reads it: in place, on the capturing thread.
            const fast::PuzzlePaletteBlock* block = fast::read_puzzle_draw_matrices();
            sink = block ? block->palette[r & 63] : 0;
            fast::clear_puzzle_draw_capture();
        }
    });
    std::mutex mutex;
    std::unordered_map<uint64_t, Block> map;
    for (uint64_t k = 0; k < 64; ++k) map[0x1000 + 64 * k] = Block{};
    Block out;
    const double baseline = nx::bench::best_ns(draws, [&] {
        for (int r = 0; r < draws; ++r) {
            std::lock_guard<std::mutex> hold(mutex);
            const auto it = map.find(0x1000 + 64 * uint64_t(r & 63));
            std::memcpy(&out, &it->second, sizeof out);
            sink = out.bytes[r & 63];
        }
    });

    test::set_high_rate(false);
    const int hooks = 1000000;
    const double slow_hook = nx::bench::best_ns(hooks, [&] {
        for (int r = 0; r < hooks; ++r) fast::puzzle_object_register(measured.object + (r & 1));
    });
    const double empty = nx::bench::best_ns(hooks, [&] {
        for (int r = 0; r < hooks; ++r) empty_call(measured.object + (r & 1));
    });

    std::printf("puzzle draw capture: %.2fx a guarded map find and 1,152-byte copy (%.1f ns vs "
                "%.1f ns)\n",
                capture / baseline, capture, baseline);
    std::printf("puzzle hook at 30 Hz: %.2fx an empty call (%.1f ns vs %.1f ns)\n",
                slow_hook / empty, slow_hook, empty);
    return 0;
}
