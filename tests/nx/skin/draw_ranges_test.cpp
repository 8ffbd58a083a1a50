// A draw's vertex streams and 8-bit indices against the compute-written
// ranges, over a host-memory upload ring: the streams' classes and what each
// binds, the widened indices and the copy they come from, the device mirror's
// batch and redirect, and the native shortcut checked against the full
// lookup. The mirror switch is read once: its modes are runs of their own.
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/skin/draw_ranges.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_dispatch_hooks.h"
#include "tests/nx/skin/range_host.h"
#include "tests/support/child_process.h"
#include "tests/support/heap_count.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace nx::nvn::replay {
namespace {

using nx::test::HostRanges;
using nx::test::RecordedCall;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A stand-in for guest memory.
alignas(4096) uint8_t g_guest[1 << 20];

VkCommandBuffer command_buffer() {
    return reinterpret_cast<VkCommandBuffer>(uintptr_t{0x77});
}

VkBuffer arena_buffer() {
    return reinterpret_cast<VkBuffer>(uintptr_t{0x9000});
}
constexpr uint64_t kArenaOffset = 4096;

struct ArenaLog {
    bool fail = false;
    std::vector<uint64_t> sizes;
};
ArenaLog g_arena;

DeviceScratch arena(uint64_t size) {
    g_arena.sizes.push_back(size);
    if (g_arena.fail) return {};
    return {arena_buffer(), kArenaOffset};
}

class DrawRanges : public ::testing::Test {
protected:
    void SetUp() override {
        host.install();
        reset_compute_ranges();
        range_statistics() = {};
        range_flags() = {};
        device_mirror_counters() = {};
        native_vertex_range_counters() = {};
        draw_index_counters() = {};
        set_native_vertex_range_mode_for_testing(-1);
        g_arena = {};
        SkinDispatchHooks hooks{};
        hooks.device_scratch_alloc = &arena;
        set_skin_dispatch_hooks(hooks);
        for (size_t i = 0; i < sizeof g_guest; ++i) g_guest[i] = static_cast<uint8_t>(i * 7);
    }
    void TearDown() override {
        reset_compute_ranges();
        set_skin_dispatch_hooks({});
        set_native_vertex_range_mode_for_testing(-1);
        host.uninstall();
    }

    // An entry as a producer makes it: its copy in the ring's lower half at
    // an offset of the test's choosing, byte k holding fill + k, and its
    // pages marked (unless not).
    ShadowRange& put(uint8_t* at, uint64_t size, uint64_t copy_offset, uint8_t fill,
                     bool mark = true) {
        ShadowRange r;
        r.size = size;
        r.capacity = (size + 15) / 16 * 16 + 16;
        r.copy = {HostRanges::ring_buffer(), copy_offset, host.memory.data() + copy_offset};
        for (uint64_t k = 0; k < size; ++k) r.copy.host[k] = static_cast<uint8_t>(fill + k);
        std::memset(r.copy.host + size, 0, r.capacity - size);
        r.mirror_requested = skin_device_mirror_mode() != 0;
        EXPECT_TRUE(shadow_ranges().insert(reinterpret_cast<uintptr_t>(at), std::move(r)));
        if (mark) mark_written_pages(at, size);
        if (skin_device_mirror_mode() != 0) range_flags().mirror_batch_pending = true;
        return shadow_ranges().find(reinterpret_cast<uintptr_t>(at))->second;
    }

    // One stream, stream 0, over [p, p + size).
    DrawVertexBindings draw(const void* p, uint64_t size, const char* key = nullptr) {
        DrawVertexSources in;
        in.used_streams = 1;
        in.stream_host[0] = p;
        in.stream_size[0] = size;
        in.vertex_key = key;
        DrawVertexBindings out;
        EXPECT_TRUE(prepare_draw_vertex_ranges(command_buffer(), nullptr, false, in, out));
        return out;
    }

    RangeBinding copy_at(const ShadowRange& e, uint64_t d) const {
        return {e.copy.buffer, e.copy.offset + d, 0, e.copy.host + d};
    }

