/*
 * Wraps a Media Foundation transform that turns H.264 access units into packed NV12 pictures.
 * Creation starts COM and Media Foundation, makes the transform, sets its input type, then its
 * output type, and announces the stream. After that the caller submits units and receives pictures
 * in turn; a drain closes the input until a flush reopens it. The picture buffer and its
 * description are rebuilt together whenever the transform changes its output type, and failures
 * leave their code in the decoder.
 */
#include "nx/movie/h264_decoder.h"
#include "nx/movie/h264_transform_seam.h"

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

// Allocated zeroed with calloc and released with free, so members must need no constructor or
// destructor.
struct H264Decoder {
    IMFTransform* transform;
    // Owned block of frame.byte_size bytes that each received picture overwrites. A new output
    // type replaces it, which ends the life of data pointers handed out earlier.
    uint8_t* nv12;
    // The description shared by pictures of the current output type. Its data and time stay zero
    // here; receive fills them in the caller's copy.
    FrameInfo frame;
    MFT_OUTPUT_STREAM_INFO output_info;
    // Bytes from one row to the next in the transform's buffers, never less than the width; the
    // nv12 block itself has no padding.
    uint32_t stride;
    // In 100 ns units; 0 when no frame rate was given, and samples then carry no duration.
    int64_t sample_duration;
    int32_t last_error;
    // This and the next flag record which start-up calls succeeded, so that destroy undoes only
    // those.
    uint8_t com_initialised;
    uint8_t media_foundation_started;
    // Set once a drain was accepted. It makes submit refuse input and turns "needs more input"
    // into "end of stream".
    uint8_t draining;
    // Once set, receive answers 2 without asking the transform again, until a flush clears it.
    uint8_t end_of_stream_delivered;
    // The size the decoder was created with: what a padded picture without
    // a display aperture is cropped back to.
    uint32_t created_width;
    uint32_t created_height;
};

namespace {

// The Media Foundation version this decoder is written against (Windows 7's
// API level, which every later system accepts).
constexpr ULONG kMediaFoundationVersion = 0x20070;
// Mixed interlaced or progressive: the stream itself says which.
constexpr UINT32 kInterlaceMixed = 7;
// A transform that keeps answering success without a picture would hold the
// worker in receive for ever; this many in one receive count as "needs more".
constexpr int kMostEmptyAnswers = 64;
constexpr uint32_t kMostWidth = 4096;
constexpr uint32_t kMostHeight = 2304;

// One COM reference, released when it goes out of scope.
template <class T> class Ref {
public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    // Drops the held reference first, so one Ref can be filled again and again in a loop without
    // leaking the earlier object.
    T** out() {
        reset();
        return &p_;
    }
    // Takes over the caller's reference without an AddRef of its own.
    void reset(T* p = nullptr) {
        if (p_) p_->Release();
        p_ = p;
    }
    // Hands the reference to the caller, who must now release it; the destructor then finds null.
    T* release() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T* p_ = nullptr;
};

// Stores the code and gives the -1 that the public calls return, so that a failing step can leave
// in one statement.
int fail(H264Decoder* d, HRESULT hr) {
    d->last_error = static_cast<int32_t>(hr);
    return -1;
}

IMFTransform* make_system_transform(void*, int32_t* result) {
    IMFTransform* transform = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_CMSH264DecoderMFT, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IMFTransform, reinterpret_cast<void**>(&transform));
    *result = static_cast<int32_t>(hr);
    return SUCCEEDED(hr) ? transform : nullptr;
}

uint32_t round_up_16(uint32_t v) {
    // Adding 15 and clearing the low four bits turns 1080 into 1088 and leaves 1088 as it is.
    return (v + 15u) & ~15u;
}

