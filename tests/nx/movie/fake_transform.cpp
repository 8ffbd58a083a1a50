/*
 * Plays scripted answers back to code that drives an IMFTransform and logs its calls.
 * GetOutputAvailableType builds media types from `types`, SetOutputType keeps the chosen size and
 * stride in `current_`, and ProcessOutput pops one entry of `outputs` and may have write_picture
 * fill a buffer sized by `current_`. An output type has to be set before the first picture,
 * because until then the size is 0 x 0. A scripted stream change swaps `types` but not `current_`,
 * so pictures keep the old layout until the caller sets a type again.
 */
#include "tests/nx/movie/fake_transform.h"

#include <mferror.h>

namespace nx::movie::test {

// The fractional part of both offsets stays 0 from the initialisation, so the area starts on whole
// pixels.
MFVideoArea video_area(int16_t x, int16_t y, LONG cx, LONG cy) {
    MFVideoArea a{};
    a.OffsetX.value = x;
    a.OffsetY.value = y;
    a.Area.cx = cx;
    a.Area.cy = cy;
    return a;
}

// Only the low 8 bits are kept: row 5, column 3 gives (155 + 21) ^ 1 = 177, and row 10, column 0
// gives 310 ^ 2 = 308, stored as 52. Row 0, column 34 gives 0xEE, so that value alone does not
// prove a padding byte.
uint8_t pattern_byte(uint32_t row, uint32_t column) {
    return static_cast<uint8_t>((row * 31u + column * 7u) ^ (row >> 2));
}

FakeTransform::FakeTransform() = default;

FakeTransform::~FakeTransform() {
    if (input_type) input_type->Release();
    if (last_own_sample) last_own_sample->Release();
    if (attributes) attributes->Release();
}

HRESULT FakeTransform::QueryInterface(REFIID riid, void** out) {
    if (riid == __uuidof(IUnknown) || riid == IID_IMFTransform) {
        *out = static_cast<IMFTransform*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG FakeTransform::AddRef() {
    return ++refs_;
}

// The test owns the object; its count only shows who still holds it.
ULONG FakeTransform::Release() {
    // The count starts at 1, so references() is back at 1 once a caller has balanced its calls.
    // Reaching 0 deletes nothing.
    return --refs_;
}

HRESULT FakeTransform::GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) {
    return E_NOTIMPL;
}
HRESULT FakeTransform::GetStreamCount(DWORD*, DWORD*) {
    return E_NOTIMPL;
}
HRESULT FakeTransform::GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) {
    return E_NOTIMPL;
}
HRESULT FakeTransform::GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) {
    return E_NOTIMPL;
}

HRESULT FakeTransform::GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) {
    if (FAILED(stream_info_result)) return stream_info_result;
    *info = stream_info;
    // Added on top of the flags in stream_info, so what is announced here and the buffer
    // write_picture picks follow the same switch.
    if (provides_samples) info->dwFlags |= MFT_OUTPUT_STREAM_PROVIDES_SAMPLES;
    return S_OK;
}

HRESULT FakeTransform::GetAttributes(IMFAttributes** out) {
    // Made on the first call and kept, so later calls hand out the same store and a test can read
    // what the caller set in it.
    if (!attributes) {
        const HRESULT hr = MFCreateAttributes(&attributes, 4);
        if (FAILED(hr)) return hr;
    }
    attributes->AddRef();
    *out = attributes;
    return S_OK;
}

HRESULT FakeTransform::GetInputStreamAttributes(DWORD, IMFAttributes**) {
    return E_NOTIMPL;
}
HRESULT FakeTransform::GetOutputStreamAttributes(DWORD, IMFAttributes**) {
    return E_NOTIMPL;
}
HRESULT FakeTransform::DeleteInputStream(DWORD) {
    return E_NOTIMPL;
}
HRESULT FakeTransform::AddInputStreams(DWORD, DWORD*) {
    return E_NOTIMPL;
}
HRESULT FakeTransform::GetInputAvailableType(DWORD, DWORD, IMFMediaType**) {
    return E_NOTIMPL;
}