    HostRanges host;
};

void expect_binding(const RangeBinding& got, const RangeBinding& want, const char* what) {
    EXPECT_EQ(got.buffer, want.buffer) << what;
    EXPECT_EQ(got.offset, want.offset) << what;
    EXPECT_EQ(got.host, want.host) << what;
}

// 300 indices: guest bytes, the one copy a CPU skin wrote them into (after
// its job), or, where no single host copy holds them, the guest bytes and
// the stale line.
TEST_F(DrawRanges, EightBitIndicesWidenFromTheBytesThatHoldThem) {
    uint8_t* q = g_guest + 0x4000;
    enum Writer { none, one_copy, two_copies, gpu_writer };
    struct Case {
        const char* what;
        Writer writer;
        bool from_copy;
    };
    for (const Case c :
         {Case{"guest bytes", none, false}, Case{"a CPU skin's copy", one_copy, true},
          Case{"split over two copies", two_copies, false},
          Case{"a copy the GPU may write", gpu_writer, false}}) {
        SCOPED_TRACE(c.what);
        reset_compute_ranges();
        draw_index_counters() = {};
        if (c.writer == one_copy) put(q - 16, 400, 0x1000, 0x40);
        if (c.writer == gpu_writer) put(q, 300, 0x1000, 0x40).gpu_writer = true;
        if (c.writer == two_copies) {
            put(q, 150, 0x1000, 0x40);
            put(q + 150, 150, 0x2000, 0x80);
        }
        DrawVertexSources in;
        in.index_host = q;
        in.index_count = 300;
        DrawVertexBindings out;
        CaptureStderr();
        ASSERT_TRUE(prepare_draw_vertex_ranges(command_buffer(), nullptr, true, in, out));
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(out.index_type, uint32_t{VK_INDEX_TYPE_UINT16});
        EXPECT_EQ(out.index.range, 600u);
        ASSERT_NE(out.index.host, nullptr);
        EXPECT_EQ(out.index.offset % 16, 0u);
        std::vector<uint16_t> want(300), got(300);
        for (int k = 0; k < 300; ++k)
            want[k] = c.from_copy ? static_cast<uint8_t>(0x40 + 16 + k) : q[k];
        std::memcpy(got.data(), out.index.host, 600);
        EXPECT_EQ(got, want);
        const bool stale = c.writer == two_copies || c.writer == gpu_writer;
        EXPECT_EQ(draw_index_counters().stale, stale ? 1u : 0u);
        EXPECT_EQ(draw_index_counters().widened_from_copies, c.from_copy ? 1u : 0u);
        EXPECT_EQ(log, stale ? "nvn: 8-bit indices written by a dispatch: stale\n" : "");
    }
    // No index bytes mapped: nothing to draw.
    DrawVertexSources in;
    DrawVertexBindings out;
    EXPECT_FALSE(prepare_draw_vertex_ranges(command_buffer(), nullptr, true, in, out));
}

// With nothing computed a draw's streams are uploaded as they are and counted
// at once, unless the "Native vertex ranges:" line falls due among them: then
// it says the counts as they were at its request.
TEST_F(DrawRanges, AnEmptyMapsDrawCountsEachStreamAndSaysTheLineWhereItFalls) {
    set_native_vertex_range_mode_for_testing(1);
    DrawVertexSources in;
    in.used_streams = 0b1011;
    for (const int s : {0, 1, 3}) {
        in.stream_host[s] = g_guest + 0x1000 * s;
        in.stream_size[s] = 100 + s;
    }
    DrawVertexBindings out;
    const auto draw_and_log = [&] {
        CaptureStderr();
        EXPECT_TRUE(prepare_draw_vertex_ranges(command_buffer(), nullptr, false, in, out));
        return GetCapturedStderr();
    };
    const std::string line = "Native vertex ranges: requests %d unwritten %d contained 0 "
                             "compatibility 0 compared 0\n";
    const auto said = [&](int requests, int unwritten) {
        char text[160];
        std::snprintf(text, sizeof text, line.c_str(), requests, unwritten);
        return std::string(text);
    };
    NativeVertexRangeCounters& c = native_vertex_range_counters();
    EXPECT_EQ(draw_and_log(), said(1, 0));
    EXPECT_EQ(draw_and_log(), "");
    EXPECT_EQ(c.requests, 6u);
    EXPECT_EQ(c.unwritten, 6u);
    for (const int s : {0, 1, 3}) {
        SCOPED_TRACE(s);
        const RangeBinding& b = out.streams[s];
        ASSERT_NE(b.host, nullptr);
        EXPECT_EQ(b.range, 112u);
        EXPECT_EQ(std::memcmp(b.host, in.stream_host[s], 100 + s), 0);
        for (int k = 100 + s; k < 112; ++k) EXPECT_EQ(b.host[k], 0) << k;
    }
    EXPECT_EQ(out.streams[2].host, nullptr);
    EXPECT_EQ(out.used_streams, 0b1011u);

    // The second of the three requests is the 100,000th.
    c.requests = 99998;
    EXPECT_EQ(draw_and_log(), said(100000, 7));
    EXPECT_EQ(draw_and_log(), "");
    EXPECT_EQ(c.requests, 100004u);
    EXPECT_EQ(c.unwritten, 12u);
}

// The draw that asks for its streams one by one (the first request, whose
// line is due) and the one that asks for them at once bind alike: zeros for
// an unmapped or empty stream, one allocation for two streams of the same
// bytes.
TEST_F(DrawRanges, AnEmptyMapsStreamsBindAlikeWhetherAskedForOneByOneOrAtOnce) {
    set_native_vertex_range_mode_for_testing(1);
    DrawVertexSources in;
    in.used_streams = 0b10111;
    in.stream_host[0] = g_guest + 0x100;
    in.stream_size[0] = 100;
    in.stream_size[1] = 512; // unmapped
    in.stream_host[2] = g_guest + 0x900;
    in.stream_size[2] = 0;
    in.stream_host[4] = g_guest + 0x100;
    in.stream_size[4] = 100;
    const uint64_t need[] = {112, 16, 16, 0, 112};
    for (const char* how : {"one by one", "at once"}) {
        SCOPED_TRACE(how);
        forget_upload_reuse();
        const uint64_t copies = upload_reuse_counters().copies;
        const uint64_t requests = native_vertex_range_counters().requests;
        DrawVertexBindings out;
        CaptureStderr();
        ASSERT_TRUE(prepare_draw_vertex_ranges(command_buffer(), nullptr, false, in, out));
        GetCapturedStderr();
        EXPECT_EQ(native_vertex_range_counters().requests, requests + 4);
        EXPECT_EQ(upload_reuse_counters().copies, copies + 1);
        for (const int s : {0, 1, 2, 4}) {
            SCOPED_TRACE(s);
            const RangeBinding& b = out.streams[s];
            EXPECT_EQ(b.range, need[s]);
            ASSERT_NE(b.host, nullptr);
            std::vector<uint8_t> want(need[s], 0);
            if (in.stream_host[s]) std::memcpy(want.data(), in.stream_host[s], in.stream_size[s]);
            EXPECT_EQ(std::vector<uint8_t>(b.host, b.host + b.range), want);
        }
        EXPECT_EQ(out.streams[4].offset, out.streams[0].offset);
        EXPECT_NE(out.streams[1].offset, out.streams[2].offset);
        EXPECT_EQ(out.streams[3].host, nullptr);
    }
}

// The shortcut and the full path agree on every class; the shortcut counts
// what it found.
TEST_F(DrawRanges, StreamsBindTheirCoveringCopyOrAFreshUpload) {
    uint8_t* a = g_guest + 0x8000;
    const ShadowRange& e = put(a, 256, 0x1000, 1);
    put(a + 256, 256, 0x2000, 2);
    struct Case {
        const char* what;
        const void* p;
        uint64_t size;
        bool covered;  // the entry's copy at p - a
        bool composed; // a fresh upload the entries are copied over
        uint64_t need;
    };
    const Case cases[] = {
        {"unmapped", nullptr, 512, false, false, 16},
        {"unwritten", g_guest + 0x20000, 100, false, false, 112},
        {"inside one copy", a + 32, 200, true, false, 208},
        {"over two copies", a + 200, 100, false, true, 112},
    };
    for (int mode : {0, 1, 2}) {
        set_native_vertex_range_mode_for_testing(mode);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << ": " << c.what);
            host.calls.clear();
            const NativeVertexRangeCounters before = native_vertex_range_counters();
            const RangeBinding b = draw(c.p, c.size).streams[0];
            EXPECT_EQ(b.range, c.need);
            ASSERT_NE(b.host, nullptr);
            if (c.covered) {
                expect_binding(b, copy_at(e, static_cast<const uint8_t*>(c.p) - a), c.what);
            } else {
                EXPECT_TRUE(b.host >= host.memory.data() + HostRanges::kRingBytes / 2);
                // Guest bytes (zeros for an unmapped stream) until the GPU
                // copies the entries' over them.
                const std::vector<uint8_t> zeros(16, 0);
                EXPECT_EQ(std::memcmp(b.host, c.p ? c.p : zeros.data(), c.p ? c.size : 16), 0);
            }
            EXPECT_EQ(host.sequence(), c.composed
                                           ? (std::vector<std::string>{"copy", "copy", "barrier"})
                                           : std::vector<std::string>{});
            const NativeVertexRangeCounters& n = native_vertex_range_counters();
            EXPECT_EQ(n.requests - before.requests, mode ? 1u : 0u);
            EXPECT_EQ(n.unwritten - before.unwritten, mode && !c.covered && !c.composed ? 1u : 0u);
            EXPECT_EQ(n.contained - before.contained, mode && c.covered ? 1u : 0u);
            EXPECT_EQ(n.compatibility - before.compatibility, mode && c.composed ? 1u : 0u);
            EXPECT_EQ(n.compared - before.compared, mode == 2 ? 1u : 0u);
        }
    }
}

