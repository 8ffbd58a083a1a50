// The decoder over the system's transform (under Wine: GStreamer's openh264),
// against ffmpeg's decode of the same streams. Nothing stands in for the
// transform here: when it cannot be made, these tests fail.
#include "nx/movie/h264_decoder.h"
#include "tests/nx/movie/movie_streams.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <objbase.h>
#include <wmcodecdsp.h>

#include <cstdlib>
#include <cstring>

namespace nx::movie {
namespace {

using test::decode_stream;
using test::decode_units;
using test::load_stream;
using test::rows_equal;

constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057);

struct Decoder {
    H264Decoder* d = nullptr;
    int32_t code = 0;
    Decoder(int32_t w, int32_t h) : d(h264_decoder_create(w, h, 0, 0, &code)) {}
    ~Decoder() { h264_decoder_destroy(d); }
};

// w and h are the size the transform hands out, padding included, and set the byte size; cw and ch
// are the visible part. The crop must start at the top left corner, because the padding lies at
// the right and bottom.
void expect_crop(const FrameInfo& f, uint32_t w, uint32_t h, uint32_t cw, uint32_t ch) {
    EXPECT_EQ(f.width, w);
    EXPECT_EQ(f.height, h);
    EXPECT_EQ(f.byte_size, uint64_t{w} * h * 3 / 2);
    EXPECT_EQ(f.crop_left, 0u);
    EXPECT_EQ(f.crop_top, 0u);
    EXPECT_EQ(f.crop_width, cw);
    EXPECT_EQ(f.crop_height, ch);
}

TEST(H264DecoderWine, SmallStreamMatchesFfmpegByteForByteWithItsTimes) {
    const auto s = load_stream("stream-256x144", 256, 144);
    ASSERT_EQ(s.units.size(), 30u);
    ASSERT_EQ(s.oracle_pictures(), 30u);
    Decoder dec(256, 144);
    ASSERT_NE(dec.d, nullptr) << std::hex << dec.code;
    const auto run = decode_stream(dec.d, s);
    ASSERT_EQ(run.failure, "");
    // 2 is the end of the stream after a drain, so no picture was left inside the decoder.
    EXPECT_EQ(run.last, 2);
    ASSERT_EQ(run.pictures.size(), 30u);
    for (size_t i = 0; i < run.pictures.size(); ++i) {
        const FrameInfo& f = run.pictures[i].info;
        expect_crop(f, 256, 144, 256, 144);
        EXPECT_EQ(f.time_valid, 1u);
        // The pictures have to come out in the order of their units, each with the time its unit
        // was submitted with.
        EXPECT_EQ(f.time, static_cast<int64_t>(i) * test::kPictureTime);
        // 256 and 144 are both multiples of 16, so there is no padding and whole pictures can be
        // compared in one go.
        EXPECT_EQ(std::memcmp(run.pictures[i].bytes.data(), s.oracle_picture(i), s.picture_bytes()),
                  0)
            << "picture " << i;
    }
}

TEST(H264DecoderWine, DryAfterDrainUntilFlushedThenPicturesAgain) {
    const auto s = load_stream("stream-256x144", 256, 144);
    ASSERT_GE(s.units.size(), 10u);
    Decoder dec(256, 144);
    ASSERT_NE(dec.d, nullptr) << std::hex << dec.code;
    // Five units and then a drain, which must bring out all five pictures.
    auto run = decode_units(dec.d, s, 0, 5, true);
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.pictures.size(), 5u);
    FrameInfo f{};
    // Asked twice, because the end has to be repeated for as long as nobody flushes.
    EXPECT_EQ(h264_receive(dec.d, &f), 2);
    EXPECT_EQ(h264_receive(dec.d, &f), 2);

    // Submitting after a drain is refused until a flush.
    EXPECT_EQ(h264_submit(dec.d, s.bytes.data(), static_cast<uint32_t>(s.units[0].length), 0), -1);
    EXPECT_EQ(h264_last_error(dec.d), kInvalidArg);
    EXPECT_EQ(h264_receive(dec.d, &f), 2);

