// The NV12 packing and the source callback, with plane strides wider than
// the rows so a mix-up of width and stride shows.
#include "tweenbridge/nv12.h"
#include "tweenbridge/source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using tweenbridge::nv12_size;

// Checks the split of an NV12 picture into three planes, the join back, and the callback that
// fills planes for frame 0 or 1 from a source record. Pictures come from a numbered pattern and go
// into buffers prefilled with 0xEE, so a misplaced sample or a write into padding shows up as a
// wrong byte. The split is first compared with the NV12 layout directly. The callback tests then
// use split and join as a round trip, filling planes from a record, joining them and comparing
// with the original picture.
std::vector<uint8_t> numbered_nv12(uint32_t width, uint32_t height, uint8_t seed) {
    std::vector<uint8_t> picture(nv12_size(width, height));
    // The i / 251 term keeps the pattern from repeating every 256 bytes: with seed 3, byte 0 is 3
    // and byte 256 is 4, where i * 7 alone would give 3 for both.
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
    return picture;
}

// Planes with padding; the padding bytes stay at 0xEE unless written.
struct Planes {
    // All three strides differ, so swapped planes show too: a 10 x 6 picture gets strides 34, 13
    // and 45 and buffers of 204, 39 and 135 bytes.
    Planes(uint32_t width, uint32_t height)
        : strides{width + 24, width / 2 + 8, width / 2 + 40}, luma(strides[0] * height, 0xEE),
          u(strides[1] * (height / 2), 0xEE), v(strides[2] * (height / 2), 0xEE) {}
    // Must stay declared before the vectors, because members are initialised in declaration order
    // and the buffer sizes read the strides.
    int64_t strides[3];
    std::vector<uint8_t> luma, u, v;
    // These point into this object's own vectors, so a copy of the struct would still write to the
    // original's buffers.
    uint8_t* pointers[3] = {luma.data(), u.data(), v.data()};
};

TEST(Nv12, SplitPutsLumaRowsAndUVPairsAtTheirStrides) {
    const uint32_t width = 10, height = 6;
    const std::vector<uint8_t> picture = numbered_nv12(width, height, 3);
    Planes planes(width, height);
    tweenbridge::planes_from_nv12(picture.data(), width, height, planes.pointers, planes.strides);
    // Runs over the full stride, not just the width, so the padding of each luma row is checked as
    // well.
    for (uint32_t r = 0; r < height; ++r)
        for (int64_t x = 0; x < planes.strides[0]; ++x)
            EXPECT_EQ(planes.luma[r * planes.strides[0] + x],
                      x < width ? picture[r * width + x] : 0xEE)
                << r << "," << x;
    // Chroma follows the luma as interleaved U, V pairs in rows of width bytes. Here it starts at
    // 60, so row 1, pair 2 has U at 60 + 10 + 4 = 74 and V at 75.
    const size_t chroma = size_t{width} * height;
    for (uint32_t j = 0; j < height / 2; ++j)
        for (uint32_t k = 0; k < width / 2; ++k) {
            EXPECT_EQ(planes.u[j * planes.strides[1] + k], picture[chroma + j * width + 2 * k]);
            EXPECT_EQ(planes.v[j * planes.strides[2] + k], picture[chroma + j * width + 2 * k + 1]);
        }
    EXPECT_EQ(planes.u[width / 2], 0xEE);
    EXPECT_EQ(planes.v[width / 2], 0xEE);
}