// The recognised vertex shader's bindings of a copy wait for its job; the
// rest leave it running until the submit joins it.
TEST_F(DrawRanges, OnlyTheRecognisedVertexShaderJoinsTheJob) {
    uint8_t* a = g_guest + 0x9000;
    for (int mode : {0, 1}) {
        set_native_vertex_range_mode_for_testing(mode);
        for (const char* key : {"52421ce0a854d776", "0123456789abcdef"}) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << " key " << key);
            reset_compute_ranges();
            ShadowRange& e = put(a, 256, 0x1000, 1);
            // A job no worker has: the join that sleeps on it finishes it.
            e.job = std::make_shared<AsyncSkinJob>();
            e.job->succeeded = 1;
            set_async_skin_join_seam(
                [](AsyncSkinJob& job) { job.done.store(1, std::memory_order_release); });
            const AsyncSkinStatistics before = async_skin_statistics();
            draw(a, 256, key);
            set_async_skin_join_seam(nullptr);
            const bool joins = std::strcmp(key, "52421ce0a854d776") == 0;
            EXPECT_EQ(e.job->retired, joins ? 1 : 0);
            EXPECT_EQ(e.job->done.load(), joins ? 1u : 0u);
            const uint32_t read = static_cast<uint32_t>(AsyncSkinJoinReason::read);
            EXPECT_EQ(async_skin_statistics().join_waits[read] - before.join_waits[read],
                      joins ? 1u : 0u);
            EXPECT_EQ(async_skin_statistics().joined - before.joined, joins ? 1u : 0u);
            EXPECT_TRUE(e.gpu_reader);
            // Not pending: the reset must not wait for it.
            e.job->done.store(1);
            e.job->retired = 1;
        }
    }
}