// The shown part of a picture of width x height: the transform's display
// aperture when it is a whole rectangle inside the picture.
void choose_crop(IMFMediaType* type, const H264Decoder& d, uint32_t width, uint32_t height,
                 FrameInfo& frame) {
    MFVideoArea area{};
    UINT32 size = 0;
    // The minimum display aperture is preferred; the geometric one is read only when the first is
    // absent.
    bool given = SUCCEEDED(type->GetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE,
                                         reinterpret_cast<UINT8*>(&area), sizeof area, &size));
    if (!given) {
        given = SUCCEEDED(type->GetBlob(MF_MT_GEOMETRIC_APERTURE, reinterpret_cast<UINT8*>(&area),
                                        sizeof area, &size));
    }
    frame.crop_left = 0;
    frame.crop_top = 0;
    frame.crop_width = width;
    frame.crop_height = height;
    if (given) {
        // An aperture of an unexpected size, or one outside the picture below, leaves the whole
        // picture shown. It does not fall through to the padding rule, which is for transforms
        // that report none.
        if (size != sizeof area) return;
        const int64_t x = area.OffsetX.value, y = area.OffsetY.value;
        const int64_t cx = area.Area.cx, cy = area.Area.cy;
        // Subtracting in 64 bits avoids overflow: in a picture 1920 wide, an offset of 8 allows a
        // width of at most 1912.
        if (x < 0 || y < 0 || cx <= 0 || cy <= 0 || cx > int64_t{width} - x ||
            cy > int64_t{height} - y) {
            return;
        }
        frame.crop_left = static_cast<uint32_t>(x);
        frame.crop_top = static_cast<uint32_t>(y);
        frame.crop_width = static_cast<uint32_t>(cx);
        frame.crop_height = static_cast<uint32_t>(cy);
        return;
    }
    // Some transforms report no aperture at all and hand out the coded size,
    // padded to whole macroblocks: a 1080-line movie would show 8 rows of
    // padding. When the picture is exactly the created size so padded, show
    // the created size.
    if (d.created_width != 0 && d.created_height != 0 && width == round_up_16(d.created_width) &&
        height == round_up_16(d.created_height)) {
        frame.crop_width = d.created_width;
        frame.crop_height = d.created_height;
    }
}

// Picks the first NV12 type the transform offers and prepares a buffer for it. The decoder's own
// fields change only after every step has succeeded, so a failure leaves the old buffer and
// description paired.
HRESULT select_output_type(H264Decoder* d) {
    Ref<IMFMediaType> type;
    for (DWORD index = 0;; ++index) {
        const HRESULT hr = d->transform->GetOutputAvailableType(0, index, type.out());
        // The end of the list also arrives as a failure code, so this is the way out when no NV12
        // type is offered.
        if (FAILED(hr)) return hr;
        GUID subtype{};
        if (SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) && subtype == MFVideoFormat_NV12) {
            break;
        }
    }
    UINT64 packed_size = 0;
    // A missing size becomes 0 x 0, which the range check below refuses.
    if (FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &packed_size))) packed_size = 0;
    // The attribute packs the width in the high 32 bits and the height in the low 32.
    const uint32_t width = static_cast<uint32_t>(packed_size >> 32);
    const uint32_t height = static_cast<uint32_t>(packed_size);
    if (width < 2 || width > kMostWidth || height < 2 || height > kMostHeight || (width & 1) ||
        (height & 1)) {
        return MF_E_INVALIDMEDIATYPE;
    }
    FrameInfo frame{};
    frame.width = width;
    frame.height = height;
    frame.byte_size = uint64_t{width} * height * 3 / 2;
    choose_crop(type.get(), *d, width, height, frame);

    UINT32 stored_stride = 0;
    int64_t stride = width;
    if (SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stored_stride))) {
        // The attribute holds a signed value: negative for bottom-up pictures.
        stride = static_cast<int32_t>(stored_stride);
    }
    // A negative stride is refused here as well, so the later conversion to unsigned and the row
    // copies see only top-down pictures.
    if (stride < int64_t{width}) return MF_E_INVALIDMEDIATYPE;

    // Allocated before the type is set, so that running out of memory leaves the transform's type
    // untouched.
    auto* buffer = static_cast<uint8_t*>(std::malloc(frame.byte_size));
    if (!buffer) return E_OUTOFMEMORY;
    HRESULT hr = d->transform->SetOutputType(0, type.get(), 0);
    MFT_OUTPUT_STREAM_INFO info{};
    if (SUCCEEDED(hr)) hr = d->transform->GetOutputStreamInfo(0, &info);
    if (FAILED(hr)) {
        std::free(buffer);
        return hr;
    }
    d->output_info = info;
    d->stride = static_cast<uint32_t>(stride);
    std::free(d->nv12);
    d->nv12 = buffer;
    d->frame = frame;
    return hr;
}

