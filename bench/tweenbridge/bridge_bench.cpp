// In-between NV12 frames per second at 1920x1080, factor 2, through the
// bridge (a begin with a new pair and its one in-between frame) beside a
// plain loop that blends two NV12 pictures byte by byte into a third.
#include "tests/tweenbridge/bridge_library.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr uint32_t width = 1920, height = 1080, factor = 2;
constexpr double seconds_per_side = 2.0;

double now_seconds() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / frequency;
}

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> picture(size);
    uint32_t x = seed;
    for (auto& byte : picture) {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(x >> 24);
    }
    return picture;
}

// Runs step until seconds_per_side have passed; frames per second.
template <typename Step> double frames_per_second(Step step) {
    step(); // warm-up: first touches, pool start
    const double start = now_seconds();
    uint64_t frames = 0;
    double elapsed = 0;
    do {
        if (!step()) return -1;
        ++frames;
        elapsed = now_seconds() - start;
    } while (elapsed < seconds_per_side);
    return static_cast<double>(frames) / elapsed;
}

} // namespace

int main() {
    const size_t size = size_t{width} * height * 3 / 2;
    const std::vector<uint8_t> a = pattern(size, 1), b = pattern(size, 2);
    std::vector<uint8_t> out(size);

    const double plain = frames_per_second([&] {
        const uint8_t* pa = a.data();
        const uint8_t* pb = b.data();
        uint8_t* po = out.data();
        for (size_t i = 0; i < size; ++i) po[i] = static_cast<uint8_t>((pa[i] + pb[i] + 1) >> 1);
        return true;
    });

    const tweenbridge_test::BridgeLibrary& bridge = tweenbridge_test::bridge();
    if (!bridge.bound()) {
        std::fprintf(stderr, "tweenbridge.dll or one of its exports is missing\n");
        return 1;
    }
    TweenbridgeHandle* handle = bridge.open();
    if (handle == nullptr) {
        std::fprintf(stderr, "tweenbridge_open failed\n");
        return 1;
    }
    double begin_seconds = 0, frame_seconds = 0;
    uint64_t pairs = 0;
    const double bridged = frames_per_second([&] {
        const double t0 = now_seconds();
        if (bridge.begin(handle, a.data(), b.data(), width, height, factor) != 1) return false;
        const double t1 = now_seconds();
        if (bridge.frame(handle, 1, out.data()) != 1) return false;
        begin_seconds += t1 - t0;
        frame_seconds += now_seconds() - t1;
        ++pairs;
        return true;
    });
    bridge.close(handle);
    if (bridged < 0) {
        std::fprintf(stderr, "a begin or frame call failed\n");
        return 1;
    }

    std::printf("tweenbridge %ux%u factor %u: bridge/plain blend %.3f; bridge %.1f in-between "
                "frames/s (begin + frame per pair: begin %.2f ms, frame %.2f ms); plain NV12 "
                "blend loop %.1f frames/s\n",
                width, height, factor, bridged / plain, bridged, 1e3 * begin_seconds / pairs,
                1e3 * frame_seconds / pairs, plain);
    return 0;
}
