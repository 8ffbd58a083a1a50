// The decoder over a steered transform: output-type choice, crop, stride and
// copy rules, the receive loop's answers, drain and flush, and what it asks
// of the transform.
#include "nx/movie/h264_decoder.h"
#include "nx/movie/h264_transform_seam.h"
#include "tests/nx/movie/fake_transform.h"

#include <gtest/gtest.h>

#include <mferror.h>
#include <objbase.h>

#include <string>
#include <thread>
#include <vector>

namespace nx::movie {
namespace {

using test::Answer;
using test::FakeTransform;
using test::FakeType;
using test::Output;
using test::pattern_byte;
using test::video_area;

// The codes are written as unsigned HRESULT literals with the top bit set, so they are cast to the
// signed int32_t in which the decoder reports them.
constexpr int32_t kInvalidType = static_cast<int32_t>(0xc00d36b4);
constexpr int32_t kTooSmall = static_cast<int32_t>(0xc00d36b1);

// The factory that h264_decoder_create_over calls in place of making the system's transform. It
// adds a reference because the decoder releases what it is handed, while the fake itself is a
// member of Decoding with a reference of its own. That is why the tests read a count of 1 once the
// decoder has let go.
IMFTransform* hand_over(void* context, int32_t* result) {
    auto* fake = static_cast<FakeTransform*>(context);
    fake->AddRef();
    *result = 0;
    return fake;
}

// Sets nothing but the size, so stride and apertures keep FakeType's defaults until a case adds
// them.
FakeType nv12(uint32_t w, uint32_t h) {
    FakeType t;
    t.width = w;
    t.height = h;
    return t;
}

// One fake transform and the decoder made over it. The destructor's body destroys the decoder
// before the member fake goes away, so the decoder can still release and message it. The decoder
// is given the fake's address, so a Decoding has to stay where it was built.
struct Decoding {
    FakeTransform fake;
    H264Decoder* d = nullptr;
    int32_t code = 0;

    explicit Decoding(FakeType type) { fake.types = {type}; }
    // Kept apart from the constructor so that a test can script the fake's answers, stream info
    // and failures before the decoder first talks to it.
    bool create(int32_t w = 0, int32_t h = 0, int32_t num = 0, int32_t den = 0) {
        d = h264_decoder_create_over(hand_over, &fake, w, h, num, den, &code);
        return d != nullptr;
    }
    // After a failed create d is still null, which the destroy call has to accept.
    ~Decoding() { h264_decoder_destroy(d); }
    // The fake decodes nothing, so the same six bytes serve every test; their length is what
    // input_lengths is checked against.
    int submit(int64_t time = 0) {
        static const uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88};
        return h264_submit(d, unit, sizeof unit, time);
    }
};

// Every byte of a packed picture is the pattern's byte of its row and column.
std::string packed_mismatch(const FrameInfo& f) {
    // NV12 has a full-height luma plane followed by interleaved chroma of the same width and half
    // the height: 32 picture rows make 48 rows in all.
    const uint32_t rows = f.height * 3 / 2;
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < f.width; ++c) {
            // Rows are found by the width alone, so any stride left in the output shows at once.
            // With width 64 and stride 80, unpacked data would have row 0's padding at byte 64,
            // where row 1 has to start.
            if (f.data[size_t{r} * f.width + c] != pattern_byte(r, c)) {
                return "row " + std::to_string(r) + " column " + std::to_string(c);
            }
        }
    }
    return {};
}

// The type gives the picture's full size; the last four fields are the crop expected within it.
struct CropCase {
    const char* name;
    int32_t created_w, created_h;
    FakeType type;
    uint32_t left, top, width, height;
};

// Takes and returns the type by value, so that the helpers nest and one case can carry both
// apertures.
FakeType with_minimum(FakeType t, MFVideoArea a) {
    t.minimum_aperture = a;
    return t;
}
FakeType with_geometric(FakeType t, MFVideoArea a) {
    t.geometric_aperture = a;
    return t;
}