HRESULT set_input_type(H264Decoder* d, int32_t width, int32_t height, int32_t numerator,
                       int32_t denominator) {
    Ref<IMFMediaType> type;
    HRESULT hr = MFCreateMediaType(type.out());
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_INTERLACE_MODE, kInterlaceMixed);
    // With no size given the attribute is left out, and the transform has to learn the size from
    // the stream.
    if (SUCCEEDED(hr) && width != 0) {
        hr =
            type->SetUINT64(MF_MT_FRAME_SIZE, (uint64_t(uint32_t(width)) << 32) | uint32_t(height));
    }
    if (SUCCEEDED(hr) && numerator != 0) {
        hr = type->SetUINT64(MF_MT_FRAME_RATE,
                             (uint64_t(uint32_t(numerator)) << 32) | uint32_t(denominator));
        // For 30000/1001 frames per second this gives 1001 * 10000000 / 30000 = 333666 units,
        // rounded down.
        d->sample_duration = int64_t{denominator} * 10'000'000 / numerator;
    }
    if (SUCCEEDED(hr)) hr = d->transform->SetInputType(0, type.get(), 0);
    return hr;
}

// Copies the picture in `sample` into the packed NV12 buffer.
HRESULT copy_picture(H264Decoder* d, IMFSample* sample) {
    Ref<IMFMediaBuffer> buffer;
    HRESULT hr = sample->ConvertToContiguousBuffer(buffer.out());
    if (FAILED(hr)) return hr;
    const uint64_t byte_size = d->frame.byte_size;
    Ref<IMF2DBuffer> two_d;
    bool packed = false;
    if (SUCCEEDED(buffer->QueryInterface(IID_IMF2DBuffer, reinterpret_cast<void**>(two_d.out())))) {
        DWORD contiguous = 0;
        // Another length means the contiguous form is not the packed layout expected, so the
        // stride-aware copy below takes over.
        if (SUCCEEDED(two_d->GetContiguousLength(&contiguous)) && contiguous == byte_size) {
            hr = two_d->ContiguousCopyTo(d->nv12, contiguous);
            // Wine has no ContiguousCopyTo; the buffer's lock gives the same
            // packed bytes.
            if (hr != E_NOTIMPL) return hr;
            packed = true;
        }
    }
    BYTE* bytes = nullptr;
    DWORD most = 0, length = 0;
    hr = buffer->Lock(&bytes, &most, &length);
    if (FAILED(hr)) return hr;
    if (packed) {
        hr = most >= byte_size ? S_OK : MF_E_BUFFERTOOSMALL;
        if (SUCCEEDED(hr)) std::memcpy(d->nv12, bytes, byte_size);
        buffer->Unlock();
        return hr;
    }
    const uint32_t width = d->frame.width, stride = d->stride;
    // NV12 has a luma row per line and half as many chroma rows of equal byte width: 1088 lines
    // make 1632 rows.
    const uint32_t rows = d->frame.height * 3 / 2;
    // The last row needs no padding after it. Width 1920, stride 2048 and 1632 rows need 1920 +
    // 2048 * 1631 = 3342208 bytes.
    if (length < uint64_t{width} + uint64_t{stride} * (rows - 1)) {
        buffer->Unlock();
        return MF_E_BUFFERTOOSMALL;
    }
    if (stride == width) {
        std::memcpy(d->nv12, bytes, byte_size);
    } else {
        for (uint32_t r = 0; r < rows; ++r) {
            std::memcpy(d->nv12 + size_t{r} * width, bytes + size_t{r} * stride, width);
        }
    }
    buffer->Unlock();
    return S_OK;
}

HRESULT make_output_sample(const H264Decoder* d, IMFSample** out) {
    const MFT_OUTPUT_STREAM_INFO& info = d->output_info;
    // A transform that states no size gets room for one packed picture.
    const DWORD size = info.cbSize ? info.cbSize : static_cast<DWORD>(d->frame.byte_size);
    // Media Foundation expects the alignment minus one here, so 16 bytes is passed as 15.
    const DWORD alignment = info.cbAlignment ? info.cbAlignment - 1 : 0;
    Ref<IMFMediaBuffer> buffer;
    HRESULT hr = MFCreateAlignedMemoryBuffer(size, alignment, buffer.out());
    Ref<IMFSample> sample;
    if (SUCCEEDED(hr)) hr = MFCreateSample(sample.out());
    // The sample takes its own reference to the buffer, so the local one may go at the end of the
    // function.
    if (SUCCEEDED(hr)) hr = sample->AddBuffer(buffer.get());
    if (SUCCEEDED(hr)) *out = sample.release();
    return hr;
}

} // namespace

