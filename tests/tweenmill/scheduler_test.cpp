/*
 * Drives the frame scheduler from the caller's side and checks what it did by the callbacks that
 * ran, the fields of the node or clip, and the entries in the frame cache. A test builds a node
 * over a source, map or filter object, requests frames, waits on the slots, and compares the first
 * byte of a frame with the number that went into it. Nodes keep a bare pointer to those callback
 * objects, so jobs must be drained with resize_pool(0) before the objects die; the fixtures and
 * the destructors of the helper structs do that. Thread count and cache limit are shared by the
 * whole process, so tests that change them put them back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tests/tweenmill/test_support.h"
#include "tweenmill/clip.h"
#include "tweenmill/frame_cache.h"
#include "tweenmill/scheduler.h"
#include "tweenmill/worker_pool.h"

namespace tweenmill {
namespace {

using testing::make_recording_source;
using testing::PoolGate;
using testing::RecordingSource;
using testing::small_info;

// Requests frame n and blocks until its slot has a result. The slot reference ends with the call,
// so afterwards this helper no longer protects the frame from eviction, which the eviction tests
// count on.
SlotResult read_frame(const Ref<Node>& node, int32_t n) {
    Ref<FrameSlot> slot = request_frame(node, n, n);
    return wait_for_slot(*slot);
}

// Reads the first byte of plane 0. The recording source puts the frame number there, so a test can
// tell which frame it was given.
uint8_t first_byte(const Frame& frame) {
    return frame_read_ptr(frame, 0)[0];
}

// Both ends are included: range(1, 10) has ten entries. When from is greater than to, the result
// is empty.
std::vector<int32_t> range(int32_t from, int32_t to) {
    std::vector<int32_t> v;
    for (int32_t i = from; i <= to; ++i) v.push_back(i);
    return v;
}

// A node made in a test body is released there, but a job may still hold it. TearDown runs before
// the source member is destroyed, so draining the pool in it keeps a late callback from reaching a
// dead source.
class Scheduler : public ::testing::Test {
protected:
    void TearDown() override {
        override_cache_limit(0);
        set_thread_setting(0);
        resize_pool(0); // drains abandoned jobs so nodes go before the next test
    }
    RecordingSource source;
};

// ---- sources ----------------------------------------------------------------

TEST_F(Scheduler, SequentialGapsAreProducedInOrderAndKeptForTheirOwnRequests) {
    Ref<Node> node = make_recording_source(source, 500);
    ASSERT_TRUE(read_frame(node, 0).frame);
    EXPECT_EQ(source.take_calls(), std::vector<int32_t>{0});

    // After frame 0 the source stands at 1, so a request for 10 runs the callback for 1 to 10 in
    // order. Frame 10 goes to this request and the nine before it are parked in ahead.
    SlotResult ten = read_frame(node, 10);
    ASSERT_TRUE(ten.frame);
    EXPECT_EQ(first_byte(*ten.frame), 10);
    EXPECT_EQ(source.take_calls(), range(1, 10));
    EXPECT_EQ(node->ahead.size(), 9u); // 1 .. 9 wait for their own requests

    ASSERT_TRUE(read_frame(node, 11).frame);
    EXPECT_EQ(source.take_calls(), std::vector<int32_t>{11});
    ASSERT_TRUE(read_frame(node, 12).frame);
    EXPECT_EQ(source.take_calls(), std::vector<int32_t>{12});

    // A frame produced ahead is handed out without another callback.
    SlotResult five = read_frame(node, 5);
    ASSERT_TRUE(five.frame);
    EXPECT_EQ(first_byte(*five.frame), 5);
    EXPECT_TRUE(source.take_calls().empty());
    // Handing out frame 5 takes it from ahead, so nine parked frames become eight.
    EXPECT_EQ(node->ahead.size(), 8u);
}

// Jobs for a source whose callback is running do not wait on the source on
// worker threads of their own: the worker running the callback takes them
// over when it finishes, one after the other. Callbacks still never overlap,
// run in sequence and produce each frame once.
TEST_F(Scheduler, JobsForABusySourceRunOnTheWorkerHoldingIt) {
    // A source whose callback blocks until open is set, so that more requests can arrive while it
    // is running. It records the order of calls, the thread of each one and the highest number
    // running at once.
    struct Gated {
        std::atomic<bool> open{false};
        std::atomic<int32_t> running{0};
        std::atomic<int32_t> most_running{0};
        std::mutex lock;
        std::vector<int32_t> calls;
        std::vector<std::thread::id> threads;
        static int32_t fill(void* user, int32_t n, uint8_t** planes, int64_t* strides) {
            auto* self = static_cast<Gated*>(user);
            const int32_t now = self->running.fetch_add(1) + 1;
            int32_t most = self->most_running.load();
            // Raises most_running to now unless it is already as high. A failed exchange loads the
            // current value into most, so the condition is checked afresh on each round.
            while (now > most && !self->most_running.compare_exchange_weak(most, now)) {
            }
            testing::wait_until([&] { return self->open.load(); });
            {
                std::lock_guard guard(self->lock);
                self->calls.push_back(n);
                self->threads.push_back(std::this_thread::get_id());
            }
            // Writes just the first strides[p] bytes of each plane; the checks below look at
            // nothing past the first byte.
            for (int p = 0; p < 3; ++p)
                if (planes[p]) std::memset(planes[p], n & 0xFF, size_t(strides[p]));
            self->running.fetch_sub(1);
            return 0;
        }
    } gated;
    // With a single worker, callbacks could not overlap and would share a thread anyway, so the
    // checks below would prove nothing.
    set_thread_setting(4);
    {
        Ref<Node> node = make_source_node(make_core_record(nullptr), small_info(8), &Gated::fill,
                                          nullptr, &gated);
        std::vector<Ref<FrameSlot>> slots;
        slots.push_back(request_frame(node, 0, 0));
        // Frame 0 must be inside the callback before the others are requested, or they would not
        // find the source busy. EXPECT is used here and below so that a failure still goes on to
        // open the gate; returning early would leave the callback waiting on an object that is
        // gone.
        EXPECT_TRUE(testing::wait_until([&] { return gated.running.load() == 1; }));
        for (int32_t n = 1; n <= 3; ++n) slots.push_back(request_frame(node, n, n));
        EXPECT_TRUE(testing::wait_until([&] {
            std::lock_guard guard(node->waiting_lock);
            return node->waiting.size() == 3;
        })) << "the jobs for frames 1 to 3 did not join the busy source's list";
        gated.open = true;
        for (int32_t n = 0; n <= 3; ++n) {
            SlotResult result = wait_for_slot(*slots[size_t(n)]);
            ASSERT_TRUE(result.frame) << n;
            EXPECT_EQ(first_byte(*result.frame), n);
        }
        // The four slots have been waited on, so the callbacks have finished recording and the
        // vectors can be read without the lock.
        EXPECT_EQ(gated.calls, range(0, 3));
        EXPECT_EQ(gated.most_running.load(), 1);
        for (std::thread::id thread : gated.threads) EXPECT_EQ(thread, gated.threads.front());
        slots.clear();
    }
    // gated is local to this test and dies before TearDown runs, so the pool has to be drained
    // here, after the node reference has been dropped.
    resize_pool(0);
}

TEST_F(Scheduler, AFarJumpSkipsStraightToTheFrame) {
    Ref<Node> node = make_recording_source(source, 500);
    ASSERT_TRUE(read_frame(node, 0).frame);
    source.take_calls();
    // Frame 0 leaves next at 1, so far lies d + 17 frames past it. With a prefetch depth of 8, d
    // is 24 and far is 42; even a depth of 64 gives 98, well inside the 500 frames.
    const int32_t d = prefetch_depth(*node) + 16;
    const int32_t far = 1 + d + 17;
    ASSERT_TRUE(read_frame(node, far).frame);
    EXPECT_EQ(source.take_calls(), std::vector<int32_t>{far});
    // The skipped frames are neither made nor parked, and next continues from the frame that was
    // jumped to.
    EXPECT_EQ(node->next, far + 1);
    EXPECT_TRUE(node->ahead.empty());

    // Below `next` only the frame itself is made again.
    ASSERT_TRUE(read_frame(node, 3).frame);
    EXPECT_EQ(source.take_calls(), std::vector<int32_t>{3});
    // Going back for frame 3 does not rewind next, so later forward reads carry on from the far
    // position.
    EXPECT_EQ(node->next, far + 1);
}

TEST_F(Scheduler, FrameNumbersAreClampedToTheClip) {
    Ref<Node> node = make_recording_source(source, 5);
    SlotResult before = read_frame(node, -1);
    ASSERT_TRUE(before.frame);
    EXPECT_EQ(first_byte(*before.frame), 0);
    SlotResult after = read_frame(node, 1000);
    ASSERT_TRUE(after.frame);
    EXPECT_EQ(first_byte(*after.frame), 4);
    // The cache entry is filed under the clamped number: a request for 1000 in a clip of 5 frames
    // is stored as frame 4.
    EXPECT_TRUE(cache_has(node.get(), 4));
    EXPECT_FALSE(cache_has(node.get(), 1000));
}

TEST_F(Scheduler, AFailedFrameIsNotCachedAndIsMadeAgainOnTheNextRequest) {
    Ref<Node> node = make_recording_source(source, 50);
    source.fail_frame = 3;
    SlotResult first = read_frame(node, 3);
    EXPECT_FALSE(first.frame);
    ASSERT_TRUE(first.error);
    EXPECT_EQ(*first.error, kSourceCallbackFailed);
    // A failed result leaves no cache entry, so the next request runs the callback again instead
    // of repeating a stored error.
    EXPECT_FALSE(cache_has(node.get(), 3));
    EXPECT_EQ(source.calls_for(3), 1);
    // Remembers how many frames the first attempt left parked, to compare with the count after the
    // retry.
    const size_t ahead = node->ahead.size();

    SlotResult again = read_frame(node, 3);
    ASSERT_TRUE(again.error);
    EXPECT_EQ(source.calls_for(3), 2);
    EXPECT_EQ(node->ahead.size(), ahead); // retries do not pile up produced frames

    // No frame has the number -1, so this turns the failure off.
    source.fail_frame = -1;
    SlotResult fixed = read_frame(node, 3);
    ASSERT_TRUE(fixed.frame);
    EXPECT_EQ(first_byte(*fixed.frame), 3);
}

TEST_F(Scheduler, TheFreeCallbackRunsOnceWithTheLastReferenceAndTheCacheForgetsTheNode) {
    Ref<Node> node = make_recording_source(source, 10);
    ASSERT_TRUE(read_frame(node, 2).frame);
    EXPECT_TRUE(cache_has(node.get(), 2));
    // Kept to ask the cache about the node after it is gone; by then the address must not be
    // dereferenced.
    const Node* address = node.get();
    // Without this a worker could still hold the job and its node. The reset below would then not
    // drop the last reference, and freed could still be 0 when it is checked.
    resize_pool(0); // the finished job lets go of its node
    node.reset();
    // Frame 2 was still cached just before the reset, so a cache entry does not keep its node
    // alive.
    EXPECT_EQ(source.freed.load(), 1);
    EXPECT_FALSE(cache_has(address, 2));
}

// ---- clips and prefetch -----------------------------------------------------

TEST_F(Scheduler, TwoClipsOverOneNodeShareCacheEntries) {
    Ref<Node> node = make_recording_source(source, 100);
    Clip a(node), b(node);
    SlotResult from_a = clip_get_frame(a, 5);
    ASSERT_TRUE(from_a.frame);
    SlotResult from_b = clip_get_frame(b, 5);
    ASSERT_TRUE(from_b.frame);
    // Entries are found by node and frame number, not by clip, so the second clip gets the very
    // frame the first one was given.
    EXPECT_EQ(from_a.frame, from_b.frame); // one frame, made once
    EXPECT_EQ(source.calls_for(5), 1);
}

TEST_F(Scheduler, ASeekEmptiesThePrefetchRing) {
    Ref<Node> node = make_recording_source(source, 200);
    Clip clip(node);
    ASSERT_TRUE(clip_get_frame(clip, 0).frame);
    ASSERT_EQ(clip.ring.size(), 2u); // at most two new requests per read
    EXPECT_EQ(clip.ring[0].first, 1);
    EXPECT_EQ(clip.ring[1].first, 2);
    ASSERT_TRUE(clip_get_frame(clip, 1).frame);
    // Entry 1 is not below the frame read, so it stays. Two more requests join it and 2, giving 1,
    // 2, 3, 4.
    ASSERT_EQ(clip.ring.size(), 4u);
    EXPECT_EQ(clip.ring.back().first, 4);
    ASSERT_TRUE(clip_get_frame(clip, 3).frame);
    EXPECT_EQ(clip.ring.front().first, 3); // entries below the frame read leave
    // Reading 3 drops 1 and 2, keeps 3 and 4 and requests 5 and 6. The cursor is the next frame to
    // prefetch, hence 7.
    EXPECT_EQ(clip.cursor, 7);

    ASSERT_TRUE(clip_get_frame(clip, 100).frame);
    // Frame 100 is outside the window, so the old entries are thrown away and prefetching starts
    // again right behind the frame read.
    ASSERT_EQ(clip.ring.size(), 2u);
    EXPECT_EQ(clip.ring[0].first, 101);
    EXPECT_EQ(clip.ring[1].first, 102);
    EXPECT_EQ(clip.cursor, 103);

    // Backwards past the window is a seek as well.
    ASSERT_TRUE(clip_get_frame(clip, 20).frame);
    EXPECT_EQ(clip.ring.front().first, 21);
}

TEST_F(Scheduler, PrefetchStopsAtTheClipsEnd) {
    Ref<Node> node = make_recording_source(source, 200);
    Clip clip(node);
    // The end is inclusive: after reading 0, frame 1 may be prefetched and frame 2 may not, which
    // leaves one entry in the ring.
    clip_set_end(clip, 1);
    ASSERT_TRUE(clip_get_frame(clip, 0).frame);
    ASSERT_EQ(clip.ring.size(), 1u);
    clip_set_end(clip, -5);
    // Ends outside the clip are clamped to its first and last frame: -5 becomes 0, and 5000
    // becomes 199 in a clip of 200.
    EXPECT_EQ(clip.prefetch_end, 0);
    clip_set_end(clip, 5000);
    EXPECT_EQ(clip.prefetch_end, 199);
    // The end limits prefetching only.
    SlotResult last = clip_get_frame(clip, 199);
    ASSERT_TRUE(last.frame);
    EXPECT_EQ(first_byte(*last.frame), 199);
}

TEST_F(Scheduler, AnAbandonedRequestIsDroppedWhenItComesToRun) {
    set_thread_setting(1);
    resize_pool(0);
    Ref<Node> node = make_recording_source(source, 100);
    {
        // While the gate is closed the pool does not get to the job, so the slot can be given up
        // before its frame is started.
        PoolGate gate;
        gate.close();
        Ref<FrameSlot> slot = request_frame(node, 50, 50);
        // The entry exists from the moment of the request, before the frame is made, so that later
        // requests can join the one in flight.
        EXPECT_TRUE(cache_has(node.get(), 50));
        slot.reset(); // nobody but the job and the cache holds it now
        gate.open();
    }
    // One worker runs tasks in priority order: 50's job has run before 60's.
    ASSERT_TRUE(read_frame(node, 60).frame);
    // Had 50 been made, next would stand at 51 and the short gap to 60 would have been filled with
    // 51 to 59. A lone call for 60 shows that the dropped job never reached the source.
    EXPECT_EQ(source.take_calls(), std::vector<int32_t>{60});
    EXPECT_FALSE(cache_has(node.get(), 50));
}

// One set of inputs for prefetch_depth and the depth expected from it.
struct DepthCase {
    int32_t threads;
    int32_t format_id; // 0: no format
    int32_t width;
    int32_t height;
    int32_t depth;
};

// These tests request no frames, so there are no jobs to drain and only the two global settings
// are put back.
class PrefetchDepth : public ::testing::TestWithParam<DepthCase> {
protected:
    void TearDown() override {
        override_cache_limit(0);
        set_thread_setting(0);
    }
};

TEST_P(PrefetchDepth, IsHeldBetween8And64) {
    const DepthCase& c = GetParam();
    // Fixes the limit at 256 MiB so the expected depths do not depend on the machine. The 64 MiB
    // used in the cases is a quarter of it.
    override_cache_limit(256ull << 20);
    set_thread_setting(c.threads);
    VideoInfo info{
        c.format_id ? preset_format(c.format_id) : nullptr, 30, 1, c.width, c.height, 10, 0};
    RecordingSource src;
    Ref<Node> node =
        make_source_node(make_core_record(nullptr), info, &RecordingSource::fill, nullptr, &src);
    EXPECT_EQ(prefetch_depth(*node), c.depth);
}

// The depth starts at 8 per thread and is capped at 64, so 4 threads give 32 and 16 threads give
// 64 rather than 128. The number of frames that fit in 64 MiB can lower it further, but not below
// 8: room for 5 frames still gives 8. With 2 threads the 16 is already under the 21 that fit, so
// it stands. Without a format, or with a size that comes out as 0, only the thread count matters.
INSTANTIATE_TEST_SUITE_P(Cases, PrefetchDepth,
                         ::testing::Values(DepthCase{1, 3000010, 64, 16, 8},
                                           DepthCase{4, 3000010, 64, 16, 32},
                                           DepthCase{16, 3000010, 64, 16, 64},
                                           // 12,441,600-byte frames: 64 MiB holds 5.
                                           DepthCase{16, 3000024, 1920, 1080, 8},
                                           // 3,110,400-byte frames: 64 MiB holds 21.
                                           DepthCase{16, 3000010, 1920, 1080, 21},
                                           DepthCase{2, 3000010, 1920, 1080, 16},
                                           DepthCase{3, 0, 0, 0, 24},
                                           // The 32-bit product wraps to 0.
                                           DepthCase{2, 1000010, 65536, 65536, 16}));

// ---- eviction ----------------------------------------------------------------

TEST_F(Scheduler, EvictionRemovesTheLeastRecentlyRequestedFrameNobodyHolds) {
    // One worker frees each job before the next one runs, so the only
    // holders of a slot are the cache and this test.
    set_thread_setting(1);
    resize_pool(0);
    Ref<Node> node = make_recording_source(source, 100);
    const uint64_t frame_size = 2048; // 64 x 16 in 4:2:0: 1024 + 512 + 512
    // Room for exactly five frames, 10,240 bytes, so each further frame pushes one out as long as
    // one is free to go.
    override_cache_limit(5 * frame_size);

    // Holding this slot keeps frame 0 from eviction although it is the oldest.
    Ref<FrameSlot> held = request_frame(node, 0, 0);
    ASSERT_TRUE(wait_for_slot(*held).frame);
    // Seven frames are made and five fit. Frame 0 is held, so the two oldest others, 1 and 2, go,
    // and 0, 3, 4, 5 and 6 stay.
    for (int32_t n = 1; n <= 6; ++n) ASSERT_TRUE(read_frame(node, n).frame) << n;

    EXPECT_TRUE(cache_has(node.get(), 0)); // oldest, but held
    EXPECT_FALSE(cache_has(node.get(), 1));
    EXPECT_FALSE(cache_has(node.get(), 2));
    for (int32_t n = 3; n <= 6; ++n) EXPECT_TRUE(cache_has(node.get(), n)) << n;
    EXPECT_LE(cache_state().total, 5 * frame_size);

    // A cache hit refreshes the stamp: 3 outlives 4 now.
    ASSERT_TRUE(read_frame(node, 3).frame);
    // Frame 0 loses its protection and has the oldest stamp, so making 7 evicts it. That leaves 4
    // as the oldest, because 3 was just read again, and making 8 evicts 4.
    held.reset();
    ASSERT_TRUE(read_frame(node, 7).frame);
    EXPECT_FALSE(cache_has(node.get(), 0));
    ASSERT_TRUE(read_frame(node, 8).frame);
    EXPECT_FALSE(cache_has(node.get(), 4));
    EXPECT_TRUE(cache_has(node.get(), 3));

    // An evicted frame is made again on request.
    source.take_calls();
    ASSERT_TRUE(read_frame(node, 1).frame);
    // Reading up to 8 has moved next to 9, so 1 lies behind it and the callback runs for that
    // frame alone.
    EXPECT_EQ(source.take_calls(), std::vector<int32_t>{1});
}

TEST_F(Scheduler, WhenEverythingIsHeldTheCacheStaysAboveItsLimit) {
    set_thread_setting(1);
    resize_pool(0);
    Ref<Node> node = make_recording_source(source, 100);
    override_cache_limit(2 * 2048);
    std::vector<Ref<FrameSlot>> held;
    for (int32_t n = 0; n < 4; ++n) {
        held.push_back(request_frame(node, n, n));
        ASSERT_TRUE(wait_for_slot(*held.back()).frame);
    }
    for (int32_t n = 0; n < 4; ++n) EXPECT_TRUE(cache_has(node.get(), n));
    // Four held frames take 8,192 bytes against a limit of 4,096. Eviction passes over held slots,
    // so the total may exceed the limit.
    EXPECT_EQ(cache_state().total, 4 * 2048u);

    // With more than half the limit held, a clip stops prefetching.
    Clip clip(node);
    // The frame asked for is still made and delivered; only the reading ahead is given up.
    ASSERT_TRUE(clip_get_frame(clip, 10).frame);
    EXPECT_TRUE(clip.ring.empty());
}

// ---- maps ---------------------------------------------------------------------

struct TestMap {
    // The body runs before the members are destroyed, so jobs still using this map finish while
    // its lock and vectors exist. Tests declare the map before its node for the same reason.
    ~TestMap() { resize_pool(0); }
    std::vector<int32_t> inputs;
    int32_t count = 0;
    bool fail = false;
    std::mutex lock;
    std::vector<uint8_t> seen; // first bytes of the last render's inputs
    int32_t seen_count = -1;
    std::atomic<int> renders{0};

    // Writes at most 8 numbers but returns count unchanged, so a test can claim 12 inputs, or -4,
    // without writing past the eighth entry.
    static int32_t request(void* user, int32_t, int32_t* frames) {
        auto* self = static_cast<TestMap*>(user);
        for (size_t i = 0; i < self->inputs.size() && i < 8; ++i) frames[i] = self->inputs[i];
        return self->count;
    }
    static int32_t render(void* user, int32_t n, TmxFrame* const* inputs, int32_t count,
                          uint8_t** planes, int64_t* strides) {
        auto* self = static_cast<TestMap*>(user);
        // Counted before the result is decided, so a failing render counts too and a total of 0
        // means render was never entered.
        self->renders += 1;
        {
            std::lock_guard guard(self->lock);
            self->seen.clear();
            for (int32_t i = 0; i < count; ++i)
                self->seen.push_back(first_byte(*from_handle(inputs[i])));
            self->seen_count = count;
        }
        // The output byte comes from the map's own frame number, not from its inputs: frame 20
        // gives 120.
        for (int p = 0; p < 3; ++p) std::memset(planes[p], (n + 100) & 0xFF, size_t(strides[p]));
        return self->fail ? 1 : 0;
    }
};

// The node gets the map's address and no free callback, so the map stays the caller's and has to
// outlive the node's jobs.
Ref<Node> make_test_map(TestMap& map, Ref<Node> input, int32_t frames = 100) {
    return make_map_node(make_core_record(nullptr), small_info(frames), std::move(input),
                         &TestMap::request, &TestMap::render, nullptr, &map);
}

TEST_F(Scheduler, AMapUsesOnlyTheFirst8RequestedInputs) {
    TestMap map;
    map.inputs = {0, 1, 2, 3, 4, 5, 6, 7};
    map.count = 12;
    Ref<Node> node = make_test_map(map, make_recording_source(source, 100));
    SlotResult out = read_frame(node, 20);
    ASSERT_TRUE(out.frame);
    EXPECT_EQ(first_byte(*out.frame), 120);
    // The map claimed 12 inputs; render is told 8, the same number that it is actually given.
    EXPECT_EQ(map.seen_count, 8);
    EXPECT_EQ(map.seen, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(Scheduler, AMapWithNoInputsRendersWithAnEmptyArray) {
    // A negative count acts like 0. The numbers in inputs are written by the callback but never
    // requested, so the source sees no call.
    for (int32_t count : {0, -4}) {
        TestMap map;
        map.inputs = {1, 2};
        map.count = count;
        Ref<Node> node = make_test_map(map, make_recording_source(source, 100));
        SlotResult out = read_frame(node, 3);
        ASSERT_TRUE(out.frame);
        EXPECT_EQ(map.seen_count, 0);
        EXPECT_TRUE(source.take_calls().empty());
    }
}

TEST_F(Scheduler, AMapKeepsDuplicateAndClampedInputsInOrder) {
    TestMap map;
    map.inputs = {3, 3, -2, 1000};
    map.count = 4;
    Ref<Node> node = make_test_map(map, make_recording_source(source, 10));
    ASSERT_TRUE(read_frame(node, 0).frame);
    // Each position keeps its own input, so frame 3 appears twice. In a source of 10 frames -2
    // becomes 0 and 1000 becomes 9.
    EXPECT_EQ(map.seen, (std::vector<uint8_t>{3, 3, 0, 9}));
}

TEST_F(Scheduler, ErrorsCarryTheirTextThroughEveryDependentFrame) {
    {
        TestMap map;
        map.inputs = {4};
        map.count = 1;
        source.fail_frame = 4;
        Ref<Node> node = make_test_map(map, make_recording_source(source, 10));
        SlotResult out = read_frame(node, 0);
        ASSERT_TRUE(out.error);
        EXPECT_EQ(*out.error, kSourceCallbackFailed);
        // A failed input ends the frame before render, and the source's error text becomes the
        // map's own.
        EXPECT_EQ(map.renders.load(), 0);
        EXPECT_FALSE(cache_has(node.get(), 0));
    }
    {
        TestMap map;
        // With no inputs the source is not touched, although its fail_frame is still set from the
        // block above. The error can therefore come only from the inner render, and it has to pass
        // through the outer map unchanged.
        map.count = 0;
        map.fail = true;
        TestMap outer;
        outer.inputs = {0};
        outer.count = 1;
        Ref<Node> inner = make_test_map(map, make_recording_source(source, 10));
        Ref<Node> node = make_test_map(outer, inner);
        SlotResult out = read_frame(node, 0);
        ASSERT_TRUE(out.error);
        EXPECT_EQ(*out.error, kRenderCallbackFailed);
        EXPECT_EQ(outer.renders.load(), 0);
    }
}

// A request callback that fails the way an allocation does, after another
// request has found the frame in flight and waits on it.
struct ThrowingMap {
    // The pool is drained before the slot and the node held here are released.
    ~ThrowingMap() { resize_pool(0); }
    Ref<Node> waiting;           // a map over this one, requested meanwhile
    Ref<FrameSlot> waiting_slot; // what that request got
    std::atomic<bool> fail{true};

    static int32_t request(void* user, int32_t n, int32_t* frames) {
        auto* self = static_cast<ThrowingMap*>(user);
        frames[0] = n;
        // exchange lets exactly one call through to the throw; later calls ask for one input and
        // succeed.
        if (!self->fail.exchange(false)) return 1;
        // The join makes sure the second request has found this frame in flight and returned
        // before the exception starts to undo it.
        std::thread([self] { self->waiting_slot = request_frame(self->waiting, 0, 0); }).join();
        throw std::bad_alloc();
    }
    static int32_t render(void*, int32_t, TmxFrame* const*, int32_t, uint8_t** planes,
                          int64_t* strides) {
        for (int p = 0; p < 3; ++p) std::memset(planes[p], 7, size_t(strides[p]));
        return 0;
    }
};

TEST_F(Scheduler, ARequestWhoseJobCannotStartLeavesNothingWaiting) {
    ThrowingMap throwing;
    TestMap outer;
    outer.inputs = {0};
    outer.count = 1;
    Ref<Node> node =
        make_map_node(make_core_record(nullptr), small_info(10), make_recording_source(source, 10),
                      &ThrowingMap::request, &ThrowingMap::render, nullptr, &throwing);
    throwing.waiting = make_test_map(outer, node, 10);

    // The exception reaches the caller because the request callback runs inside request_frame, on
    // the calling thread.
    EXPECT_THROW(request_frame(node, 0, 0), std::bad_alloc);
    EXPECT_FALSE(cache_has(node.get(), 0));
    // The request that found the frame in flight is told, not left waiting.
    ASSERT_TRUE(throwing.waiting_slot);
    // If the failed start left its slot unfinished, this wait would never return. Instead the
    // outer frame gets the out-of-memory text and is not rendered.
    SlotResult waited = wait_for_slot(*throwing.waiting_slot);
    ASSERT_TRUE(waited.error);
    EXPECT_EQ(*waited.error, kOutOfMemory);
    EXPECT_EQ(outer.renders.load(), 0);

    // The next request makes the frame afresh.
    SlotResult again = read_frame(node, 0);
    // fail is now false and the failed entry has left the cache, so this request starts a new job
    // and does not join the old one.
    ASSERT_TRUE(again.frame);
    EXPECT_EQ(first_byte(*again.frame), 7);
}

// ---- plugin filters ------------------------------------------------------------

// A filter in the plugins' manner: asks for frames in the initial pass and
// builds its frame from the first of them once all are ready.
struct TestFilter {
    // Jobs call back into this object through the instance pointer, so they have to finish before
    // its members go.
    ~TestFilter() { resize_pool(0); }
    Ref<Node> input;
    std::vector<int32_t> requests;
    int32_t read = -1; // frame read in the final pass; -1: the first requested
    bool return_nothing = false;
    const char* initial_error = nullptr;
    std::atomic<int64_t> dependencies{-1};
    std::atomic<int> abandoned{0};
    std::atomic<int> freed{0};
    std::atomic<int> live_frame_data{0};

    static const Frame* get_frame(int32_t n, int32_t reason, void** instance, void** frame_data,
                                  Job* job, PluginCore*, const PluginApi*) {
        auto* self = static_cast<TestFilter*>(*instance);
        // The initial pass either reports an error, before frame data is allocated, or requests
        // its inputs and leaves one allocation in frame_data. The pass that follows, final or
        // error, has to free it.
        if (reason == kActivationInitial) {
            if (self->initial_error) {
                set_filter_error(self->initial_error, job);
                return nullptr;
            }
            for (int32_t r : self->requests) request_frame_filter(r, self->input.get(), job);
            *frame_data = new int32_t(n);
            self->live_frame_data += 1;
            return nullptr;
        }
        // Runs for the final and the error pass alike, so live_frame_data returns to 0 whichever
        // way the frame ends.
        delete static_cast<int32_t*>(*frame_data);
        *frame_data = nullptr;
        self->live_frame_data -= 1;
        if (reason == kActivationError) {
            self->abandoned += 1;
            return nullptr;
        }
        self->dependencies = int64_t(job->dependencies.size());
        if (self->return_nothing) return nullptr;
        // Setting read to a frame that was not requested makes this lookup fail, which one of the
        // error cases relies on.
        const Frame* in = get_frame_filter(self->read >= 0 ? self->read : self->requests.at(0),
                                           self->input.get(), job);
        if (!in) return nullptr;
        Ref<Frame> out = copy_frame(*in);
        // get_frame_filter hands over a reference that must be given back. The copy's reference is
        // detached, so it passes to the caller instead of being dropped on return.
        ref_release(in);
        return out.detach();
    }
    // Only counts the call; the filter object belongs to the test and is not deleted here.
    static void free(void* instance, PluginCore*, const PluginApi*) {
        static_cast<TestFilter*>(instance)->freed += 1;
    }
};

// filter.input must be set before the call, because its info is copied to the node.
Ref<Node> make_test_filter(TestFilter& filter) {
    Ref<Node> node = make_filter_node(make_core_record(nullptr), &filter, &TestFilter::get_frame,
                                      &TestFilter::free);
    node->info = filter.input->info; // what the filter's init would set
    return node;
}

TEST_F(Scheduler, AFilterAskingForOneFrameTwiceGetsOneDependency) {
    TestFilter filter;
    filter.input = make_recording_source(source, 20);
    filter.requests = {3, 3, 5, 3};
    Ref<Node> node = make_test_filter(filter);
    SlotResult out = read_frame(node, 0);
    ASSERT_TRUE(out.frame);
    EXPECT_EQ(first_byte(*out.frame), 3);
    // The requests 3, 3, 5, 3 name two different frames, so the job depends on two slots.
    EXPECT_EQ(filter.dependencies.load(), 2);
    EXPECT_EQ(filter.live_frame_data.load(), 0);
}

// name becomes the suffix of the test's name; expected is the exact text the frame must carry.
struct FilterErrorCase {
    const char* name;
    bool return_nothing;
    int32_t read;
    const char* initial_error;
    const char* expected;
};

class FilterErrors : public ::testing::TestWithParam<FilterErrorCase> {
protected:
    void TearDown() override { resize_pool(0); }
};

TEST_P(FilterErrors, BecomeTheFramesErrorText) {
    const FilterErrorCase& c = GetParam();
    RecordingSource src;
    TestFilter filter;
    filter.input = make_recording_source(src, 20);
    filter.requests = {2};
    filter.return_nothing = c.return_nothing;
    filter.read = c.read;
    filter.initial_error = c.initial_error;
    Ref<Node> node = make_test_filter(filter);
    SlotResult out = read_frame(node, 1);
    EXPECT_FALSE(out.frame);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(*out.error, c.expected);
    EXPECT_FALSE(cache_has(node.get(), 1));
}

// The first case returns null in the final pass without giving a reason, the second reads 7 after
// requesting only 2, and the third stops in the initial pass with a text of its own, which must
// arrive unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterErrors,
    ::testing::Values(
        FilterErrorCase{"no_frame", true, -1, nullptr, kFilterReturnedNoFrame},
        FilterErrorCase{"unrequested_read", false, 7, nullptr, kFilterReadUnrequested},
        FilterErrorCase{"own_error", false, -1, "vectors are broken", "vectors are broken"}),
    [](const ::testing::TestParamInfo<FilterErrorCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(Scheduler, AFilterIsFreedWithItsLastReference) {
    TestFilter filter;
    filter.input = make_recording_source(source, 20);
    filter.requests = {1};
    Ref<Node> node = make_test_filter(filter);
    ASSERT_TRUE(read_frame(node, 1).frame);
    const Node* address = node.get();
    // The finished job has to let go first, so that the reset below drops the last reference and
    // freed is already 1 when checked.
    resize_pool(0);
    node.reset();
    EXPECT_EQ(filter.freed.load(), 1);
    EXPECT_FALSE(cache_has(address, 1));
}

TEST_F(Scheduler, AnAbandonedFilterFrameGetsTheErrorNotice) {
    set_thread_setting(1);
    resize_pool(0);
    TestFilter filter;
    filter.input = make_recording_source(source, 100);
    filter.requests = {40};
    Ref<Node> node = make_test_filter(filter);
    {
        PoolGate gate;
        gate.close();
        // The inputs are requested and the frame data allocated on this thread, even though the
        // pool is held back.
        Ref<FrameSlot> slot = request_frame(node, 40, 40); // initial pass runs here
        EXPECT_EQ(filter.live_frame_data.load(), 1);
        slot.reset();
        gate.open();
    }
    // The counts are final only after the dropped job has been through the pool.
    resize_pool(0);
    // The filter is called once more with the error reason rather than for a final pass, which
    // gives it the chance to free its frame data.
    EXPECT_EQ(filter.abandoned.load(), 1);
    EXPECT_EQ(filter.live_frame_data.load(), 0);
    EXPECT_FALSE(cache_has(node.get(), 40));
}

} // namespace
} // namespace tweenmill