TEST(H264DecoderFake, CropFollowsTheAperturesAndThePaddedCreatedSize) {
    MFVideoArea fractional = video_area(8, 4, 1904, 1080);
    // The fraction counts in 65536ths, so this offset is 8.5 columns; the expected crop starts at
    // 8, the fraction being dropped.
    fractional.OffsetX.fract = 0x8000;
    // The cases fix an order of precedence. A minimum aperture comes first, and one that does not
    // fit gives the whole picture: 10 + 1080 rows pass 1088, and neither the geometric aperture
    // nor the created size is then tried. The created size counts only when there is no aperture
    // and the picture is that size padded to multiples of 16, as 180 becomes 192; 1280x720 does
    // not pad to 1920x1088, so it is ignored.
    const CropCase cases[] = {
        {"minimum aperture", 0, 0, with_minimum(nv12(1920, 1088), video_area(0, 0, 1920, 1080)), 0,
         0, 1920, 1080},
        {"minimum wider than the picture", 1920, 1080,
         with_minimum(nv12(1920, 1088), video_area(0, 0, 1930, 1080)), 0, 0, 1920, 1088},
        {"minimum with an offset", 0, 0, with_minimum(nv12(1920, 1088), fractional), 8, 4, 1904,
         1080},
        {"minimum past the bottom", 0, 0,
         with_minimum(nv12(1920, 1088), video_area(0, 10, 1920, 1080)), 0, 0, 1920, 1088},
        {"minimum at a negative offset", 0, 0,
         with_minimum(nv12(1920, 1088), video_area(-2, 0, 1900, 1080)), 0, 0, 1920, 1088},
        {"minimum empty", 0, 0, with_minimum(nv12(1920, 1088), video_area(0, 0, 0, 1080)), 0, 0,
         1920, 1088},
        {"geometric alone", 0, 0, with_geometric(nv12(1280, 736), video_area(0, 0, 1280, 720)), 0,
         0, 1280, 720},
        {"minimum before geometric", 0, 0,
         with_geometric(with_minimum(nv12(1920, 1088), video_area(0, 0, 1920, 1080)),
                        video_area(0, 0, 1000, 500)),
         0, 0, 1920, 1080},
        {"unusable minimum hides geometric", 0, 0,
         with_geometric(with_minimum(nv12(1920, 1088), video_area(0, 0, 1930, 1080)),
                        video_area(0, 0, 1000, 500)),
         0, 0, 1920, 1088},
        {"none, created 1920x1080", 1920, 1080, nv12(1920, 1088), 0, 0, 1920, 1080},
        {"none, created 320x180", 320, 180, nv12(320, 192), 0, 0, 320, 180},
        {"none, created 0x0", 0, 0, nv12(1920, 1088), 0, 0, 1920, 1088},
        {"none, created at the padded size", 1920, 1088, nv12(1920, 1088), 0, 0, 1920, 1088},
        {"none, created another size", 1280, 720, nv12(1920, 1088), 0, 0, 1920, 1088},
        {"none, picture at the created size", 1920, 1080, nv12(1920, 1080), 0, 0, 1920, 1080},
        {"aperture given, created 1920x1080", 1920, 1080,
         with_minimum(nv12(1920, 1088), video_area(0, 0, 1920, 1088)), 0, 0, 1920, 1088},
    };
    for (const CropCase& c : cases) {
        SCOPED_TRACE(c.name);
        Decoding dec(c.type);
        // A default Output is one ordinary picture, enough for the single receive below.
        dec.fake.outputs = {Output{}};
        ASSERT_TRUE(dec.create(c.created_w, c.created_h)) << std::hex << dec.code;
        FrameInfo f{};
        ASSERT_EQ(h264_receive(dec.d, &f), 0) << std::hex << h264_last_error(dec.d);
        EXPECT_EQ(f.width, c.type.width);
        EXPECT_EQ(f.height, c.type.height);
        // The crop only describes the visible part. The bytes handed out cover the padded picture,
        // 3133440 of them for 1920x1088.
        EXPECT_EQ(f.byte_size, uint64_t{c.type.width} * c.type.height * 3 / 2);
        EXPECT_EQ(f.crop_left, c.left);
        EXPECT_EQ(f.crop_top, c.top);
        EXPECT_EQ(f.crop_width, c.width);
        EXPECT_EQ(f.crop_height, c.height);
    }
}