H264Decoder* h264_decoder_create_over(TransformMaker make, void* context, int32_t width,
                                      int32_t height, int32_t rate_numerator,
                                      int32_t rate_denominator, int32_t* result) {
    int32_t ignored = 0;
    int32_t& code = result ? *result : ignored;
    // Negative sizes or rates would reach the transform as huge unsigned ones.
    if ((width == 0) != (height == 0) || (rate_numerator == 0) != (rate_denominator == 0) ||
        width < 0 || height < 0 || rate_numerator < 0 || rate_denominator < 0) {
        code = static_cast<int32_t>(E_INVALIDARG);
        return nullptr;
    }
    // Zeroed memory lets destroy run on a decoder that failed at any later step.
    auto* d = static_cast<H264Decoder*>(std::calloc(1, sizeof(H264Decoder)));
    if (!d) {
        code = static_cast<int32_t>(E_OUTOFMEMORY);
        return nullptr;
    }
    d->created_width = static_cast<uint32_t>(width);
    d->created_height = static_cast<uint32_t>(height);

    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(hr)) {
        d->com_initialised = 1;
    } else if (hr == RPC_E_CHANGED_MODE) {
        // The thread already chose a single-threaded apartment; the transform
        // works in it, and it is not ours to uninitialise.
        hr = S_OK;
    }
    if (SUCCEEDED(hr)) {
        hr = MFStartup(kMediaFoundationVersion, MFSTARTUP_LITE);
        if (SUCCEEDED(hr)) d->media_foundation_started = 1;
    }
    if (SUCCEEDED(hr)) {
        int32_t made = 0;
        d->transform = make(context, &made);
        // A maker that answers null with a success code is reported as E_FAIL, so a null decoder
        // never comes with success.
        hr = d->transform ? S_OK : (FAILED(made) ? HRESULT(made) : E_FAIL);
    }
    if (SUCCEEDED(hr)) {
        Ref<IMFAttributes> attributes;
        // Without low latency the transform may hold pictures back for
        // reordering that these streams never need; a transform that cannot
        // do without is still usable.
        if (SUCCEEDED(d->transform->GetAttributes(attributes.out())) && attributes.get()) {
            attributes->SetUINT32(MF_LOW_LATENCY, TRUE);
        }
        hr = set_input_type(d, width, height, rate_numerator, rate_denominator);
    }
    // The input type comes first, because the decoder transform's output types depend on it.
    if (SUCCEEDED(hr)) hr = select_output_type(d);
    if (SUCCEEDED(hr)) hr = d->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
    if (SUCCEEDED(hr)) hr = d->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
    code = static_cast<int32_t>(hr);
    if (FAILED(hr)) {
        // The code is already stored for the caller, since destroy frees the decoder together with
        // its last error.
        h264_decoder_destroy(d);
        return nullptr;
    }
    return d;
}

H264Decoder* h264_decoder_create(int32_t width, int32_t height, int32_t rate_numerator,
                                 int32_t rate_denominator, int32_t* result) {
    return h264_decoder_create_over(make_system_transform, nullptr, width, height, rate_numerator,
                                    rate_denominator, result);
}

void h264_decoder_destroy(H264Decoder* d) {
    if (!d) return;
    // The transform must go before Media Foundation and COM shut down, and these end in the
    // reverse order of their start.
    if (d->transform) d->transform->Release();
    if (d->media_foundation_started) MFShutdown();
    if (d->com_initialised) CoUninitialize();
    std::free(d->nv12);
    std::free(d);
}

int h264_submit(H264Decoder* d, const uint8_t* bytes, uint32_t length, int64_t time) {
    if (!d) return -1;
    // After a drain, input is refused until a flush, even while pictures are still coming out.
    if (!bytes || length == 0 || d->draining) return fail(d, E_INVALIDARG);
    Ref<IMFMediaBuffer> buffer;
    HRESULT hr = MFCreateMemoryBuffer(length, buffer.out());
    BYTE* into = nullptr;
    if (SUCCEEDED(hr)) hr = buffer->Lock(&into, nullptr, nullptr);
    if (SUCCEEDED(hr)) {
        // The bytes are copied into a buffer of our own, so the caller may reuse its memory as
        // soon as submit returns.
        std::memcpy(into, bytes, length);
        buffer->Unlock();
        hr = buffer->SetCurrentLength(length);
    }
    Ref<IMFSample> sample;
    if (SUCCEEDED(hr)) hr = MFCreateSample(sample.out());
    if (SUCCEEDED(hr)) hr = sample->AddBuffer(buffer.get());
    if (SUCCEEDED(hr)) hr = sample->SetSampleTime(time);
    if (SUCCEEDED(hr) && d->sample_duration >= 1)
        hr = sample->SetSampleDuration(d->sample_duration);
    if (FAILED(hr)) return fail(d, hr);
    hr = d->transform->ProcessInput(0, sample.get(), 0);
    // This is flow control, not a failure: last_error stays unchanged and the sample is dropped,
    // so the caller submits the same bytes again.
    if (hr == MF_E_NOTACCEPTING) return 1;
    if (FAILED(hr)) return fail(d, hr);
    return 0;
}

