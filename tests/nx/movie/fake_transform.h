// A decoder transform the tests steer: the output types it offers (sizes,
// apertures, strides), its stream info, and a script of answers to
// ProcessOutput and ProcessInput, for what the system's transform cannot be
// made to do. It writes a known pattern as its pictures and records what the
// decoder asked of it.
#pragma once

#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace nx::movie::test {

struct FakeType {
    GUID subtype = MFVideoFormat_NV12;
    uint32_t width = 0, height = 0;
    std::optional<MFVideoArea> minimum_aperture, geometric_aperture;
    std::optional<int32_t> stride; // MF_MT_DEFAULT_STRIDE, absent when empty
};

MFVideoArea video_area(int16_t x, int16_t y, LONG cx, LONG cy);

enum class Answer {
    Picture,      // a picture of the current type in the pattern (see below)
    StreamChange, // the types become `types` of the answer; MF_E_TRANSFORM_STREAM_CHANGE
    NeedMore,     // MF_E_TRANSFORM_NEED_MORE_INPUT
    Empty,        // success, no sample touched
    NoSample,     // success with the no-sample status
    Fail,         // `result`
};

struct Output {
    Answer answer = Answer::Picture;
    // Picture: bytes of the buffer (0: stride × rows); whether it is a 2D
    // buffer (packed, made by the platform); whether it carries a time.
    uint32_t length = 0;
    bool two_d = false;
    bool timed = true;
    int64_t time = 0;
    std::vector<FakeType> types;   // StreamChange
    HRESULT result = E_UNEXPECTED; // Fail
};

// Byte (row, column) of a pattern picture; padding columns hold 0xEE.
uint8_t pattern_byte(uint32_t row, uint32_t column);

class FakeTransform : public IMFTransform {
public:
    FakeTransform();
    virtual ~FakeTransform();

    // Steering (before and between calls).
    std::vector<FakeType> types;
    MFT_OUTPUT_STREAM_INFO stream_info{0x7, 0, 0};
    std::deque<Output> outputs; // answers in order; NeedMore once empty
    std::deque<HRESULT> inputs; // ProcessInput answers; S_OK once empty
    HRESULT set_input_result = S_OK;
    HRESULT set_output_result = S_OK;
    HRESULT stream_info_result = S_OK;
    // Hands out samples of its own (as transforms that provide them do).
    bool provides_samples = false;

    // What the decoder did.
    std::vector<MFT_MESSAGE_TYPE> messages;
    IMFMediaType* input_type = nullptr; // the last one set (a reference)
    int output_types_set = 0;
    std::vector<int64_t> input_times, input_durations;
    std::vector<uint32_t> input_lengths;
    int process_output_calls = 0;
    DWORD offered_length = 0; // of the sample the decoder offered last; 0 for none
    // The last sample the fake handed out, with a reference of its own, to
    // check that the decoder let go of it.
    IMFSample* last_own_sample = nullptr;
    IMFAttributes* attributes = nullptr;
    ULONG references() const { return refs_; }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // IMFTransform
    HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) override;
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD*, DWORD*) override;
    HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override;
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) override;
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO*) override;
    HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes**) override;
    HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes**) override;
    HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes**) override;
    HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override;
    HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD*) override;
    HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override;
    HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD, DWORD, IMFMediaType**) override;
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD, IMFMediaType*, DWORD) override;
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD, IMFMediaType*, DWORD) override;
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, IMFMediaType**) override;
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, IMFMediaType**) override;
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD*) override;
    HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD*) override;
    HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override;
    HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent*) override;
    HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE, ULONG_PTR) override;
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD, IMFSample*, DWORD) override;
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER*, DWORD*) override;

private:
    HRESULT write_picture(const Output& o, MFT_OUTPUT_DATA_BUFFER& out);
    ULONG refs_ = 1;
    FakeType current_{}; // the output type set last
};

} // namespace nx::movie::test
