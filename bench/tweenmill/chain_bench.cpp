// In-between 1920x1080 YUV 4:2:0 frames per second through the test blend
// chain (Super, Analyse, SmoothFps of the test plugins) with 1, 4 and 8
// worker threads, beside a single-threaded plain blend loop over the same
// frame pairs as the baseline.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <windows.h>

#include "tests/tweenmill/interface_support.h"
#include "tests/tweenmill/plugins/svp_test_plugin.h"
#include "tweenmill/tmx.h"

namespace {

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
constexpr int32_t kSourceFrames = 21;
constexpr int32_t kFactor = 4; // 3 in-between frames per pair, 60 per pass
constexpr int32_t kInBetween = (kSourceFrames - 1) * (kFactor - 1);
constexpr int kPasses = 3;

int32_t fill(void*, int32_t n, uint8_t** planes, int64_t* strides) {
    for (int p = 0; p < 3; ++p) {
        const int32_t rows = p ? kHeight / 2 : kHeight;
        const int32_t bytes = p ? kWidth / 2 : kWidth;
        for (int32_t y = 0; y < rows; ++y)
            std::memset(planes[p] + strides[p] * y, (n * 13 + y + p * 50) & 0xFF, size_t(bytes));
    }
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One pass over fresh clips, so nothing comes from the frame cache. Every
// frame is read in order, as a caller showing the smoothed clip does; the
// source frames among them are passed through and cost next to nothing.
double chain_fps(TmxCore* core) {
    TmxClipInfo info{0, kWidth, kHeight, 0, 30, 1, kSourceFrames, 0};
    TmxClip* source = tmx_source(core, &info, &fill, nullptr, nullptr);
    TmxClip* smoothed = tmx_smooth_fps(core, source, nullptr, nullptr, "{rate:{num:4,den:1}}", 0);
    tmx_clip_free(source);
    if (!smoothed) {
        std::fprintf(stderr, "chain_bench: %s\n", tmx_error());
        return 0;
    }
    const auto start = std::chrono::steady_clock::now();
    uint64_t checksum = 0;
    for (int32_t k = 0; k <= (kSourceFrames - 1) * kFactor; ++k) {
        TmxFrame* frame = tmx_get_frame(smoothed, k);
        if (!frame) {
            std::fprintf(stderr, "chain_bench: %s\n", tmx_error());
            return 0;
        }
        checksum += tmx_frame_data(frame, 0)[kWidth + 7];
        tmx_frame_free(frame);
    }
    const double fps = kInBetween / seconds_since(start);
    tmx_clip_free(smoothed);
    return checksum ? fps : fps; // the read keeps the frames honest
}

// The same blends written directly, one thread, frames already in memory.
// The factor is read at run time, as the plugin reads it from its options.
double plain_fps() {
    volatile uint32_t factor_seen = kFactor;
    const uint32_t factor = factor_seen;
    std::vector<std::vector<uint8_t>> frames(kSourceFrames);
    const size_t luma = size_t(kWidth) * kHeight, chroma = luma / 4;
    for (int32_t n = 0; n < kSourceFrames; ++n) {
        frames[size_t(n)].resize(luma + 2 * chroma);
        uint8_t* planes[3] = {frames[size_t(n)].data(), frames[size_t(n)].data() + luma,
                              frames[size_t(n)].data() + luma + chroma};
        int64_t strides[3] = {kWidth, kWidth / 2, kWidth / 2};
        fill(nullptr, n, planes, strides);
    }
    std::vector<uint8_t> out(luma + 2 * chroma);
    const auto start = std::chrono::steady_clock::now();
    uint64_t checksum = 0;
    for (int32_t i = 0; i + 1 < kSourceFrames; ++i) {
        const uint8_t* a = frames[size_t(i)].data();
        const uint8_t* b = frames[size_t(i) + 1].data();
        for (uint32_t j = 1; j < factor; ++j) {
            for (size_t s = 0; s < out.size(); ++s)
                out[s] = uint8_t(svp_test::blend_sample(a[s], b[s], j, factor));
            checksum += out[kWidth + 7];
        }
    }
    const double fps = kInBetween / seconds_since(start);
    return checksum ? fps : fps;
}

template <class F> double best_of(F&& f) {
    double best = 0;
    for (int i = 0; i < kPasses; ++i) {
        const double fps = f();
        if (fps > best) best = fps;
    }
    return best;
}

} // namespace

int main() {
    const std::string folder = tmx_test::plugin_folder(L"hooks");
    TmxCore* core = tmx_create(folder.c_str());
    if (!core) {
        std::fprintf(stderr, "chain_bench: %s\n", tmx_error());
        return 1;
    }
    const double plain = best_of(plain_fps);
    const int threads[] = {1, 4, 8};
    double chain[3] = {};
    for (int i = 0; i < 3; ++i) {
        tmx_set_threads(threads[i]);
        chain[i] = best_of([&] { return chain_fps(core); });
    }
    tmx_destroy(core);

    std::printf("in-between 1920x1080 YUV 4:2:0 frames per second, blend chain / plain loop: "
                "ratio %.2f (1 thread), %.2f (4 threads), %.2f (8 threads)\n",
                chain[0] / plain, chain[1] / plain, chain[2] / plain);
    std::printf("  plain blend loop, 1 thread: %.1f fps\n", plain);
    for (int i = 0; i < 3; ++i)
        std::printf("  tweenmill blend chain, %d thread%s: %.1f fps\n", threads[i],
                    threads[i] == 1 ? "" : "s", chain[i]);
    return 0;
}
