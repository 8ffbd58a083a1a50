// In-between NV12 frames per second at 1920x1080, factor 2, through the
// bridge (a begin with a new pair and its one in-between frame) beside a
// plain loop that blends two NV12 pictures byte by byte into a third. The
// bridge runs over the blend-only test plugins, whose in-between frame is that
// same loop over the planes, so the ratio is the bridge's and tweenmill's own
// cost. Measured with the bridge's worker setting (4) and with 1 worker, the
// sides taking turns; medians of the rounds. A second line breaks a pair's
// time down: the plain blend, the copies the bridge contract asks for (both
// pictures split into planes at the begin, the in-between picture joined into
// the caller's buffer at the frame call) timed alone on this thread, and the
// rest (the plugin chain, the pool's trips and waits, and the copies costing
// more on worker threads than alone here).
#include "bench/bench_clock.h"
#include "tests/tweenbridge/bridge_library.h"
#include "tweenbridge/nv12.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr uint32_t width = 1920, height = 1080, factor = 2;
constexpr int rounds = 5;
constexpr double seconds_per_round = 0.6;

using nx::bench::now_seconds;

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> picture(size);
    uint32_t x = seed;
    for (auto& byte : picture) {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(x >> 24);
    }
    return picture;
}

// Runs step for seconds_per_round; frames per second, or -1 when a step failed.
template <typename Step> double frames_per_second(Step step) {
    const double start = now_seconds();
    uint64_t frames = 0;
    double elapsed = 0;
    do {
        if (!step()) return -1;
        ++frames;
        elapsed = now_seconds() - start;
    } while (elapsed < seconds_per_round);
    return static_cast<double>(frames) / elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

using SetThreadsFn = void (*)(int32_t);

} // namespace

int main() {
    const size_t size = size_t{width} * height * 3 / 2;
    const std::vector<uint8_t> a = pattern(size, 1), b = pattern(size, 2);
    std::vector<uint8_t> out(size);

    const tweenbridge_test::BridgeLibrary bridge =
        tweenbridge_test::load_bridge(tweenbridge_test::bench_stage_folder() + L"tweenbridge.dll");
    if (!bridge.bound()) {
        std::fprintf(stderr, "tweenbridge.dll or one of its exports is missing\n");
        return 1;
    }
    TweenbridgeHandle* handle = bridge.open();
    auto set_threads = reinterpret_cast<SetThreadsFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"tweenmill.dll"), "tmx_set_threads")));
    if (handle == nullptr || set_threads == nullptr) {
        std::fprintf(stderr, "tweenbridge_open failed\n");
        return 1;
    }

    auto plain_step = [&] {
        const uint8_t* pa = a.data();
        const uint8_t* pb = b.data();
        uint8_t* po = out.data();
        for (size_t i = 0; i < size; ++i) po[i] = static_cast<uint8_t>((pa[i] + pb[i] + 1) >> 1);
        return true;
    };
    double begin_seconds = 0, frame_seconds = 0;
    uint64_t pairs = 0;
    auto bridge_step = [&] {
        const double t0 = now_seconds();
        if (bridge.begin(handle, a.data(), b.data(), width, height, factor) != 1) return false;
        const double t1 = now_seconds();
        if (bridge.frame(handle, 1, out.data()) != 1) return false;
        begin_seconds += t1 - t0;
        frame_seconds += now_seconds() - t1;
        ++pairs;
        return true;
    };

    // Warm-up: first touches, the pool's start, the plane pool filled.
    for (int i = 0; i < 8; ++i) {
        plain_step();
        if (!bridge_step()) {
            std::fprintf(stderr, "a begin or frame call failed\n");
            return 1;
        }
    }
    std::vector<uint8_t> luma(size_t{width} * height), u(luma.size() / 4), v(luma.size() / 4);
    uint8_t* planes[3] = {luma.data(), u.data(), v.data()};
    const int64_t strides[3] = {width, width / 2, width / 2};
    auto copies_step = [&] {
        tweenbridge::planes_from_nv12(a.data(), width, height, planes, strides);
        tweenbridge::planes_from_nv12(b.data(), width, height, planes, strides);
        const uint8_t* const read[3] = {luma.data(), u.data(), v.data()};
        tweenbridge::nv12_from_planes(read, strides, width, height, out.data());
        return true;
    };
    copies_step();

    std::vector<double> plain, bridged, bridged_one, copies;
    for (int round = 0; round < rounds; ++round) {
        plain.push_back(frames_per_second(plain_step));
        copies.push_back(frames_per_second(copies_step));
        set_threads(4);
        bridged.push_back(frames_per_second(bridge_step));
        set_threads(1);
        bridged_one.push_back(frames_per_second(bridge_step));
    }
    bridge.close(handle);
    if (*std::min_element(bridged.begin(), bridged.end()) < 0 ||
        *std::min_element(bridged_one.begin(), bridged_one.end()) < 0) {
        std::fprintf(stderr, "a begin or frame call failed\n");
        return 1;
    }

    const double p = median(plain), four = median(bridged), one = median(bridged_one);
    std::printf("tweenbridge %ux%u factor %u: bridge/plain blend %.3f (1 thread %.3f); bridge %.1f "
                "in-between frames/s on 4 threads, %.1f on 1 (begin + frame per pair over both: "
                "begin %.2f ms, frame %.2f ms); plain NV12 blend loop %.1f frames/s\n",
                width, height, factor, four / p, one / p, four, one, 1e3 * begin_seconds / pairs,
                1e3 * frame_seconds / pairs, p);
    const double pair_ms = 2e3 / (four + one), plain_ms = 1e3 / p, copies_ms = 1e3 / median(copies);
    std::printf(
        "tweenbridge per pair over both settings: %.2f ms = plain blend %.2f + copies alone "
        "%.2f (two splits and a join) + rest %.2f; the allowance at 0.77 is %.2f beyond "
        "the blend\n",
        pair_ms, plain_ms, copies_ms, pair_ms - plain_ms - copies_ms, plain_ms / 0.77 - plain_ms);
    return 0;
}
