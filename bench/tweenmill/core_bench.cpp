// Figures for tweenmill's hot paths, each beside a plain baseline measured in
// the same run: a cached frame read, a frame copy and a plane allocation.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <windows.h>

#include "tweenmill/clip.h"
#include "tweenmill/core_record.h"
#include "tweenmill/formats.h"
#include "tweenmill/frame.h"
#include "tweenmill/worker_pool.h"

namespace {

using namespace tweenmill;

// Reads the clock only twice, around the whole loop, so the average carries the loop's own cost
// but no clock cost per call. f gets the call index, and calls must be above zero because it is
// the divisor.
template <class F> double ns_per_call(int calls, F&& f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f(i);
    auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / calls;
}

// A ratio below 1 means tweenmill is faster: 50 ns against a 200 ns baseline prints 0.250.
void report(const char* what, double measured, double baseline) {
    std::printf("%s: ratio %.3f (tweenmill %.1f ns, baseline %.1f ns)\n", what, measured / baseline,
                measured, baseline);
}

// Writes one stride of bytes per plane, which is just its first row; the benchmarks time frame
// handling and don't look at pixel values.
int32_t fill(void*, int32_t n, uint8_t** planes, int64_t* strides) {
    for (int p = 0; p < 3; ++p) std::memset(planes[p], n & 0xFF, size_t(strides[p]));
    return 0;
}

void bench_cached_read() {
    VideoInfo info{preset_format(3000010), 30, 1, 320, 180, 64, 0};
    Ref<Node> node = make_source_node(make_core_record(nullptr), info, &fill, nullptr, nullptr);
    Clip clip(node);
    for (int32_t n = 0; n < 64; ++n) clip_get_frame(clip, n); // everything cached
    constexpr int kCalls = 200000;
    // Reading the last frame keeps the cursor in place: no new prefetch work.
    double measured = ns_per_call(kCalls, [&](int) { clip_get_frame(clip, 63); });

    // Baseline: a locked hash lookup handing out a shared frame.
    std::mutex lock;
    std::unordered_map<int64_t, std::shared_ptr<std::vector<uint8_t>>> map;
    // Keys 0 to 63 all exist before timing starts, so the masked lookups below find an entry and
    // operator[] inserts nothing.
    for (int64_t n = 0; n < 64; ++n) map[n] = std::make_shared<std::vector<uint8_t>>(64);
    // copy is declared before the guard and so destroyed after it: the shared count drops once the
    // lock is released.
    double baseline = ns_per_call(kCalls, [&](int i) {
        std::shared_ptr<std::vector<uint8_t>> copy;
        std::lock_guard guard(lock);
        copy = map[i & 63];
    });
    report("cached frame read", measured, baseline);
    resize_pool(0);
}

void bench_frame_copy() {
    Ref<Frame> frame = new_frame(preset_format(3000010), 1920, 1080);
    constexpr int kCalls = 2000;
    double measured = ns_per_call(kCalls, [&](int) { Ref<Frame> copy = copy_frame(*frame); });
    // Allocated before the timed loop, so the baseline pays for copying alone.
    std::vector<uint8_t> target(frame_bytes(*frame));
    double baseline = ns_per_call(kCalls, [&](int) {
        uint64_t at = 0;
        for (int p = 0; p < 3; ++p) {
            std::memcpy(target.data() + at, frame_read_ptr(*frame, p),
                        frame->planes[p].buffer->size);
            at += frame->planes[p].buffer->size;
        }
    });
    report("1080p frame copy (copy-on-write vs pixel copy)", measured, baseline);
}

void bench_plane_alloc() {
    // 1920 x 1080 bytes, the size of one 8-bit luma plane at that resolution.
    constexpr uint64_t kSize = 2073600;
    constexpr int kCalls = 5000;
    alloc_plane(kSize); // parks one buffer of the size
    double measured = ns_per_call(kCalls, [&](int) { Ref<PlaneBuffer> b = alloc_plane(kSize); });
    // Each call takes a zeroed block from the process heap and gives it back at once, with no pool
    // in between.
    double baseline = ns_per_call(kCalls, [&](int) {
        void* p = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, kSize + 64);
        HeapFree(GetProcessHeap(), 0, p);
    });
    report("pooled 2 MB plane buffer", measured, baseline);
}

} // namespace

int main() {
    bench_cached_read();
    bench_frame_copy();
    bench_plane_alloc();
    return 0;
}
