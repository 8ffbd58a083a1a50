#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "tests/tweenmill/test_support.h"
#include "tweenmill/clip.h"
#include "tweenmill/frame_cache.h"
#include "tweenmill/live_counts.h"
#include "tweenmill/scheduler.h"
#include "tweenmill/worker_pool.h"

namespace tweenmill {
namespace {

constexpr int32_t kFrames = 160;

// A map that blends frames n and n + 1 of its source and counts how often each
// output frame is rendered.
struct CountingMap {
    ~CountingMap() { resize_pool(0); }
    std::atomic<int> renders[kFrames] = {};

    static int32_t request(void*, int32_t n, int32_t* frames) {
        frames[0] = n;
        frames[1] = n + 1;
        return 2;
    }
    static int32_t render(void* user, int32_t n, TmxFrame* const* inputs, int32_t count,
                          uint8_t** planes, int64_t* strides) {
        auto* self = static_cast<CountingMap*>(user);
        if (n < 0 || n >= kFrames || count != 2) return 1;
        self->renders[n] += 1;
        uint8_t a = frame_read_ptr(*from_handle(inputs[0]), 0)[0];
        uint8_t b = frame_read_ptr(*from_handle(inputs[1]), 0)[0];
        for (int p = 0; p < 3; ++p) std::memset(planes[p], uint8_t(a + b), size_t(strides[p]));
        return 0;
    }
};

uint8_t expected_byte(int32_t n) {
    int32_t next = n + 1 < kFrames ? n + 1 : kFrames - 1;
    return uint8_t(n + next);
}

TEST(SchedulerStress, ManyReadersOfOneMapClipGetEveryFrameMadeOnceAndLeakNothing) {
    resize_pool(0);
    set_thread_setting(4);
    const LiveCounts before = live_counts();
    const CacheState cache_before = cache_state();

    testing::RecordingSource source;
    CountingMap map;
    std::atomic<int> wrong{0}, missing{0};
    std::atomic<bool> read[kFrames] = {};
    {
        Ref<CoreRecord> core = make_core_record(nullptr);
        Ref<Node> src =
            make_source_node(core, testing::small_info(kFrames), &testing::RecordingSource::fill,
                             &testing::RecordingSource::release, &source);
        Ref<Node> node = make_map_node(core, testing::small_info(kFrames), src,
                                       &CountingMap::request, &CountingMap::render, nullptr, &map);
        src.reset();
        Clip shared(node);

        // Each reader walks forward from its own start and jumps now and then,
        // so the shared clip sees sequential runs, interleavings and seeks.
        constexpr int kReaders = 6;
        constexpr int kReads = 250;
        std::vector<std::thread> readers;
        for (int r = 0; r < kReaders; ++r) {
            readers.emplace_back([&, r] {
                std::mt19937 random(1234 + r);
                Clip own(node);
                int32_t n = (r * 37) % kFrames;
                for (int i = 0; i < kReads; ++i) {
                    if (random() % 16 == 0) n = int32_t(random() % kFrames);
                    Clip& clip = random() % 2 ? shared : own;
                    SlotResult got = clip_get_frame(clip, n);
                    read[n] = true;
                    if (!got.frame)
                        missing += 1;
                    else if (frame_read_ptr(*got.frame, 0)[0] != expected_byte(n) ||
                             frame_read_ptr(*got.frame, 2)[0] != expected_byte(n))
                        wrong += 1;
                    n = (n + 1) % kFrames;
                }
            });
        }
        for (std::thread& t : readers) t.join();
    }
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    int rendered = 0;
    for (int n = 0; n < kFrames; ++n) {
        // Read frames were made exactly once; prefetched ones at most once.
        if (read[n])
            EXPECT_EQ(map.renders[n].load(), 1) << "frame " << n;
        else
            EXPECT_LE(map.renders[n].load(), 1) << "frame " << n;
        rendered += read[n];
    }
    EXPECT_GT(rendered, kFrames / 2);

    // Prefetch jobs nobody waits for any more finish or drop out here; then
    // every node, job, slot and frame of the graph must be gone.
    resize_pool(0);
    const LiveCounts after = live_counts();
    EXPECT_EQ(after.nodes, before.nodes);
    EXPECT_EQ(after.jobs, before.jobs);
    EXPECT_EQ(after.slots, before.slots);
    EXPECT_EQ(after.frames, before.frames);
    EXPECT_EQ(after.plane_buffers, before.plane_buffers);
    EXPECT_EQ(cache_state().entries, cache_before.entries);
    EXPECT_EQ(cache_state().total, cache_before.total);
    EXPECT_EQ(source.freed.load(), 1);
    set_thread_setting(0);
}

} // namespace
} // namespace tweenmill