// The types are offered in this order; code is what creation must report, with 0 for success.
struct TypeCase {
    const char* name;
    std::vector<FakeType> types;
    int32_t code;
    uint32_t width; // of the type chosen, when it succeeds
};

FakeType with_stride(FakeType t, int32_t stride) {
    t.stride = stride;
    return t;
}

TEST(H264DecoderFake, OutputTypeIsTheFirstNv12OfAUsableSizeAndStride) {
    // A usable size in the wrong subtype, so that only the subtype can be the reason for passing
    // it over.
    FakeType i420 = nv12(640, 360);
    i420.subtype = MFVideoFormat_I420;
    // The sizes just past the limits, 4098 and 2306, are even, so they fail for being too large
    // and not for being odd. The codes tell two failures apart: an NV12 type that cannot be used
    // is an invalid type, while a list without NV12 runs out of types.
    const TypeCase cases[] = {
        {"largest", {nv12(4096, 2304)}, 0, 4096},
        {"smallest", {nv12(2, 2)}, 0, 2},
        {"too wide", {nv12(4098, 1080)}, kInvalidType, 0},
        {"too tall", {nv12(1920, 2306)}, kInvalidType, 0},
        {"odd", {nv12(1921, 1081)}, kInvalidType, 0},
        {"odd height", {nv12(1920, 1081)}, kInvalidType, 0},
        {"no size", {nv12(0, 0)}, kInvalidType, 0},
        {"stride wider", {with_stride(nv12(1920, 1088), 2048)}, 0, 1920},
        {"stride below the width", {with_stride(nv12(1920, 1088), 1900)}, kInvalidType, 0},
        {"stride negative", {with_stride(nv12(1920, 1088), -1920)}, kInvalidType, 0},
        {"other subtypes skipped", {i420, nv12(320, 180)}, 0, 320},
        {"no NV12 at all", {i420}, static_cast<int32_t>(MF_E_NO_MORE_TYPES), 0},
        {"none offered", {}, static_cast<int32_t>(MF_E_NO_MORE_TYPES), 0},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The size given here is only a placeholder; the case's own list replaces it before the
        // decoder is created.
        Decoding dec(nv12(0, 0));
        dec.fake.types = c.types;
        dec.fake.outputs = {Output{}};
        // Its own buffers, as wide as its stride says.
        dec.fake.provides_samples = true;
        const bool made = dec.create();
        EXPECT_EQ(dec.code, c.code);
        // A null decoder and a non-zero code must go together, so a caller may test either.
        EXPECT_EQ(made, c.code == 0);
        if (!made) {
            // Everything made so far is let go.
            EXPECT_EQ(dec.fake.references(), 1u);
            continue;
        }
        FrameInfo f{};
        ASSERT_EQ(h264_receive(dec.d, &f), 0) << std::hex << h264_last_error(dec.d);
        EXPECT_EQ(f.width, c.width);
        EXPECT_EQ(packed_mismatch(f), "");
    }
}