HRESULT FakeTransform::GetOutputAvailableType(DWORD, DWORD index, IMFMediaType** out) {
    if (index >= types.size()) return MF_E_NO_MORE_TYPES;
    const FakeType& t = types[index];
    IMFMediaType* type = nullptr;
    HRESULT hr = MFCreateMediaType(&type);
    if (FAILED(hr)) return hr;
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, t.subtype);
    // Width goes in the high half, height in the low: 1920 x 1088 becomes 0x0000078000000440.
    // SetOutputType splits it the same way.
    type->SetUINT64(MF_MT_FRAME_SIZE, (uint64_t{t.width} << 32) | t.height);
    if (t.minimum_aperture) {
        type->SetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE,
                      reinterpret_cast<const UINT8*>(&*t.minimum_aperture), sizeof(MFVideoArea));
    }
    if (t.geometric_aperture) {
        type->SetBlob(MF_MT_GEOMETRIC_APERTURE,
                      reinterpret_cast<const UINT8*>(&*t.geometric_aperture), sizeof(MFVideoArea));
    }
    // A negative stride travels as its two's complement, -1920 as 0xFFFFF880, and SetOutputType
    // casts it back.
    if (t.stride) type->SetUINT32(MF_MT_DEFAULT_STRIDE, static_cast<UINT32>(*t.stride));
    *out = type;
    return S_OK;
}

HRESULT FakeTransform::SetInputType(DWORD, IMFMediaType* type, DWORD) {
    if (FAILED(set_input_result)) return set_input_result;
    if (input_type) input_type->Release();
    input_type = type;
    if (type) type->AddRef();
    return S_OK;
}

HRESULT FakeTransform::SetOutputType(DWORD, IMFMediaType* type, DWORD) {
    if (FAILED(set_output_result)) return set_output_result;
    UINT64 size = 0;
    type->GetUINT64(MF_MT_FRAME_SIZE, &size);
    // Cleared first so that the stride of an earlier type cannot survive into a type that has
    // none. A missing stride makes write_picture use the width.
    current_ = {};
    current_.width = static_cast<uint32_t>(size >> 32);
    current_.height = static_cast<uint32_t>(size);
    UINT32 stride = 0;
    if (SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride))) {
        current_.stride = static_cast<int32_t>(stride);
    }
    ++output_types_set;
    return S_OK;
}

HRESULT FakeTransform::GetInputCurrentType(DWORD, IMFMediaType**) {
    return E_NOTIMPL;
}
HRESULT FakeTransform::GetOutputCurrentType(DWORD, IMFMediaType**) {
    return E_NOTIMPL;
}
HRESULT FakeTransform::GetInputStatus(DWORD, DWORD*) {
    return E_NOTIMPL;
}
HRESULT FakeTransform::GetOutputStatus(DWORD*) {
    return E_NOTIMPL;
}
HRESULT FakeTransform::SetOutputBounds(LONGLONG, LONGLONG) {
    return E_NOTIMPL;
}
HRESULT FakeTransform::ProcessEvent(DWORD, IMFMediaEvent*) {
    return E_NOTIMPL;
}

HRESULT FakeTransform::ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) {
    messages.push_back(message);
    return S_OK;
}

HRESULT FakeTransform::ProcessInput(DWORD, IMFSample* sample, DWORD) {
    // -1 in the log means that the sample carried no time or duration. All three entries are
    // logged before the answer is chosen, so refused samples are listed too.
    LONGLONG time = -1, duration = -1;
    if (FAILED(sample->GetSampleTime(&time))) time = -1;
    if (FAILED(sample->GetSampleDuration(&duration))) duration = -1;
    DWORD length = 0;
    sample->GetTotalLength(&length);
    input_times.push_back(time);
    input_durations.push_back(duration);
    input_lengths.push_back(length);
    if (inputs.empty()) return S_OK;
    const HRESULT hr = inputs.front();
    inputs.pop_front();
    return hr;
}

