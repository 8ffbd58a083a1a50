// Cost of one input poll, first with keyboard and mouse, then with the bench
// pad active, beside reading player 1's 27 bound keys once with
// GetAsyncKeyState: the poll reads every distinct key once, so it should
// stay within a few key sweeps. Also printed as a share of the feeder's
// 16 ms period. A whole feeder pass (the poll and both ring writes) is
// measured beside the poll alone.
#include "nx/hle/hid_feeder.h"
#include "nx/hle/hid_memory.h"
#include "nx/plat/bench_pad.h"
#include "nx/plat/input_link.h"
#include "nx/plat/pad.h"
#include "nx/plat/platform_seams.h"
#include "nx/settings/settings.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

template <typename Call> double us_per_call(Call call, int iterations) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) call();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::micro>(elapsed).count() / iterations;
}

template <typename Call> double best_of_three(Call call, int iterations) {
    us_per_call(call, iterations / 10);
    double best = 1e30;
    for (int run = 0; run < 3; ++run) best = std::min(best, us_per_call(call, iterations));
    return best;
}

} // namespace

int bench_wgi_scan(); // poll_bench_wgi.cpp

int main() {
    // The keyboard is read only while the game window has the foreground.
    nx::plat::set_foreground_for_testing([] { return true; });
    nx::settings::Settings settings;
    nx::settings::get_settings(settings);
    settings.P1Device = "keyboard";
    settings.P2Device = "keyboard";
    nx::settings::take_snapshot(); // nothing is written beside the executable
    if (!nx::settings::apply_settings(settings, true)) {
        std::fprintf(stderr, "settings refused\n");
        return 1;
    }

    uint64_t buttons[2];
    int32_t axes[2][4];
    uint32_t connected[2];
    const auto poll = [&] { nx::plat::poll_player_pads(buttons, axes, connected); };
    volatile SHORT sink = 0;
    const auto sweep = [&] {
        for (uint16_t code : settings.player1.key_codes)
            if (code < 256) sink = sink | GetAsyncKeyState(code);
    };

    constexpr int kIterations = 20000;
    const double keys_us = best_of_three(sweep, kIterations);
    const double keyboard_us = best_of_three(poll, kIterations);
    nx::plat::BenchPadBlock* bench = nx::plat::bench_pad_block();
    if (!bench) {
        std::fprintf(stderr, "no bench pad block\n");
        return 1;
    }
    nx::plat::bench_store(bench->pad1_buttons, uint64_t(0x2));
    settings.P1Device = "qa:controller-1";
    nx::settings::apply_settings(settings, true);
    const double bench_us = best_of_three(poll, kIterations);
    if (buttons[0] != 0x1) {
        std::fprintf(stderr, "the bench pad's B should reach the game as A\n");
        return 1;
    }

    constexpr double kPeriodUs = 16000.0;
    std::printf("poll_player_pads: %.2fx 27 key reads (keyboard and mouse %.2f us, bench pad "
                "%.2f us = %.2fx, 27 key reads %.2f us); %.3f%% and %.3f%% of the 16 ms period\n",
                keyboard_us / keys_us, keyboard_us, bench_us, bench_us / keys_us, keys_us,
                100.0 * keyboard_us / kPeriodUs, 100.0 * bench_us / kPeriodUs);

    nx::plat::connect_input_feeder();
    alignas(64) static unsigned char shared[nx::hle::kInputSharedMemorySize];
    nx::hle::init_controller_entries(shared);
    nx::hle::FeederState feeder;
    uint64_t t = 0;
    const auto pass = [&] { nx::hle::feed_input_pass(shared, feeder, t += 16); };
    const double pass_us = best_of_three(pass, kIterations);
    if (nx::hle::controller_entry(shared, 0)->ring[feeder.index].buttons != 0x1) {
        std::fprintf(stderr, "the feeder pass should carry the bench pad's A\n");
        return 1;
    }
    std::printf("feeder pass: %.2fx poll_player_pads (pass %.2f us, poll %.2f us)\n",
                pass_us / bench_us, pass_us, bench_us);
    return bench_wgi_scan();
}
