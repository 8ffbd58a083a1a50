// Presentation pacing at 120 Hz against the timer it sleeps on, ratio first:
// 1,200 headless presents through QueuePresentTexture (their replay jobs
// count the frame on the software driver), each one's wake measured against
// its deadline, beside the overshoot of bare nx::os::sleep_ns calls of the
// same lengths in the same run, which is the timer's own resolution.
#include "nx/core/os.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/queue/present_pacing.h"
#include "nx/nvn/queue/queue.h"
#include "nx/nvn/queue/replay_queue.h"
#include "nx/nvn/queue/window.h"
#include "nx/nvn/vulkan/device_hooks.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using namespace nx::nvn;

constexpr int kPresents = 1200;
constexpr uint64_t kWindow = 0x1400000000;

std::vector<int64_t> requested; // each pacing sleep's length
uint64_t last_wake = 0;

void measured_sleep(int64_t ns) {
    requested.push_back(ns);
    nx::os::sleep_ns(ns);
    last_wake = nx::os::monotonic_ns();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t at =
        std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[at];
}

} // namespace

int main() {
    SetEnvironmentVariableW(L"NX_HEADLESS", L"1");
    set_window_handle_source(nullptr);
    Window* w = get_or_create_window(kWindow);
    w->textures = {0x1400001000};
    w->active_textures = 1;
    PresentPacingHooks hooks;
    hooks.target_frame_rate = [] { return int32_t{120}; };
    hooks.story_movie_or_ui_busy = [] { return 0; };
    hooks.sleep_ns = &measured_sleep;
    set_present_pacing_hooks(hooks);

    nx::CPU cpu{};
    std::vector<double> errors;
    for (int i = 0; i < kPresents; ++i) {
        const uint64_t deadline = present_pacing_view().deadline;
        const size_t sleeps = requested.size();
        cpu.x[0] = 0x1200000000;
        cpu.x[1] = kWindow;
        cpu.x[2] = 0;
        QueuePresentTexture(cpu);
        if (requested.size() > sleeps) errors.push_back(static_cast<double>(last_wake - deadline));
    }
    wait_replay_idle();

    std::vector<double> bare;
    for (const int64_t ns : requested) {
        const uint64_t t0 = nx::os::monotonic_ns();
        nx::os::sleep_ns(ns);
        bare.push_back(
            static_cast<double>(nx::os::monotonic_ns() - t0 - static_cast<uint64_t>(ns)));
    }
    const double p50 = percentile(errors, 0.5), p99 = percentile(errors, 0.99);
    const double b50 = percentile(bare, 0.5), b99 = percentile(bare, 0.99);
    std::printf("present pacing at 120 Hz: p99 %.2fx the timer's (deadline error p50 %.3f ms, p99 "
                "%.3f ms; bare sleeps of the same lengths overshoot p50 %.3f ms, p99 %.3f ms; "
                "%zu paced of %d presents, p99 %+.3f ms above the timer's)\n",
                b99 > 0 ? p99 / b99 : 0.0, p50 / 1e6, p99 / 1e6, b50 / 1e6, b99 / 1e6,
                errors.size(), kPresents, (p99 - b99) / 1e6);
    return 0;
}