TEST(H264DecoderFake, WideRowsArePackedAndShortBuffersRefused) {
    const uint32_t w = 64, h = 32, stride = 80, rows = h * 3 / 2;
    // The last row needs no padding after it: 64 + 80 x 47 = 3824 bytes are enough, though 48 full
    // strides would take 3840.
    const uint32_t least = w + stride * (rows - 1);
    struct Case {
        const char* name;
        uint32_t stride;
        uint32_t length; // 0: stride x rows
        int result;
    } cases[] = {
        {"stride wider", stride, 0, 0},
        {"last row without its padding", stride, least, 0},
        {"one byte short", stride, least - 1, -1},
        {"packed", w, 0, 0},
        {"packed, one byte short", w, w * rows - 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoding dec(with_stride(nv12(w, h), static_cast<int32_t>(c.stride)));
        // The buffer has room for every row at full stride, so the length the fake reports is the
        // only thing that can make it too short: 3823 bytes for the wide case, 3071 for the packed
        // one.
        dec.fake.stream_info.cbSize = c.stride * rows;
        Output o;
        o.length = c.length;
        dec.fake.outputs = {o};
        ASSERT_TRUE(dec.create()) << std::hex << dec.code;
        FrameInfo f{};
        ASSERT_EQ(h264_receive(dec.d, &f), c.result);
        if (c.result == 0) {
            // The size handed out is that of the packed picture, 64 x 48 = 3072 bytes, whatever
            // the stride was.
            EXPECT_EQ(f.byte_size, size_t{w} * rows);
            EXPECT_EQ(packed_mismatch(f), "");
        } else {
            EXPECT_EQ(h264_last_error(dec.d), kTooSmall);
        }
    }
}

TEST(H264DecoderFake, FullHdStrideIsPackedRowByRow) {
    Decoding dec(with_stride(nv12(1920, 1088), 2048));
    // 1632 rows are 1088 of luma and 544 of chroma. At stride 2048 the buffer is larger than the
    // packed picture, so copying it as it lies would fail the pattern check.
    dec.fake.stream_info.cbSize = 2048 * 1632;
    dec.fake.outputs = {Output{}};
    ASSERT_TRUE(dec.create(1920, 1080)) << std::hex << dec.code;
    FrameInfo f{};
    ASSERT_EQ(h264_receive(dec.d, &f), 0) << std::hex << h264_last_error(dec.d);
    EXPECT_EQ(f.byte_size, 1920u * 1088 * 3 / 2);
    EXPECT_EQ(packed_mismatch(f), "");
}

TEST(H264DecoderFake, TwoDimensionalBufferIsCopiedWhole) {
    // The declared stride does not describe a 2D buffer's contiguous form.
    Decoding dec(with_stride(nv12(64, 32), 128));
    Output o;
    // Were the declared stride of 128 applied here, row 1 would be taken from byte 128 instead of
    // byte 64 and the pattern would not match.
    o.two_d = true;
    dec.fake.outputs = {o};
    ASSERT_TRUE(dec.create()) << std::hex << dec.code;
    FrameInfo f{};
    ASSERT_EQ(h264_receive(dec.d, &f), 0) << std::hex << h264_last_error(dec.d);
    EXPECT_EQ(packed_mismatch(f), "");
    // The decoder's own sample was replaced, and it holds neither any more.
    ASSERT_NE(dec.fake.last_own_sample, nullptr);
    // COM has no call that reads a reference count, but Release returns what remains. The added
    // reference is dropped again at once, and a result of 1 means a single holder is left.
    dec.fake.last_own_sample->AddRef();
    EXPECT_EQ(dec.fake.last_own_sample->Release(), 1u);
}

TEST(H264DecoderFake, SamplesAreOfferedOnlyToTransformsThatNeedThem) {
    // size is the cbSize the stream info reports, and offered the length of the buffer the decoder
    // must bring along. With no size reported it has to work one out from the picture, 64 x 32 x 3
    // / 2 = 64 x 48 bytes. A transform that provides its own samples must be offered nothing, even
    // though it reports a size.
    struct Case {
        const char* name;
        bool provides;
        DWORD size;
        DWORD offered;
    } cases[] = {
        {"size from the stream info", false, 5000, 5000},
        {"size of the picture", false, 0, 64 * 48},
        {"the transform's own", true, 5000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoding dec(nv12(64, 32));
        dec.fake.stream_info.cbSize = c.size;
        // An alignment is asked for as well, and the offered length must still come out exactly as
        // the case says.
        dec.fake.stream_info.cbAlignment = 16;
        dec.fake.provides_samples = c.provides;
        Output o;
        o.time = 1234;
        dec.fake.outputs = {o};
        ASSERT_TRUE(dec.create()) << std::hex << dec.code;
        FrameInfo f{};
        ASSERT_EQ(h264_receive(dec.d, &f), 0) << std::hex << h264_last_error(dec.d);
        EXPECT_EQ(dec.fake.offered_length, c.offered);
        EXPECT_EQ(packed_mismatch(f), "");
        EXPECT_EQ(f.time, 1234);
        EXPECT_EQ(f.time_valid, 1u);
        if (c.provides) {
            // The transform's sample passes through the decoder's hands here, so the decoder has
            // to release it after copying; a count above 1 would mean that it kept it.
            dec.fake.last_own_sample->AddRef();
            EXPECT_EQ(dec.fake.last_own_sample->Release(), 1u);
        }
    }
}

TEST(H264DecoderFake, PictureWithoutATimeSaysSo) {
    Decoding dec(nv12(64, 32));
    Output o;
    o.timed = false;
    dec.fake.outputs = {o};
    ASSERT_TRUE(dec.create()) << std::hex << dec.code;
    FrameInfo f{};
    // A value that cannot come from the transform, so that a receive which left the field
    // untouched would show.
    f.time = 99;
    ASSERT_EQ(h264_receive(dec.d, &f), 0);
    EXPECT_EQ(f.time_valid, 0u);
    EXPECT_EQ(f.time, 0);
}

TEST(H264DecoderFake, StreamChangeReachesTheNextFrameInfo) {
    Decoding dec(nv12(1920, 1088));
    Output change;
    change.answer = Answer::StreamChange;
    // The change brings a new list of types, from which the decoder has to choose again before it
    // can go on.
    change.types = {nv12(1280, 720)};
    // Three answers for two receives: the second call has to take the change and the picture
    // behind it without handing the change to the caller.
    dec.fake.outputs = {Output{}, change, Output{}};
    ASSERT_TRUE(dec.create(1920, 1080)) << std::hex << dec.code;
    FrameInfo f{};
    ASSERT_EQ(h264_receive(dec.d, &f), 0);
    // The crop to 1080 comes from the created size, since 1080 pads to 1088. After the change the
    // same created size no longer matches, and the whole 1280x720 picture is visible.
    EXPECT_EQ(f.crop_height, 1080u);
    ASSERT_EQ(h264_receive(dec.d, &f), 0) << std::hex << h264_last_error(dec.d);
    EXPECT_EQ(f.width, 1280u);
    EXPECT_EQ(f.height, 720u);
    EXPECT_EQ(f.byte_size, 1280u * 720 * 3 / 2);
    EXPECT_EQ(f.crop_width, 1280u);
    EXPECT_EQ(f.crop_height, 720u);
    EXPECT_EQ(packed_mismatch(f), "");
    // Once at creation and once for the change; the ordinary pictures set no type.
    EXPECT_EQ(dec.fake.output_types_set, 2);

    // A change to a type the decoder cannot use fails the receive.
    change.types = {nv12(4098, 720)};
    dec.fake.outputs = {change};
    EXPECT_EQ(h264_receive(dec.d, &f), -1);
    EXPECT_EQ(h264_last_error(dec.d), kInvalidType);
}

TEST(H264DecoderFake, EndlessEmptySuccessesCountAsNeedingInput) {
    // One receive asks the transform at most 64 times. Without a limit, a transform that keeps
    // succeeding without a picture would hold the caller in the loop. On reaching it the answer is
    // 1, send more input, or 2 when draining, since no more input can come.
    struct Case {
        const char* name;
        Answer answer;
        int count;
        bool draining;
        int result;
    } cases[] = {
        {"63 empty, then a picture", Answer::Empty, 63, false, 0},
        {"64 empty", Answer::Empty, 64, false, 1},
        {"64 without a sample", Answer::NoSample, 64, false, 1},
        {"64 empty while draining", Answer::Empty, 64, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoding dec(nv12(64, 32));
        Output empty;
        empty.answer = c.answer;
        // The picture stands directly behind the empty answers, so the count alone decides whether
        // the first receive gets that far.
        dec.fake.outputs.assign(c.count, empty);
        dec.fake.outputs.push_back(Output{});
        dec.fake.provides_samples = c.answer == Answer::Empty;
        ASSERT_TRUE(dec.create()) << std::hex << dec.code;
        if (c.draining) {
            ASSERT_EQ(h264_drain(dec.d), 0);
        }
        FrameInfo f{};
        EXPECT_EQ(h264_receive(dec.d, &f), c.result);
        // Both arms come to 64: 63 empty answers and the picture, or 64 empty ones and the limit.
        EXPECT_EQ(dec.fake.process_output_calls, c.result == 0 ? c.count + 1 : 64);
        // The picture behind them is still there, unless the stream ended.
        if (c.result != 0) {
            // An answer of 1 is not final, so the next call goes on to the picture. An answer of 2
            // is, and it repeats although a picture is still queued.
            EXPECT_EQ(h264_receive(dec.d, &f), c.result == 1 ? 0 : 2);
        }
    }
}

TEST(H264DecoderFake, DrainAndFlushSendTheirMessagesAndSetTheState) {
    Decoding dec(nv12(64, 32));
    ASSERT_TRUE(dec.create()) << std::hex << dec.code;
    using M = std::vector<MFT_MESSAGE_TYPE>;
    EXPECT_EQ(dec.fake.messages,
              (M{MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, MFT_MESSAGE_NOTIFY_START_OF_STREAM}));
    FrameInfo f{};
    // No outputs are scripted yet, so the transform wants input and the receive says so with 1.
    EXPECT_EQ(h264_receive(dec.d, &f), 1);
    ASSERT_EQ(h264_drain(dec.d), 0);
    // Draining twice succeeds, but the message list below holds the end of stream and the drain
    // command only once.
    ASSERT_EQ(h264_drain(dec.d), 0);
    // Queued after the drain, this picture must still come out before the end is reported.
    dec.fake.outputs = {Output{}};
    EXPECT_EQ(h264_receive(dec.d, &f), 0);
    // While draining, input is refused as an invalid argument, and it stays refused until the
    // flush.
    EXPECT_EQ(dec.submit(), -1);
    EXPECT_EQ(h264_last_error(dec.d), static_cast<int32_t>(0x80070057));
    EXPECT_EQ(h264_receive(dec.d, &f), 2);
    // Once the end was reported the transform is not asked again.
    dec.fake.outputs = {Output{}};
    // The count is kept from before the call, so that an unchanged value proves the answer came
    // from the decoder's own state and not from the transform.
    const int calls = dec.fake.process_output_calls;
    EXPECT_EQ(h264_receive(dec.d, &f), 2);
    EXPECT_EQ(dec.fake.process_output_calls, calls);
    ASSERT_EQ(h264_flush(dec.d), 0);
    // The flush is followed by a new start of stream, which opens the transform for input again
    // after the end it was told of.
    EXPECT_EQ(dec.fake.messages,
              (M{MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, MFT_MESSAGE_NOTIFY_START_OF_STREAM,
                 MFT_MESSAGE_NOTIFY_END_OF_STREAM, MFT_MESSAGE_COMMAND_DRAIN,
                 MFT_MESSAGE_COMMAND_FLUSH, MFT_MESSAGE_NOTIFY_START_OF_STREAM}));
    // The flush cleared the draining state. The picture queued before it was never asked for, so
    // the next receive hands it out, and the one after that wants input again.
    EXPECT_EQ(dec.submit(), 0);
    EXPECT_EQ(h264_receive(dec.d, &f), 0);
    EXPECT_EQ(h264_receive(dec.d, &f), 1);
}

TEST(H264DecoderFake, SubmitAnswersNotAcceptingAndPassesFailuresOn) {
    Decoding dec(nv12(64, 32));
    // One answer for each submit, in order.
    dec.fake.inputs = {static_cast<HRESULT>(MF_E_NOTACCEPTING), S_OK, E_FAIL};
    ASSERT_TRUE(dec.create()) << std::hex << dec.code;
    // A transform that takes no input for now is no failure: the answer is 1, the last error stays
    // 0, and the caller offers the same unit again.
    EXPECT_EQ(dec.submit(10), 1);
    EXPECT_EQ(h264_last_error(dec.d), 0);
    EXPECT_EQ(dec.submit(10), 0);
    EXPECT_EQ(dec.submit(20), -1);
    EXPECT_EQ(h264_last_error(dec.d), static_cast<int32_t>(E_FAIL));
    // The refused unit reached the transform too, so its time appears twice.
    EXPECT_EQ(dec.fake.input_times, (std::vector<int64_t>{10, 10, 20}));
    EXPECT_EQ(dec.fake.input_lengths, (std::vector<uint32_t>{6, 6, 6}));
    // No frame rate, no duration.
    EXPECT_EQ(dec.fake.input_durations, (std::vector<int64_t>{-1, -1, -1}));

    // An unforeseen failure of the transform ends the receive with -1, and its code is kept
    // unchanged for h264_last_error.
    Output fail;
    fail.answer = Answer::Fail;
    fail.result = E_UNEXPECTED;
    dec.fake.outputs = {fail};
    FrameInfo f{};
    EXPECT_EQ(h264_receive(dec.d, &f), -1);
    EXPECT_EQ(h264_last_error(dec.d), static_cast<int32_t>(E_UNEXPECTED));
}

TEST(H264DecoderFake, InputTypeCarriesTheSizeAndRate) {
    Decoding dec(nv12(1920, 1088));
    ASSERT_TRUE(dec.create(1920, 1080, 30000, 1001)) << std::hex << dec.code;
    // Borrowed from the fake, so the test does not release it.
    IMFMediaType* in = dec.fake.input_type;
    ASSERT_NE(in, nullptr);
    GUID g{};
    ASSERT_EQ(in->GetGUID(MF_MT_MAJOR_TYPE, &g), S_OK);
    EXPECT_TRUE(g == MFMediaType_Video);
    ASSERT_EQ(in->GetGUID(MF_MT_SUBTYPE, &g), S_OK);
    EXPECT_TRUE(g == MFVideoFormat_H264);
    UINT32 interlace = 0;
    ASSERT_EQ(in->GetUINT32(MF_MT_INTERLACE_MODE, &interlace), S_OK);
    // 7 is MFVideoInterlace_MixedInterlaceOrProgressive, which leaves the kind of picture to the
    // stream.
    EXPECT_EQ(interlace, 7u);
    UINT64 v = 0;
    ASSERT_EQ(in->GetUINT64(MF_MT_FRAME_SIZE, &v), S_OK);
    // Media Foundation packs such pairs into 64 bits: width above height, and below, numerator
    // above denominator.
    EXPECT_EQ(v, (uint64_t{1920} << 32) | 1080);
    ASSERT_EQ(in->GetUINT64(MF_MT_FRAME_RATE, &v), S_OK);
    EXPECT_EQ(v, (uint64_t{30000} << 32) | 1001);
    UINT32 low_latency = 0;
    ASSERT_NE(dec.fake.attributes, nullptr);
    ASSERT_EQ(dec.fake.attributes->GetUINT32(MF_LOW_LATENCY, &low_latency), S_OK);
    EXPECT_EQ(low_latency, 1u);
    EXPECT_EQ(dec.submit(5), 0);
    // Durations count in 100 ns units: 10000000 x 1001 / 30000 = 333666.67, cut to 333666.
    EXPECT_EQ(dec.fake.input_durations, (std::vector<int64_t>{333666}));

    // With zeros for size and rate the attributes must be absent altogether, not present with the
    // value 0.
    Decoding unsized(nv12(1920, 1088));
    ASSERT_TRUE(unsized.create()) << std::hex << unsized.code;
    EXPECT_EQ(unsized.fake.input_type->GetUINT64(MF_MT_FRAME_SIZE, &v), MF_E_ATTRIBUTENOTFOUND);
    EXPECT_EQ(unsized.fake.input_type->GetUINT64(MF_MT_FRAME_RATE, &v), MF_E_ATTRIBUTENOTFOUND);
}

// A factory that yields no transform. Its code has to reach the caller of create as it is.
IMFTransform* refuse(void*, int32_t* result) {
    *result = static_cast<int32_t>(0x80004005);
    return nullptr;
}

TEST(H264DecoderFake, CreationFailuresLetGoOfEverything) {
    int32_t code = 0;
    EXPECT_EQ(h264_decoder_create_over(refuse, nullptr, 0, 0, 0, 0, &code), nullptr);
    EXPECT_EQ(code, static_cast<int32_t>(0x80004005));
    // Each case lets creation get one step further before it fails, so that more has been made and
    // must be released.
    struct Case {
        const char* name;
        HRESULT in, out, info;
    } cases[] = {
        {"input type", MF_E_INVALIDMEDIATYPE, S_OK, S_OK},
        {"output type", S_OK, E_FAIL, S_OK},
        {"stream info", S_OK, S_OK, E_UNEXPECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoding dec(nv12(64, 32));
        dec.fake.set_input_result = c.in;
        dec.fake.set_output_result = c.out;
        dec.fake.stream_info_result = c.info;
        EXPECT_FALSE(dec.create());
        // Picks the one result of the case that is a failure, in the order in which the steps run.
        EXPECT_EQ(dec.code, static_cast<int32_t>(FAILED(c.in)    ? c.in
                                                 : FAILED(c.out) ? c.out
                                                                 : c.info));
        // Only the fake's own reference is left; a higher count would mean that the failed
        // creation leaked the one from hand_over.
        EXPECT_EQ(dec.fake.references(), 1u);
    }
}

TEST(H264DecoderFake, ComIsOnlyUndoneWhereTheDecoderDidIt) {
    // A thread of its own, so that the test's thread keeps no apartment.
    HRESULT after_single = S_OK, after_fresh = S_OK;
    // The threads only record what they saw. The checks run after join, when the results are
    // complete.
    bool made_single = false, made_fresh = false;
    std::thread([&] {
        // The thread picks its apartment first, so the decoder finds COM already initialised and
        // must leave it that way.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        {
            Decoding dec(nv12(64, 32));
            made_single = dec.create();
        }
        // Still the apartment the thread chose.
        after_single = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // A second initialisation that answers S_FALSE counts as well, so each of the two needs
        // its own CoUninitialize.
        CoUninitialize();
        CoUninitialize();
    }).join();
    std::thread([&] {
        {
            Decoding dec(nv12(64, 32));
            made_fresh = dec.create();
        }
        // The decoder's own initialisation is undone: any model goes now.
        after_fresh = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        CoUninitialize();
    }).join();
    EXPECT_TRUE(made_single);
    EXPECT_TRUE(made_fresh);
    // S_FALSE says COM was still initialised on that thread in the same model. S_OK would mean
    // that the decoder had undone the thread's own initialisation. On the fresh thread S_OK is
    // right, as nothing may be left behind there.
    EXPECT_EQ(after_single, S_FALSE);
    EXPECT_EQ(after_fresh, S_OK);
}

} // namespace
} // namespace nx::movie