    ASSERT_EQ(h264_flush(dec.d), 0);
    // After the flush the decoder is no longer at its end: it answers 1, wanting input, instead of
    // 2.
    EXPECT_EQ(h264_receive(dec.d, &f), 1);
    // The stream again from its start (its parameter sets are in unit 0).
    run = decode_units(dec.d, s, 0, 10, false);
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.last, 1);
    ASSERT_EQ(run.pictures.size(), 10u);
    for (size_t i = 0; i < run.pictures.size(); ++i) {
        EXPECT_EQ(std::memcmp(run.pictures[i].bytes.data(), s.oracle_picture(i), s.picture_bytes()),
                  0)
            << "picture " << i << " after the flush";
    }
}

TEST(H264DecoderWine, PaddedPictureIsCroppedToTheCreatedSize) {
    const auto s = load_stream("stream-320x180", 320, 180);
    ASSERT_EQ(s.oracle_pictures(), 10u);
    Decoder dec(320, 180);
    ASSERT_NE(dec.d, nullptr) << std::hex << dec.code;
    const auto run = decode_stream(dec.d, s);
    ASSERT_EQ(run.failure, "");
    ASSERT_EQ(run.pictures.size(), 10u);
    for (size_t i = 0; i < run.pictures.size(); ++i) {
        const auto& p = run.pictures[i];
        // The transform hands out whole macroblocks and no aperture.
        expect_crop(p.info, 320, 192, 320, 180);
        const uint8_t* ours = p.bytes.data();
        const uint8_t* theirs = s.oracle_picture(i);
        // Only the visible rows are compared, since ffmpeg's picture has no padding rows to hold
        // against ours.
        EXPECT_TRUE(rows_equal(ours, 320, theirs, 320, 320, 180)) << "luma of " << i;
        // The chroma starts behind the luma rows each side really has: at byte 61440 after our 192
        // rows, at 57600 after ffmpeg's 180. It has half as many rows, 90.
        EXPECT_TRUE(rows_equal(ours + 320 * 192, 320, theirs + 320 * 180, 320, 320, 90))
            << "chroma of " << i;
    }
}

TEST(H264DecoderWine, FullHdKeepsLumaAndNearlyItsChroma) {
    const auto s = load_stream("stream-1920x1080-bt601", 1920, 1080);
    ASSERT_EQ(s.oracle_pictures(), 10u);
    Decoder dec(1920, 1080);
    ASSERT_NE(dec.d, nullptr) << std::hex << dec.code;
    const auto run = decode_stream(dec.d, s);
    ASSERT_EQ(run.failure, "");
    ASSERT_EQ(run.pictures.size(), 10u);
    for (size_t i = 0; i < run.pictures.size(); ++i) {
        const auto& p = run.pictures[i];
        expect_crop(p.info, 1920, 1088, 1920, 1080);
        // 1920 x 1088 x 3 / 2 bytes: the padding rows are part of what is handed out.
        ASSERT_EQ(p.bytes.size(), 3133440u);
        const uint8_t* ours = p.bytes.data();
        const uint8_t* theirs = s.oracle_picture(i);
        EXPECT_TRUE(rows_equal(ours, 1920, theirs, 1920, 1920, 1080)) << "luma of " << i;
        // GStreamer resamples the chroma of tall pictures; a chroma plane
        // read from the wrong row would differ by about 7 on average.
        uint64_t difference = 0;
        // Ours skips 1088 luma rows and ffmpeg's 1080. Using the same offset for both would
        // compare rows that do not belong together.
        const uint8_t* a = ours + 1920 * 1088;
        const uint8_t* b = theirs + 1920 * 1080;
        // The bytes are widened to int before the subtraction, so a negative difference is right
        // for abs. The sum runs over 540 rows of interleaved chroma.
        for (size_t k = 0; k < 1920u * 540; ++k) difference += std::abs(a[k] - b[k]);
        // The sum divided by the number of chroma bytes, so the limit is an average error of less
        // than one step per byte.
        EXPECT_LT(static_cast<double>(difference) / (1920.0 * 540), 1.0) << "chroma of " << i;
    }
}

TEST(H264DecoderWine, EachPictureComesOutAfterItsOwnPacket) {
    const auto s = load_stream("stream-256x144", 256, 144);
    ASSERT_GE(s.units.size(), 10u);
    Decoder dec(256, 144);
    ASSERT_NE(dec.d, nullptr) << std::hex << dec.code;
    for (size_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(h264_submit(dec.d, s.bytes.data() + s.units[i].offset,
                              static_cast<uint32_t>(s.units[i].length),
                              static_cast<int64_t>(i) * test::kPictureTime),
                  0);
        FrameInfo f{};
        // The picture must be there right after its own unit. A decoder that held pictures back
        // would answer 1 here, and the second receive shows that there is exactly one picture for
        // each unit.
        ASSERT_EQ(h264_receive(dec.d, &f), 0);
        EXPECT_EQ(f.time, static_cast<int64_t>(i) * test::kPictureTime);
        EXPECT_EQ(h264_receive(dec.d, &f), 1);
    }
}