// The split streams its stores where a row starts on 16 bytes and falls back
// to plain stores elsewhere: every width, plane offset and stride below must
// give the bytes of the one-byte-at-a-time split and leave the padding alone.
TEST(Nv12, SplitMatchesTheByteLoopAtEveryAlignment) {
    struct Case {
        uint32_t width, height;
        size_t offset; // of every plane from a 64-byte boundary
        int64_t pad;   // stride beyond the row
    };
    // Offset and stride together decide how each row is aligned. With width 130, offset 8 and pad
    // 6 the luma stride is 136, so rows start at 8, 0, 8, 0 modulo 16 and one plane needs both
    // kinds of store.
    const Case cases[] = {{64, 4, 0, 0},    {1920, 6, 0, 0}, {1920, 6, 1, 0}, {1920, 6, 15, 3},
                          {66, 8, 0, 2},    {130, 4, 8, 6},  {34, 2, 7, 1},   {2, 2, 0, 0},
                          {4096, 2, 3, 64}, {96, 4, 0, 16},  {200, 6, 31, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.width << "x" << c.height << " offset " << c.offset << " pad " << c.pad);
        const std::vector<uint8_t> picture = numbered_nv12(c.width, c.height, 17);
        const int64_t strides[3] = {c.width + c.pad, c.width / 2 + c.pad, c.width / 2 + c.pad};
        const size_t sizes[3] = {size_t(strides[0]) * c.height, size_t(strides[1]) * (c.height / 2),
                                 size_t(strides[2]) * (c.height / 2)};
        std::vector<uint8_t> storage[3], expected[3];
        uint8_t* planes[3];
        for (int p = 0; p < 3; ++p) {
            // Aligning takes up to 63 bytes and the offset up to 31, so at least 34 of the 128
            // extra bytes remain as a guard behind the plane.
            storage[p].assign(sizes[p] + 64 + 64, 0xEE);
            const auto base = reinterpret_cast<uintptr_t>(storage[p].data());
            // The outer % 64 matters when the base is already aligned: it gives 0 instead of
            // skipping 64 bytes. A base 16 past a boundary moves on by 48.
            planes[p] = storage[p].data() + ((64 - base % 64) % 64) + c.offset;
            expected[p].assign(sizes[p], 0xEE);
        }
        // The reference split leaves its padding at 0xEE, so comparing whole planes below also
        // catches writes between rows.
        for (uint32_t r = 0; r < c.height; ++r)
            for (uint32_t x = 0; x < c.width; ++x)
                expected[0][r * strides[0] + x] = picture[size_t(r) * c.width + x];
        const size_t chroma = size_t{c.width} * c.height;
        for (uint32_t j = 0; j < c.height / 2; ++j)
            for (uint32_t k = 0; k < c.width / 2; ++k) {
                expected[1][j * strides[1] + k] = picture[chroma + size_t(j) * c.width + 2 * k];
                expected[2][j * strides[2] + k] = picture[chroma + size_t(j) * c.width + 2 * k + 1];
            }
        tweenbridge::planes_from_nv12(picture.data(), c.width, c.height, planes, strides);
        for (int p = 0; p < 3; ++p) {
            EXPECT_TRUE(std::equal(expected[p].begin(), expected[p].end(), planes[p]))
                << "plane " << p;
            EXPECT_TRUE(
                std::all_of(storage[p].data(), planes[p], [](uint8_t b) { return b == 0xEE; }))
                << "written before plane " << p;
            EXPECT_TRUE(std::all_of(planes[p] + sizes[p], storage[p].data() + storage[p].size(),
                                    [](uint8_t b) { return b == 0xEE; }))
                << "written past plane " << p;
        }
    }
}

TEST(Nv12, JoinRestoresThePictureAndWritesNothingPastIt) {
    const uint32_t width = 66, height = 64;
    const std::vector<uint8_t> picture = numbered_nv12(width, height, 91);
    Planes planes(width, height);
    tweenbridge::planes_from_nv12(picture.data(), width, height, planes.pointers, planes.strides);
    // The 64 extra bytes hold a different filler, 0x5A, to reveal a join that writes beyond the
    // picture.
    std::vector<uint8_t> out(picture.size() + 64, 0x5A);
    const uint8_t* const read[3] = {planes.luma.data(), planes.u.data(), planes.v.data()};
    tweenbridge::nv12_from_planes(read, planes.strides, width, height, out.data());
    EXPECT_TRUE(std::equal(picture.begin(), picture.end(), out.begin()));
    for (size_t i = picture.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0x5A) << i;
}

TEST(SourceCallback, FramesZeroAndOneArePicturesAAndB) {
    const uint32_t width = 64, height = 64;
    // Allocated with new because free_source takes the record over at the end; the records on the
    // stack in the other tests are never passed to it.
    auto* source = new tweenbridge::TweenbridgeSource{
        width, height, numbered_nv12(width, height, 1), numbered_nv12(width, height, 2)};
    for (int32_t n : {0, 1}) {
        Planes planes(width, height);
        ASSERT_EQ(tweenbridge::fill_source_frame(source, n, planes.pointers, planes.strides), 0);
        std::vector<uint8_t> back(nv12_size(width, height));
        const uint8_t* const read[3] = {planes.luma.data(), planes.u.data(), planes.v.data()};
        tweenbridge::nv12_from_planes(read, planes.strides, width, height, back.data());
        // The two seeds make the pictures differ in every byte, so a callback that mixes up the
        // frames fails here.
        EXPECT_EQ(back, n == 0 ? source->picture_a : source->picture_b);
    }
    tweenbridge::free_source(source);
}