TEST(DrawRangesChild, DISABLED_ShortcutMissesAnUnmarkedEntry) {
    nx::test::HostRanges host;
    host.install();
    set_native_vertex_range_mode_for_testing(2);
    ShadowRange r;
    r.size = r.capacity = 256;
    r.copy = {HostRanges::ring_buffer(), 0x1000, host.memory.data() + 0x1000};
    // Inserted without its pages marked: the page filter says nothing is
    // there, the walk finds the entry.
    shadow_ranges().insert(reinterpret_cast<uintptr_t>(g_guest), r);
    RangeBinding out;
    resolve_vertex_stream(out, command_buffer(), g_guest, 256, 256, nullptr, false);
    std::printf("still running\n");
}

TEST(DrawRangesChild, DISABLED_ModeAsTheSwitchSays) {
    const char* want = std::getenv("DRAW_RANGES_EXPECTED_MODE");
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(native_vertex_range_mode(), std::atoi(want));
}

TEST(DrawRangesSwitch, ExactlyOneOrTwoSelectsTheShortcut) {
    struct Case {
        const wchar_t* value;
        const wchar_t* mode;
    };
    for (const Case c : {Case{L"1", L"1"}, Case{L"2", L"2"}, Case{L"1 ", L"0"}, Case{L"", L"0"},
                         Case{L"3", L"0"}}) {
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture;
        options.environment = {{L"VORELIN_NATIVE_VERTEX_RANGE", c.value},
                               {L"DRAW_RANGES_EXPECTED_MODE", c.mode}};
        const nx::test::ChildResult r =
            nx::test::run_this_test(L"DrawRangesChild.DISABLED_ModeAsTheSwitchSays", options);
        EXPECT_EQ(r.exit_code, 0u)
            << "[" << std::string(c.value, c.value + wcslen(c.value)) << "] " << r.output;
    }
}