// What the system's transform is seen to do here, which the decoder's
// choices rest on: callers' samples of a fixed size, a default stride of the
// width, no display aperture, and one stream change before the first picture.
TEST(H264DecoderWine, TheTransformAsThisPlatformRunsIt) {
    const auto s = load_stream("stream-320x180", 320, 180, false);
    ASSERT_FALSE(s.units.empty());
    // S_OK and not S_FALSE is demanded, so the thread must come here without COM: the decoders of
    // earlier tests on it have to have undone their own initialisation.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(MFStartup(0x20070, MFSTARTUP_LITE), S_OK);
    IMFTransform* t = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_CMSH264DecoderMFT, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IMFTransform, reinterpret_cast<void**>(&t)),
              S_OK);
    IMFMediaType* in = nullptr;
    ASSERT_EQ(MFCreateMediaType(&in), S_OK);
    in->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    in->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    in->SetUINT64(MF_MT_FRAME_SIZE, (uint64_t{320} << 32) | 180);
    // The input type goes first, as the decoder transform derives the output types it offers from
    // it.
    EXPECT_EQ(t->SetInputType(0, in, 0), S_OK);
    in->Release();
    // The NV12 type offered now and after the change; answers its height.
    auto set_nv12 = [&]() -> uint32_t {
        for (DWORD i = 0;; ++i) {
            IMFMediaType* type = nullptr;
            if (FAILED(t->GetOutputAvailableType(0, i, &type))) return 0;
            GUID subtype{};
            type->GetGUID(MF_MT_SUBTYPE, &subtype);
            if (subtype != MFVideoFormat_NV12) {
                // Every type handed out carries a reference, so one that is passed over has to be
                // released before the next is asked for.
                type->Release();
                continue;
            }
            UINT64 size = 0;
            UINT32 stride = 0, blob = 0;
            MFVideoArea area{};
            type->GetUINT64(MF_MT_FRAME_SIZE, &size);
            // The width is in the upper half of the packed size; the cast at the return keeps the
            // lower half, the height.
            EXPECT_EQ(size >> 32, 320u);
            EXPECT_EQ(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride), S_OK);
            EXPECT_EQ(stride, 320u);
            EXPECT_TRUE(FAILED(type->GetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE,
                                             reinterpret_cast<UINT8*>(&area), sizeof area, &blob)));
            EXPECT_TRUE(FAILED(type->GetBlob(MF_MT_GEOMETRIC_APERTURE,
                                             reinterpret_cast<UINT8*>(&area), sizeof area, &blob)));
            EXPECT_EQ(t->SetOutputType(0, type, 0), S_OK);
            type->Release();
            return static_cast<uint32_t>(size);
        }
    };
    // Before any data has gone in, the transform can only repeat the size of the input type. The
    // padded 192 appears with the stream change.
    EXPECT_EQ(set_nv12(), 180u);
    MFT_OUTPUT_STREAM_INFO info{};
    ASSERT_EQ(t->GetOutputStreamInfo(0, &info), S_OK);
    // The three flags are whole samples, one sample per buffer and a fixed sample size. The flag
    // for a transform that provides its own samples is not among them, so the caller has to bring
    // one to each ProcessOutput.
    EXPECT_EQ(info.dwFlags, 0x7u);
    t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
    t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);

    IMFMediaBuffer* buffer = nullptr;
    BYTE* into = nullptr;
    ASSERT_EQ(MFCreateMemoryBuffer(static_cast<DWORD>(s.units[0].length), &buffer), S_OK);
    buffer->Lock(&into, nullptr, nullptr);
    std::memcpy(into, s.bytes.data() + s.units[0].offset, s.units[0].length);
    buffer->Unlock();
    // A new memory buffer has a current length of 0, however much was copied into it; without this
    // call the sample would count as empty.
    buffer->SetCurrentLength(static_cast<DWORD>(s.units[0].length));
    IMFSample* sample = nullptr;
    MFCreateSample(&sample);
    sample->AddBuffer(buffer);
    // The sample holds its own reference to the buffer, so the test's can go.
    buffer->Release();
    sample->SetSampleTime(0);
    EXPECT_EQ(t->ProcessInput(0, sample, 0), S_OK);
    sample->Release();

    int changes = 0, pictures = 0;
    HRESULT hr = S_OK;
    // Limited to eight calls, so that a transform which never yields a picture fails the test
    // instead of hanging it.
    for (int calls = 0; calls < 8 && pictures == 0; ++calls) {
        // Read again on each round, because the size a sample needs may grow with the stream
        // change, here from 180 rows to 192.
        ASSERT_EQ(t->GetOutputStreamInfo(0, &info), S_OK);
        IMFMediaBuffer* out_buffer = nullptr;
        IMFSample* out_sample = nullptr;
        MFCreateMemoryBuffer(info.cbSize, &out_buffer);
        MFCreateSample(&out_sample);
        out_sample->AddBuffer(out_buffer);
        out_buffer->Release();
        MFT_OUTPUT_DATA_BUFFER out{};
        out.pSample = out_sample;
        DWORD status = 0;
        hr = t->ProcessOutput(0, 1, &out, &status);
        // Events returned by ProcessOutput belong to the caller, whatever the result was.
        if (out.pEvents) out.pEvents->Release();
        if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
            ++changes;
            // The transform goes on only after an output type has been set again, so it is done
            // here before the next round.
            EXPECT_EQ(set_nv12(), 192u);
        } else if (SUCCEEDED(hr)) {
            ++pictures;
            // The picture has to be in the sample that was brought along, not in one put in its
            // place.
            EXPECT_EQ(out.pSample, out_sample);
        }
        out_sample->Release();
    }
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(pictures, 1) << std::hex << hr;
    // Released before Media Foundation is shut down and COM is left, the reverse of the order in
    // which they were started.
    t->Release();
    MFShutdown();
    CoUninitialize();
}