HRESULT FakeTransform::write_picture(const Output& o, MFT_OUTPUT_DATA_BUFFER& out) {
    // NV12 has half as many chroma rows as luma rows: height 1088 gives 1088 + 544 = 1632 rows.
    const uint32_t width = current_.width, rows = current_.height * 3 / 2;
    const uint32_t stride =
        current_.stride && *current_.stride > 0 ? static_cast<uint32_t>(*current_.stride) : width;
    IMFSample* own = nullptr;
    IMFMediaBuffer* buffer = nullptr;
    HRESULT hr = S_OK;
    if (o.two_d) {
        // The platform's own 2D buffer, whatever pitch it chooses.
        hr =
            MFCreate2DMediaBuffer(width, current_.height, MFVideoFormat_NV12.Data1, FALSE, &buffer);
        IMF2DBuffer* two_d = nullptr;
        if (SUCCEEDED(hr)) hr = buffer->QueryInterface(IID_IMF2DBuffer, (void**)&two_d);
        BYTE* scan = nullptr;
        LONG pitch = 0;
        if (SUCCEEDED(hr)) hr = two_d->Lock2D(&scan, &pitch);
        if (SUCCEEDED(hr)) {
            for (uint32_t r = 0; r < rows; ++r) {
                for (uint32_t c = 0; c < width; ++c)
                    scan[size_t{r} * pitch + c] = pattern_byte(r, c);
            }
            two_d->Unlock2D();
        }
        if (two_d) two_d->Release();
    } else {
        // A set length cuts the picture short or runs the pattern on past the last row. With
        // stride 80 and height 48 the default is 80 * 72 = 5760 bytes.
        const uint32_t length = o.length ? o.length : stride * rows;
        if (provides_samples || !out.pSample) {
            hr = MFCreateMemoryBuffer(length, &buffer);
        } else {
            hr = out.pSample->GetBufferByIndex(0, &buffer);
        }
        BYTE* bytes = nullptr;
        DWORD most = 0;
        if (SUCCEEDED(hr)) hr = buffer->Lock(&bytes, &most, nullptr);
        if (SUCCEEDED(hr)) {
            // Nothing is written into an offered buffer that is too small, but the scripted answer
            // has already been popped.
            if (most < length) {
                hr = MF_E_BUFFERTOOSMALL;
            } else {
                for (uint32_t k = 0; k < length; ++k) {
                    const uint32_t r = k / stride, c = k % stride;
                    bytes[k] = c < width ? pattern_byte(r, c) : 0xEE;
                }
            }
            buffer->Unlock();
        }
        if (SUCCEEDED(hr)) hr = buffer->SetCurrentLength(length);
    }
    // Has to agree with the buffer choice above: only a picture written into the caller's own
    // sample may go without a new one.
    const bool replaces = o.two_d || provides_samples || !out.pSample;
    if (SUCCEEDED(hr) && replaces) {
        hr = MFCreateSample(&own);
        if (SUCCEEDED(hr)) hr = own->AddBuffer(buffer);
    }
    IMFSample* target = replaces ? own : out.pSample;
    // An untimed picture leaves the time alone: a new sample has none, while an offered one keeps
    // what it had.
    if (SUCCEEDED(hr) && o.timed) hr = target->SetSampleTime(o.time);
    // AddBuffer took its own reference, so this one is dropped on success and failure alike.
    if (buffer) buffer->Release();
    if (FAILED(hr)) {
        if (own) own->Release();
        return hr;
    }
    // The creation reference moves to last_own_sample and the added one goes to the caller. A
    // sample the caller offered is replaced in `out` without a release, so the caller must still
    // hold its pointer.
    if (replaces) {
        if (last_own_sample) last_own_sample->Release();
        last_own_sample = own;
        own->AddRef();
        out.pSample = own;
    }
    return S_OK;
}

HRESULT FakeTransform::ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* out,
                                     DWORD* status) {
    ++process_output_calls;
    *status = 0;
    if (count != 1 || !out) return E_INVALIDARG;
    offered_length = 0;
    IMFMediaBuffer* offered = nullptr;
    // Measured before the script is consulted, so the length is known even when the answer is that
    // more input is needed.
    if (out[0].pSample && SUCCEEDED(out[0].pSample->GetBufferByIndex(0, &offered))) {
        offered->GetMaxLength(&offered_length);
        offered->Release();
    }
    if (outputs.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    // Copied, because pop_front destroys the entry.
    const Output o = outputs.front();
    outputs.pop_front();
    switch (o.answer) {
    case Answer::Picture:
        return write_picture(o, out[0]);
    case Answer::StreamChange:
        types = o.types;
        out[0].dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
        *status = MFT_PROCESS_OUTPUT_STATUS_NEW_STREAMS;
        return MF_E_TRANSFORM_STREAM_CHANGE;
    case Answer::NeedMore:
        return MF_E_TRANSFORM_NEED_MORE_INPUT;
    case Answer::Empty:
        return S_OK;
    case Answer::NoSample:
        out[0].dwStatus = MFT_OUTPUT_DATA_BUFFER_NO_SAMPLE;
        return S_OK;
    case Answer::Fail:
        return o.result;
    }
    return E_UNEXPECTED;
}

} // namespace nx::movie::test