TEST(DrawRangesSwitch, ADifferenceFromTheFullLookupEndsTheProcessWithStatus4) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    options.environment = {{L"NX_WRITTEN_PAGE_PREFILTER", L"1"}};
    const nx::test::ChildResult r =
        nx::test::run_this_test(L"DrawRangesChild.DISABLED_ShortcutMissesAnUnmarkedEntry", options);
    EXPECT_EQ(r.exit_code, 4u) << r.output;
    EXPECT_NE(r.output.find("Native vertex range selection differs from original lookup\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("still running"), std::string::npos);
}

// The mirror runs (VORELIN_SKIN_DEVICE_MIRROR "1" and "2").
class DrawRangesMirror : public DrawRanges {};
class DrawRangesMirrorTwo : public DrawRanges {};

TEST_F(DrawRangesMirror, ABatchPlacesHostReadyCopiesInOneArena) {
    ASSERT_EQ(skin_device_mirror_mode(), 1);
    uint8_t* a = g_guest + 0x10000;
    ShadowRange* e[3] = {&put(a, 100, 0x1000, 1), &put(a + 0x1000, 1000, 0x2000, 2),
                         &put(a + 0x2000, 20, 0x3000, 3)};
    // Not inside a pass: the batch waits for the next draw outside one.
    host.pass_open = true;
    draw(a + 0x1000, 1000);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(range_flags().mirror_batch_pending);
    host.pass_open = false;

    const RangeBinding b = draw(a + 0x1000 + 16, 984).streams[0];
    EXPECT_FALSE(range_flags().mirror_batch_pending);
    ASSERT_EQ(g_arena.sizes, std::vector<uint64_t>{1312});
    const uint64_t at[3] = {0, 256, 1280}, bytes[3] = {112, 1008, 32};
    ASSERT_EQ(host.sequence(), (std::vector<std::string>{"copy", "copy", "copy", "barrier"}));
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(e[k]->mirror.buffer, arena_buffer());
        EXPECT_EQ(e[k]->mirror.offset, kArenaOffset + at[k]);
        EXPECT_EQ(e[k]->mirror.bytes, bytes[k]);
        EXPECT_EQ(e[k]->mirror.source, e[k]->copy.host);
        EXPECT_TRUE(e[k]->gpu_reader);
        const RecordedCall& c = host.calls[k];
        EXPECT_EQ(c.call_regions, 3u); // one call
        EXPECT_EQ(c.source, HostRanges::ring_buffer());
        EXPECT_EQ(c.target, arena_buffer());
        EXPECT_EQ(c.region.srcOffset, e[k]->copy.offset);
        EXPECT_EQ(c.region.dstOffset, kArenaOffset + at[k]);
        EXPECT_EQ(c.region.size, bytes[k]);
    }
    const RecordedCall& barrier = host.calls[3];
    EXPECT_EQ(barrier.source_stage, VkPipelineStageFlags{VK_PIPELINE_STAGE_TRANSFER_BIT});
    EXPECT_EQ(barrier.target_stage, VkPipelineStageFlags{VK_PIPELINE_STAGE_VERTEX_INPUT_BIT});
    EXPECT_EQ(barrier.memory_barriers, 0u);
    EXPECT_EQ(barrier.buffer_barriers, 1u);
    EXPECT_EQ(barrier.image_barriers, 0u);
    const VkBufferMemoryBarrier& bb = barrier.buffer_barrier;
    EXPECT_EQ(bb.sType, VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER);
    EXPECT_EQ(bb.srcAccessMask, VkAccessFlags{VK_ACCESS_TRANSFER_WRITE_BIT});
    EXPECT_EQ(bb.dstAccessMask, VkAccessFlags{VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT});
    EXPECT_EQ(bb.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    EXPECT_EQ(bb.dstQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    EXPECT_EQ(bb.buffer, arena_buffer());
    EXPECT_EQ(bb.offset, kArenaOffset);
    EXPECT_EQ(bb.size, 1312u);
    EXPECT_TRUE(range_flags().written_copy_bound);

    // The draw reads the mirror, the copy's host bytes still beside it.
    EXPECT_EQ(b.buffer, arena_buffer());
    EXPECT_EQ(b.offset, kArenaOffset + 256 + 16);
    EXPECT_EQ(b.host, e[1]->copy.host + 16);
    const DeviceMirrorCounters& m = device_mirror_counters();
    EXPECT_EQ(m.batches, 1u);
    EXPECT_EQ(m.regions, 3u);
    EXPECT_EQ(m.bytes, 1152u);
    EXPECT_EQ(m.bindings, 1u);
    EXPECT_EQ(m.host_controls, 0u);

    // A binding the mirror cannot serve (past the entry) reads the copies.
    host.calls.clear();
    const RangeBinding past = draw(a, 0x1000 + 1000).streams[0];
    EXPECT_NE(past.buffer, arena_buffer());
    EXPECT_EQ(m.bindings, 1u);
}

TEST_F(DrawRangesMirror, SeventeenRegionsTakeTwoCopyCalls) {
    ASSERT_EQ(skin_device_mirror_mode(), 1);
    for (int k = 0; k < 17; ++k) put(g_guest + 0x10000 + 0x100 * k, 64, 0x1000 + 0x100 * k, 1);
    draw(g_guest + 0x20000, 64);
    ASSERT_EQ(host.calls.size(), 18u);
    for (int k = 0; k < 17; ++k) EXPECT_EQ(host.calls[k].call_regions, k < 16 ? 16u : 1u) << k;
    EXPECT_EQ(host.calls[17].what, "barrier");
    EXPECT_EQ(g_arena.sizes, std::vector<uint64_t>{16 * 256 + 64});
}

TEST_F(DrawRangesMirror, AFailedArenaLeavesTheDrawOnTheCopies) {
    ASSERT_EQ(skin_device_mirror_mode(), 1);
    g_arena.fail = true;
    uint8_t* a = g_guest + 0x10000;
    ShadowRange& e = put(a, 1000, 0x2000, 2);
    const RangeBinding b = draw(a, 1000).streams[0];
    EXPECT_EQ(device_mirror_counters().allocation_failures, 1u);
    EXPECT_EQ(device_mirror_counters().batches, 0u);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(e.mirror.buffer, VK_NULL_HANDLE);
    EXPECT_TRUE(e.mirror_requested);
    expect_binding(b, copy_at(e, 0), "the copy");
}

TEST_F(DrawRangesMirrorTwo, DrawsBindTheCopiesAndCountHostControls) {
    ASSERT_EQ(skin_device_mirror_mode(), 2);
    uint8_t* a = g_guest + 0x10000;
    ShadowRange& e = put(a, 1000, 0x2000, 2);
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        set_native_vertex_range_mode_for_testing(mode);
        const uint64_t before = device_mirror_counters().host_controls;
        const RangeBinding b = draw(a + 16, 512).streams[0];
        EXPECT_EQ(e.mirror.buffer, arena_buffer()); // built all the same
        expect_binding(b, copy_at(e, 16), "the copy");
        EXPECT_EQ(device_mirror_counters().host_controls, before + 1);
    }
    EXPECT_EQ(device_mirror_counters().bindings, 0u);
    EXPECT_EQ(device_mirror_counters().batches, 1u);
}

// Draw after draw over four CPU-written streams, a mirror batch and widened
// indices each round: the steady state takes nothing from the heap.
TEST_F(DrawRanges, WarmDrawsAllocateNothing) {
    uint8_t* a = g_guest + 0x40000;
    ShadowRange* e[4];
    for (int s = 0; s < 4; ++s) e[s] = &put(a + 0x1000 * s, 960, 0x1000 + 0x400 * s, 1);
    DrawVertexSources in;
    in.used_streams = 0xF;
    for (int s = 0; s < 4; ++s) {
        in.stream_host[s] = a + 0x1000 * s;
        in.stream_size[s] = 960;
    }
    in.index_host = a;
    in.index_count = 96;
    in.vertex_key = "52421ce0a854d776";
    g_arena.sizes.reserve(64);
    uint64_t before = 0;
    for (int round = 0; round < 40; ++round) {
        if (round == 20) before = nx::test::heap_allocations();
        // Each submission's producers ask for the mirror again.
        for (ShadowRange* r : e) {
            r->mirror = {};
            r->mirror_requested = skin_device_mirror_mode() != 0;
        }
        range_flags().mirror_batch_pending = skin_device_mirror_mode() != 0;
        set_native_vertex_range_mode_for_testing(round % 3);
        host.calls.clear();
        host.calls.reserve(64);
        DrawVertexBindings out;
        ASSERT_TRUE(prepare_draw_vertex_ranges(command_buffer(), nullptr, true, in, out));
    }
    EXPECT_EQ(nx::test::heap_allocations(), before);
}

} // namespace
} // namespace nx::nvn::replay