TEST(H264DecoderWine, RefusesWhatItCannotDecode) {
    int32_t code = 0;
    // A width without a height is refused, and below it a rate without a denominator. Both being 0
    // is allowed and means that nothing is known.
    EXPECT_EQ(h264_decoder_create(1280, 0, 0, 0, &code), nullptr);
    EXPECT_EQ(code, kInvalidArg);
    EXPECT_EQ(h264_decoder_create(0, 0, 30, 0, &code), nullptr);
    EXPECT_EQ(code, kInvalidArg);
    // Creation must also fail cleanly when the caller passes nowhere to put the code.
    EXPECT_EQ(h264_decoder_create(-1920, -1080, 0, 0, nullptr), nullptr);
    // Without a decoder there is no stored error to read, so the answer is the code for a null
    // pointer, E_POINTER.
    EXPECT_EQ(h264_last_error(nullptr), static_cast<int32_t>(0x80004003));
    FrameInfo f{};
    EXPECT_EQ(h264_submit(nullptr, f.data, 1, 0), -1);
    EXPECT_EQ(h264_receive(nullptr, &f), -1);
    EXPECT_EQ(h264_drain(nullptr), -1);
    EXPECT_EQ(h264_flush(nullptr), -1);
    h264_decoder_destroy(nullptr);

    Decoder dec(256, 144);
    ASSERT_NE(dec.d, nullptr) << std::hex << dec.code;
    EXPECT_EQ(h264_receive(dec.d, nullptr), -1);
    EXPECT_EQ(h264_last_error(dec.d), static_cast<int32_t>(0x80004003));
    const uint8_t byte = 0;
    // A null unit with a length and a real unit of length 0 are refused alike, and neither spoils
    // the decoder: the drains below still succeed.
    EXPECT_EQ(h264_submit(dec.d, nullptr, 4, 0), -1);
    EXPECT_EQ(h264_last_error(dec.d), kInvalidArg);
    EXPECT_EQ(h264_submit(dec.d, &byte, 0, 0), -1);
    EXPECT_EQ(h264_last_error(dec.d), kInvalidArg);
    EXPECT_EQ(h264_drain(dec.d), 0);
    EXPECT_EQ(h264_drain(dec.d), 0);
}

} // namespace
} // namespace nx::movie