// Asks the transform until it gives a picture, wants input, ends or fails. A changed output type
// and an empty success both lead to another round inside the same call.
int h264_receive(H264Decoder* d, FrameInfo* frame) {
    if (!d) return -1;
    if (!frame) return fail(d, E_POINTER);
    if (d->end_of_stream_delivered) return 2;
    constexpr DWORD kTransformSupplies =
        MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES;
    int empty_answers = 0;
    Ref<IMFSample> ours;
    for (;;) {
        HRESULT hr = S_OK;
        // A transform that can supply samples is given none; otherwise one sample of ours is made
        // and reused for the rounds of this call.
        if (!(d->output_info.dwFlags & kTransformSupplies) && !ours.get()) {
            hr = make_output_sample(d, ours.out());
            if (FAILED(hr)) return fail(d, hr);
        }
        MFT_OUTPUT_DATA_BUFFER output{};
        output.dwStreamID = 0;
        output.pSample = ours.get();
        DWORD status = 0;
        hr = d->transform->ProcessOutput(0, 1, &output, &status);
        // The caller of ProcessOutput owns any event collection it returns, even when the call
        // fails.
        if (output.pEvents) output.pEvents->Release();
        Ref<IMFSample> theirs;
        // A sample from the transform carries a reference that is now ours to release; our own
        // sample must not be released twice.
        if (output.pSample && output.pSample != ours.get()) theirs.reset(output.pSample);
        IMFSample* picture = theirs.get() ? theirs.get() : output.pSample;

        if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
            // The next sample must fit the new type.
            ours.reset();
            // Replaces the buffer, stride and description before the next request, so the
            // following picture is copied with its new size.
            hr = select_output_type(d);
            if (FAILED(hr)) return fail(d, hr);
            continue;
        }
        if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
            // While draining, a transform with nothing more to give has reached the end; otherwise
            // the caller just has to submit more.
            d->end_of_stream_delivered = d->draining;
            return d->draining ? 2 : 1;
        }
        if (FAILED(hr)) return fail(d, hr);
        if (!picture || (output.dwStatus & MFT_OUTPUT_DATA_BUFFER_NO_SAMPLE) ==
                            MFT_OUTPUT_DATA_BUFFER_NO_SAMPLE) {
            // The first 63 empty answers ask again and the 64th gives up. Receive starts counting
            // afresh on each call.
            if (++empty_answers < kMostEmptyAnswers) continue;
            d->end_of_stream_delivered = d->draining;
            return d->draining ? 2 : 1;
        }
        // The picture is copied out before the sample's reference goes at the end of this round,
        // so frame->data does not depend on the sample.
        hr = copy_picture(d, picture);
        if (FAILED(hr)) return fail(d, hr);
        LONGLONG time = 0;
        const bool timed = SUCCEEDED(picture->GetSampleTime(&time));
        *frame = d->frame;
        frame->data = d->nv12;
        frame->time = timed ? time : 0;
        frame->time_valid = timed ? 1 : 0;
        return 0;
    }
}

int h264_drain(H264Decoder* d) {
    if (!d) return -1;
    // A repeated drain succeeds without sending the messages again.
    if (d->draining) return 0;
    HRESULT hr = d->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
    if (SUCCEEDED(hr)) hr = d->transform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
    if (FAILED(hr)) return fail(d, hr);
    // Set only when both messages were accepted, so a failed drain still lets the caller submit.
    d->draining = 1;
    return 0;
}

// Empties the transform, then announces a new stream. The drain flags are cleared only if both
// messages succeed; the output type and buffer are kept.
int h264_flush(H264Decoder* d) {
    if (!d) return -1;
    HRESULT hr = d->transform->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
    if (SUCCEEDED(hr)) hr = d->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
    if (FAILED(hr)) return fail(d, hr);
    d->draining = 0;
    d->end_of_stream_delivered = 0;
    return 0;
}

int32_t h264_last_error(const H264Decoder* d) {
    return d ? d->last_error : static_cast<int32_t>(E_POINTER);
}

} // namespace nx::movie