// A begin lends the caller's pictures, then keeps the frames made from them;
// a frame made again later (after tweenmill's cache let it go) comes from the
// kept frame. Every way gives the same planes, and a record holding no
// picture fails instead of reading nothing.
TEST(SourceCallback, LentPicturesAndKeptFramesGiveThePictures) {
    const uint32_t width = 64, height = 64;
    const std::vector<uint8_t> pictures[2] = {numbered_nv12(width, height, 1),
                                              numbered_nv12(width, height, 2)};
    // The kept record points into these planes, so they must outlive every fill made from it.
    Planes made[2] = {Planes(width, height), Planes(width, height)};
    // Both owned pictures are left empty, so the data can only come from the borrowed pointers.
    tweenbridge::TweenbridgeSource lent{width, height, {}, {}};
    lent.borrowed[0] = pictures[0].data();
    lent.borrowed[1] = pictures[1].data();
    tweenbridge::TweenbridgeSource kept{width, height, {}, {}};
    for (int32_t n : {0, 1}) {
        ASSERT_EQ(tweenbridge::fill_source_frame(&lent, n, made[n].pointers, made[n].strides), 0);
        kept.kept[n].frame = reinterpret_cast<const TmxFrame*>(&made[n]); // only tested for null
        for (int p = 0; p < 3; ++p) {
            kept.kept[n].planes[p] = made[n].pointers[p];
            kept.kept[n].strides[p] = made[n].strides[p];
        }
    }
    for (int32_t n : {0, 1}) {
        // The lent record is filled a second time here, which shows that filling does not use up
        // the borrowed pictures.
        for (tweenbridge::TweenbridgeSource* record : {&lent, &kept}) {
            Planes planes(width, height);
            ASSERT_EQ(tweenbridge::fill_source_frame(record, n, planes.pointers, planes.strides),
                      0);
            std::vector<uint8_t> back(nv12_size(width, height));
            const uint8_t* const read[3] = {planes.luma.data(), planes.u.data(), planes.v.data()};
            tweenbridge::nv12_from_planes(read, planes.strides, width, height, back.data());
            EXPECT_EQ(back, pictures[n]) << n;
        }
    }
    tweenbridge::TweenbridgeSource empty{width, height, {}, {}};
    Planes planes(width, height);
    EXPECT_EQ(tweenbridge::fill_source_frame(&empty, 0, planes.pointers, planes.strides), 1);
    EXPECT_EQ(planes.luma, std::vector<uint8_t>(planes.luma.size(), 0xEE));
}

TEST(SourceCallback, OtherFrameNumbersFailAndWriteNothing) {
    const uint32_t width = 64, height = 64;
    tweenbridge::TweenbridgeSource source{width, height, numbered_nv12(width, height, 1),
                                          numbered_nv12(width, height, 2)};
    // 2 is the first number past the pair; the negative and extreme values would index far outside
    // it if the range check were missing or one-sided.
    for (int32_t n : {2, -1, INT32_MIN, INT32_MAX}) {
        Planes planes(width, height);
        EXPECT_EQ(tweenbridge::fill_source_frame(&source, n, planes.pointers, planes.strides), 1)
            << n;
        EXPECT_EQ(planes.luma, std::vector<uint8_t>(planes.luma.size(), 0xEE)) << n;
    }
}

TEST(SourceCallback, ZeroHeightWritesNothingAndSucceeds) {
    // With no rows to copy, the fill succeeds although the record holds no picture, unlike the
    // empty record of height 64 above, which returns 1.
    tweenbridge::TweenbridgeSource source{64, 0, {}, {}};
    // Given two rows so that there are 88 x 2 = 176 luma bytes to compare; planes of height 0
    // would be empty and prove nothing.
    Planes planes(64, 2);
    EXPECT_EQ(tweenbridge::fill_source_frame(&source, 1, planes.pointers, planes.strides), 0);
    EXPECT_EQ(planes.luma, std::vector<uint8_t>(planes.luma.size(), 0xEE));
}

} // namespace
