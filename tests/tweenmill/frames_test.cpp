/*
 * Tests frames, format records and pooled plane buffers directly. The geometry cases build frames
 * from preset formats, and the copy-on-write test follows one plane from shared to separate
 * storage. The pool tests measure changes against a snapshot taken first, because pool contents
 * and live counts carry over from earlier tests in the same process. A replaced global operator
 * new lets a test make one chosen allocation fail and then compare those counts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "tests/tweenmill/test_support.h"
#include "tweenmill/formats.h"
#include "tweenmill/frame.h"
#include "tweenmill/frame_cache.h"
#include "tweenmill/live_counts.h"

namespace {

// The next allocation of this many bytes on this thread fails (0: none), to
// show what an allocation failure leaves behind.
thread_local size_t fail_next_new_of = 0;
// The allocation function below reads this variable on whichever thread allocates, even one that
// is shutting down, so it must not have a destructor that could already have run.
static_assert(std::is_trivially_destructible_v<decltype(fail_next_new_of)>);

} // namespace

// This executable's allocation function: malloc, as the standard library's
// own (whose delete frees with free), with the failure above.
void* operator new(std::size_t size) {
    // One shot and exact size: the request is cleared before the throw, so allocations made while
    // the failure is handled go through normally.
    if (fail_next_new_of != 0 && size == fail_next_new_of) {
        fail_next_new_of = 0;
        throw std::bad_alloc();
    }
    // malloc may return null for zero bytes, which would look like exhaustion here, so an empty
    // request asks for one byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

namespace tweenmill {
namespace {

// Strides and sizes are in bytes, one entry per plane. Entries past the plane count are left zero
// and are not compared.
struct GeometryCase {
    int32_t format_id;
    int32_t width;
    int32_t height;
    int32_t planes;
    uint64_t strides[3];
    uint64_t sizes[3];
};

class FrameGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(FrameGeometry, PlanesGetTheFormatsStridesAndSizes) {
    const GeometryCase& c = GetParam();
    Ref<Frame> frame = new_frame(preset_format(c.format_id), c.width, c.height);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->plane_count, c.planes);
    for (int p = 0; p < c.planes; ++p) {
        EXPECT_EQ(frame_stride(*frame, p), int64_t(c.strides[p])) << "plane " << p;
        EXPECT_EQ(frame->planes[p].buffer->size, c.sizes[p]) << "plane " << p;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(frame_read_ptr(*frame, p)) % 64, 0u);
    }
}

// Strides round the row's bytes up to a multiple of 64, and a size is stride times rows, but at
// least 64. For 3000022 at 100x2, luma needs 200 bytes a row, so stride 256 and size 512; chroma
// is 50 samples or 100 bytes, so stride 128 and, with one row, size 128. Width 1918 gives the same
// 1920 as the full width.
INSTANTIATE_TEST_SUITE_P(
    Presets, FrameGeometry,
    ::testing::Values(
        GeometryCase{3000010, 1920, 1080, 3, {1920, 960, 960}, {2073600, 518400, 518400}},
        GeometryCase{3000010, 1918, 1080, 3, {1920, 960, 960}, {2073600, 518400, 518400}},
        GeometryCase{3000022, 100, 2, 3, {256, 128, 128}, {512, 128, 128}},
        // 16-bit 4:4:4 and 4:2:2 keep full-height chroma.
        GeometryCase{3000024, 64, 4, 3, {128, 128, 128}, {512, 512, 512}},
        GeometryCase{3000011, 130, 3, 3, {192, 128, 128}, {576, 384, 384}},
        // Gray has one plane; a tiny plane still gets a 64-byte buffer.
        GeometryCase{1000010, 1, 1, 1, {64}, {64}}, GeometryCase{1000013, 10, 0, 1, {64}, {64}}));

TEST(FormatPresets, KnownIdsFillTheirRecordUnknownIdsGiveNothing) {
    std::optional<Format> yuv = format_preset(3000019);
    ASSERT_TRUE(yuv);
    EXPECT_EQ(yuv->color_family, kColorYuv);
    EXPECT_EQ(yuv->sample_type, kSampleInteger);
    EXPECT_EQ(yuv->bits_per_sample, 10);
    EXPECT_EQ(yuv->bytes_per_sample, 2);
    EXPECT_EQ(yuv->sub_sampling_w, 1);
    EXPECT_EQ(yuv->sub_sampling_h, 1);
    EXPECT_EQ(yuv->num_planes, 3);
    for (char c : yuv->name) EXPECT_EQ(c, 0);

    std::optional<Format> half = format_preset(1000012);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->sample_type, kSampleFloat);
    EXPECT_EQ(half->num_planes, 1);

    std::optional<Format> rgb = format_preset(2000010);
    ASSERT_TRUE(rgb);
    EXPECT_EQ(rgb->color_family, kColorRgb);
    EXPECT_EQ(rgb->num_planes, 3);

    // Several of these sit right beside an id used in this file, such as 3000009 and 3000025
    // around 3000010 to 3000024, so a range check that is off by one shows up.
    for (int32_t id : {0, 1000014, 3000009, 3000025, 2000011, -1}) {
        EXPECT_FALSE(format_preset(id)) << id;
        EXPECT_EQ(preset_format(id), nullptr) << id;
    }
}

TEST(FormatPresets, TheSameIdGivesTheSamePointer) {
    const Format* first = preset_format(3000010);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(preset_format(3000010), first);
    EXPECT_NE(preset_format(3000012), first);
    // An equal record made elsewhere shares the registry's pointer; the name
    // is not part of the comparison.
    Format copy = *first;
    std::strcpy(copy.name, "other");
    EXPECT_EQ(intern_format(copy), first);
    // The subsampling does take part in the comparison: this record had 1 here, so changing it
    // must lead to another pointer.
    copy.sub_sampling_h = 0;
    EXPECT_NE(intern_format(copy), first);
}

TEST(Frames, CopyOnWriteLeavesTheSourceFrameUnchanged) {
    Ref<Frame> original = new_frame(preset_format(3000010), 64, 8);
    uint8_t* plane0 = frame_write_ptr(*original, 0);
    ASSERT_EQ(plane0, frame_read_ptr(*original, 0)); // sole owner: written in place
    std::memset(plane0, 0x11, original->planes[0].buffer->size);
    original->props.append_int("mark", 7);

    Ref<Frame> copy = copy_frame(*original);
    EXPECT_EQ(frame_read_ptr(*copy, 0), frame_read_ptr(*original, 0)); // no pixels copied
    EXPECT_EQ(frame_stride(*copy, 1), frame_stride(*original, 1));
    EXPECT_EQ(copy->props.get_int("mark", 0, nullptr), 7);

    // Asking to write a shared plane gives this frame its own buffer first, already filled with
    // the old pixels, so a caller may change only part of it.
    uint8_t* written = frame_write_ptr(*copy, 0);
    ASSERT_NE(written, frame_read_ptr(*original, 0));
    const uint64_t size = copy->planes[0].buffer->size;
    EXPECT_EQ(std::memcmp(written, frame_read_ptr(*original, 0), size), 0);
    std::memset(written, 0x22, size);
    copy->props.set_int("mark", 8, 0);

    // ASSERT stops at the first changed byte; EXPECT could report every one of the buffer's bytes.
    for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(frame_read_ptr(*original, 0)[i], 0x11);
    EXPECT_EQ(original->props.get_int("mark", 0, nullptr), 7);
    // Planes not written stay shared.
    EXPECT_EQ(frame_read_ptr(*copy, 2), frame_read_ptr(*original, 2));
}

TEST(Frames, PlaneAccessOutsideThePlaneCountGivesNullAndZero) {
    Ref<Frame> frame = new_frame(preset_format(3000010), 16, 16);
    // Three planes are numbered 0 to 2, so 3 is the first index past the end.
    for (int32_t bad : {-1, 3, 100}) {
        EXPECT_EQ(frame_read_ptr(*frame, bad), nullptr);
        EXPECT_EQ(frame_write_ptr(*frame, bad), nullptr);
        EXPECT_EQ(frame_stride(*frame, bad), 0);
        EXPECT_EQ(frame_stride32(*frame, bad), 0);
    }
    EXPECT_EQ(frame_stride32(*frame, 0), 64);

    Ref<Frame> gray = new_frame(preset_format(1000010), 16, 16);
    EXPECT_EQ(frame_read_ptr(*gray, 1), nullptr);
    // A null format still yields a frame, one without planes, so callers cannot take a non-null
    // frame as proof of pixels.
    Ref<Frame> none = new_frame(nullptr, 16, 16);
    EXPECT_EQ(none->plane_count, 0);
}

TEST(Frames, NewFrameCopiesTheGivenPropertiesAndOutputFramesCarryTheDuration) {
    PropMap props;
    props.append_data("name", "clip");
    Ref<Frame> frame = new_frame(preset_format(3000012), 8, 8, &props);
    EXPECT_STREQ(frame->props.get_data("name", 0, nullptr), "clip");

    // The rate is 30000/1001 frames a second, so one frame lasts 1001/30000 seconds: numerator and
    // denominator swap places in the properties.
    VideoInfo info{preset_format(3000010), 30000, 1001, 32, 8, 10, 0};
    OutputPlanes planes;
    Ref<Frame> out = new_output_frame(info, planes);
    ASSERT_EQ(out->props.entries().size(), 2u);
    EXPECT_EQ(out->props.entries()[0].key, "_DurationNum");
    EXPECT_EQ(out->props.get_int("_DurationNum", 0, nullptr), 1001);
    EXPECT_EQ(out->props.entries()[1].key, "_DurationDen");
    EXPECT_EQ(out->props.get_int("_DurationDen", 0, nullptr), 30000);
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(planes.data[p], frame_read_ptr(*out, p));
        EXPECT_EQ(planes.stride[p], frame_stride(*out, p));
    }

    // The same OutputPlanes is passed again on purpose. It still holds three planes from the call
    // above, so the entries that gray lacks must be reset to null and zero.
    VideoInfo gray{preset_format(1000010), 30, 1, 32, 8, 10, 0};
    Ref<Frame> one = new_output_frame(gray, planes);
    EXPECT_NE(planes.data[0], nullptr);
    EXPECT_EQ(planes.data[1], nullptr);
    EXPECT_EQ(planes.stride[2], 0);
}

TEST(PlaneBuffers, AreReusedByExactSizeWithinAQuarterOfTheCacheLimit) {
    // Sizes of this run's own, so buffers parked by earlier runs of the test
    // (or by other tests) cannot answer its requests.
    static uint64_t run = 0;
    // Each run uses size and size + 1, so a step of 3 keeps runs apart: 5000 and 5001, then 5003
    // and 5004.
    const uint64_t size = 5000 + 3 * run++;
    // Earlier frames may have parked buffers; leave room for 8192 bytes more.
    const PlanePoolState before = plane_pool_state();
    // A quarter of this limit is the bytes already parked plus 8192, which has room for one buffer
    // of about 5000 bytes but not for two.
    override_cache_limit(4 * (before.bytes + 8192));
    uint8_t* first;
    {
        Ref<PlaneBuffer> a = alloc_plane(size);
        first = a->data;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 64, 0u);
    }
    EXPECT_EQ(plane_pool_state().bytes, before.bytes + size);
    {
        Ref<PlaneBuffer> other = alloc_plane(size + 1); // not an exact match
        EXPECT_NE(other->data, first);
        // Declared last, so released first: this buffer takes the free room at the end of the
        // block, and the one of size + 1 then finds too little left.
        Ref<PlaneBuffer> again = alloc_plane(size);
        EXPECT_EQ(again->data, first);
        EXPECT_EQ(plane_pool_state().bytes, before.bytes);
    }
    // Both came back, but only one fits the bound.
    EXPECT_EQ(plane_pool_state().bytes, before.bytes + size);
    EXPECT_EQ(plane_pool_state().buffers, before.buffers + 1);
    {
        // Requests below 64 bytes are raised to 64, and the buffer reports the raised size.
        Ref<PlaneBuffer> small = alloc_plane(1);
        EXPECT_EQ(small->size, 64u);
    }
    override_cache_limit(0);
}

TEST(PlaneBuffers, AFailedRecordAllocationTakesNoMemory) {
    static uint64_t run = 0;
    const uint64_t pooled = 7000 + 3 * run;
    const uint64_t fresh = 9000 + 3 * run++;
    override_cache_limit(4 * (plane_pool_state().bytes + 16384));
    { Ref<PlaneBuffer> parked = alloc_plane(pooled); }
    // Taken after the buffer was parked, so the counts include it and a failed request must leave
    // it in the pool.
    const PlanePoolState before = plane_pool_state();
    const int64_t live = live_counts().plane_buffers;
    // From the pool, then from the heap.
    for (uint64_t size : {pooled, fresh}) {
        // Only an allocation of exactly the record's size fails, which leaves the pixel memory
        // obtainable and isolates the step under test.
        fail_next_new_of = sizeof(PlaneBuffer);
        EXPECT_THROW(alloc_plane(size), std::bad_alloc) << size;
        // Disarms the failure in case the call did not use it up; otherwise a later allocation of
        // that size would throw.
        fail_next_new_of = 0;
        const PlanePoolState after = plane_pool_state();
        EXPECT_EQ(after.buffers, before.buffers) << size;
        EXPECT_EQ(after.bytes, before.bytes) << size;
        EXPECT_EQ(after.heap_bytes, before.heap_bytes) << size;
        EXPECT_EQ(live_counts().plane_buffers, live) << size;
    }
    {
        // The parked buffer survived the failed attempt and can still be handed out: the pool
        // shrinks by one as the live count grows by one.
        Ref<PlaneBuffer> again = alloc_plane(pooled);
        EXPECT_EQ(plane_pool_state().buffers, before.buffers - 1);
        EXPECT_EQ(live_counts().plane_buffers, live + 1);
    }
    override_cache_limit(0);
}

} // namespace
} // namespace tweenmill
