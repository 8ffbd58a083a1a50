// The audio voice against a fake engine: the open's stages and their undoing,
// the source format, the submit rules, flush, and the trace statistics under
// an injected clock.
#include "fake_xaudio2.h"

#include "nx/core/env_switch.h"
#include "nx/plat/audio_voice.h"
#include "nx/plat/audio_voice_seams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstring>
#include <string>
#include <vector>

namespace nx::plat::test {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr GUID kPcm = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// Contexts in the order their buffers ended. Tests read it straight after end_oldest() or
// audio_flush(), so the fake must run completions before those return.
std::vector<void*> completed;
void record_completion(void* context) {
    completed.push_back(context);
}

// Nanoseconds, moved only by the tests, which lets the trace intervals be checked to the last
// nanosecond without sleeping.
uint64_t fake_now = 0;
uint64_t fake_clock() {
    return fake_now;
}

// The voice and the fake engine are global to the process, so both are reset around every test.
// Table tests also call SetUp() themselves at the top of each case, to begin with a closed voice
// and zeroed counters.
class AudioVoice : public ::testing::Test {
protected:
    void SetUp() override {
        reset_fake_audio();
        reset_audio_voice_for_testing();
        set_audio_engine_create_for_testing(&fake_create);
        set_audio_clock_for_testing(&fake_clock);
        // A null value removes the variable. Both switches go by presence, so one inherited from
        // the shell would change the printed lines.
        SetEnvironmentVariableA("NX_MUTE", nullptr);
        SetEnvironmentVariableA("VORELIN_TRACE_AUDIO", nullptr);
        completed.clear();
        fake_now = 1'000'000'000;
    }
    void TearDown() override {
        reset_audio_voice_for_testing();
        set_audio_clock_for_testing(nullptr);
    }

    // Opens and returns what it printed.
    std::string open(uint32_t channels, int expected = 1) {
        // Only stderr is caught, and only for the open itself, so the returned text can be
        // compared whole.
        CaptureStderr();
        EXPECT_EQ(audio_open(&record_completion, channels), expected);
        return GetCapturedStderr();
    }
};

TEST_F(AudioVoice, OnlyStereoAndFivePointOneOpen) {
    for (uint32_t channels : {0u, 1u, 4u, 8u}) {
        SCOPED_TRACE(channels);
        // A refused channel count prints nothing, unlike a failed stage: it is turned down before
        // the engine is created.
        EXPECT_EQ(open(channels, 0), "");
        EXPECT_EQ(fake_audio().calls(), 0) << "no XAudio2 call";
        EXPECT_FALSE(audio_voice_open());
    }
}

// A frame is two bytes for each channel: 4 for stereo, 12 for 5.1, which gives 192000 and 576000
// bytes a second. The masks have one speaker bit per channel, two in 0x3 and six in 0x3F.
TEST_F(AudioVoice, SourceFormatFollowsTheChannelCount) {
    struct Case {
        uint32_t channels;
        DWORD mask;
        uint32_t frame;
    };
    for (const Case& c : {Case{2, 0x3, 4}, Case{6, 0x3F, 12}}) {
        SCOPED_TRACE(c.channels);
        // The stereo case leaves a voice open and the fake's counters used; without this the
        // counts below would add up over both cases.
        SetUp();
        const std::string line = open(c.channels);
        EXPECT_EQ(line, "QA_REAL_AUDIO_CLOCK device=open channels=" + std::to_string(c.channels) +
                            " master_volume=native trace=0\n");
        const WAVEFORMATEXTENSIBLE& f = fake_audio().format;
        EXPECT_EQ(f.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(f.Format.nChannels, c.channels);
        EXPECT_EQ(f.Format.nSamplesPerSec, 48000u);
        EXPECT_EQ(f.Format.nBlockAlign, c.frame);
        EXPECT_EQ(f.Format.nAvgBytesPerSec, c.frame * 48000);
        EXPECT_EQ(f.Format.wBitsPerSample, 16);
        // The bytes that WAVEFORMATEXTENSIBLE adds after the 18-byte WAVEFORMATEX: 40 - 18.
        EXPECT_EQ(f.Format.cbSize, 22);
        EXPECT_EQ(f.Samples.wValidBitsPerSample, 16);
        EXPECT_EQ(f.dwChannelMask, c.mask);
        EXPECT_TRUE(IsEqualGUID(f.SubFormat, kPcm));
        EXPECT_EQ(audio_bytes_per_frame(), c.frame);
        EXPECT_EQ(fake_audio().max_frequency_ratio, 2.0f);
        EXPECT_EQ(fake_audio().category, AudioCategory_GameEffects);
        EXPECT_EQ(fake_audio().starts, 1) << "the voice runs from the moment it is made";
        EXPECT_TRUE(fake_audio().master_volumes.empty()) << "not muted";
        EXPECT_EQ(fake_audio().engine_releases, 0);
        EXPECT_EQ(fake_audio().masters_destroyed, 0);
    }
}

TEST_F(AudioVoice, MutedByThePresenceOfTheSwitch) {
    // The value 0 is chosen because it still mutes: the switch is its presence, not its value.
    SetEnvironmentVariableA("NX_MUTE", "0");
    EXPECT_THAT(open(2), HasSubstr("master_volume=0 trace=0"));
    EXPECT_EQ(fake_audio().master_volumes, std::vector<float>{0.0f});
}

// Run with NX_HEADLESS set (the window's switch is read once per process).
TEST_F(AudioVoice, HeadlessRunsAreMuted) {
    if (!env::present("NX_HEADLESS")) GTEST_SKIP() << "needs NX_HEADLESS";
    // SetUp() removed NX_MUTE, so the mute can only come from the headless switch.
    EXPECT_THAT(open(2), HasSubstr("master_volume=0 trace=0"));
    EXPECT_EQ(fake_audio().master_volumes, std::vector<float>{0.0f});
}

TEST_F(AudioVoice, EachFailedStagePrintsItsLineAndUndoesTheOpen) {
    struct Case {
        const char* name;
        // Names the result in the fake that is made to fail, so that one loop body serves every
        // stage.
        HRESULT FakeAudio::*stage;
        const char* line;
        // What has to be undone grows with the stage reached: nothing if the engine was not made,
        // the engine alone if the master voice failed, the source voice as well if only its start
        // failed.
        int engine_releases, masters_destroyed, sources_destroyed;
    };
    const Case cases[] = {
        {"engine", &FakeAudio::create_result,
         "QA_REAL_AUDIO_CLOCK device=failed stage=engine hr=0x80004005\n", 0, 0, 0},
        {"master", &FakeAudio::master_result,
         "QA_REAL_AUDIO_CLOCK device=failed stage=master hr=0x80004005\n", 1, 0, 0},
        {"mute", &FakeAudio::master_volume_result,
         "QA_REAL_AUDIO_CLOCK device=failed stage=mute hr=0x80004005\n", 1, 1, 0},
        {"source", &FakeAudio::source_result,
         "QA_REAL_AUDIO_CLOCK device=failed stage=source_create_or_start\n", 1, 1, 0},
        {"start", &FakeAudio::start_result,
         "QA_REAL_AUDIO_CLOCK device=failed stage=source_create_or_start\n", 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Without the switch the master volume is not touched, and the mute stage could not fail.
        // The empty value counts as present.
        SetEnvironmentVariableA("NX_MUTE", "");
        fake_audio().*c.stage = E_FAIL;
        EXPECT_EQ(open(2, 0), c.line);
        EXPECT_EQ(fake_audio().engine_releases, c.engine_releases);
        EXPECT_EQ(fake_audio().masters_destroyed, c.masters_destroyed);
        EXPECT_EQ(fake_audio().sources_destroyed, c.sources_destroyed);
        EXPECT_FALSE(audio_voice_open());
        // After a failed open the other calls still answer, each with 0, and do not reach a voice
        // that was undone.
        const int16_t samples[2] = {};
        EXPECT_EQ(audio_submit(samples, sizeof samples, nullptr), 0);
        EXPECT_EQ(audio_samples_played(), 0u);
        EXPECT_EQ(audio_flush(), 0);
    }
}

// A size is accepted when it is not zero, is a whole number of frames and is at most 0x80000000
// bytes. With a frame of 1 every size is whole, so 0x80000001 is refused by the limit alone.
// 0x100000004 cut to 32 bits would be 4 and pass, so the check has to be made on the full 64 bits.
TEST_F(AudioVoice, SizeRule) {
    struct Case {
        uint64_t bytes;
        uint32_t frame;
        bool accepted;
    };
    for (const Case& c : {Case{0, 4, false}, Case{4, 4, true}, Case{6, 4, false},
                          Case{12, 12, true}, Case{8, 12, false}, Case{0x80000000ull, 4, true},
                          Case{0x80000001ull, 1, false}, Case{0x100000004ull, 4, false}}) {
        EXPECT_EQ(audio_submit_size_accepted(c.bytes, c.frame), c.accepted)
            << c.bytes << " bytes, frame " << c.frame;
    }
}

TEST_F(AudioVoice, SubmitCopiesAndEveryBufferEndsOnceWithItsContext) {
    open(2);
    int16_t samples[4] = {1, -2, 3, -4};
    // Six bytes are one and a half stereo frames.
    EXPECT_EQ(audio_submit(samples, 6, &samples), 0) << "not whole frames";
    EXPECT_EQ(audio_submit(samples, 0, &samples), 0);
    EXPECT_EQ(fake_audio().submits, 0);
    int contexts[2];
    ASSERT_EQ(audio_submit(samples, sizeof samples, &contexts[0]), 1);
    // Overwriting the samples shows whether the queued bytes are still the old ones. The caller
    // may reuse its memory as soon as the submit returns.
    std::memset(samples, 0x55, sizeof samples); // reused at once by the caller
    ASSERT_EQ(audio_submit(samples, 4, &contexts[1]), 1);
    EXPECT_EQ(audio_pending_buffers(), 2);
    ASSERT_EQ(fake_audio().queued.size(), 2u);
    const XAUDIO2_BUFFER& first = fake_audio().queued[0];
    EXPECT_EQ(first.Flags, 0u);
    EXPECT_EQ(first.AudioBytes, 8u);
    // All zero asks XAudio2 to play the whole buffer once, without a loop. The fields are
    // unsigned, so negative values cannot cancel out in the sum.
    EXPECT_EQ(first.PlayBegin + first.PlayLength + first.LoopBegin + first.LoopLength +
                  first.LoopCount,
              0u);
    const int16_t expected[4] = {1, -2, 3, -4};
    EXPECT_EQ(std::memcmp(fake_audio().queued_bytes[0].data(), expected, 8), 0);
    EXPECT_NE(first.pAudioData, reinterpret_cast<const BYTE*>(samples)) << "XAudio2 plays a copy";

    fake_audio().end_oldest();
    fake_audio().end_oldest();
    EXPECT_EQ(completed, (std::vector<void*>{&contexts[0], &contexts[1]}));
    EXPECT_EQ(audio_pending_buffers(), 0);

    // Pending was 0 and two completions had run before this submit; both numbers must stay. A
    // caller cannot count on the completion to clean up the context of a refused buffer.
    fake_audio().submit_result = E_FAIL;
    EXPECT_EQ(audio_submit(samples, 4, &contexts[0]), 0);
    EXPECT_EQ(audio_pending_buffers(), 0) << "a refused buffer is not pending";
    EXPECT_EQ(completed.size(), 2u) << "and gets no completion";
}

TEST_F(AudioVoice, FlushCallsXAudio2OnlyWithBuffersPending) {
    open(2);
    // With nothing queued the flush answers 0, and the fake's counter shows that the engine was
    // not asked.
    EXPECT_EQ(audio_flush(), 0);
    EXPECT_EQ(fake_audio().flushes, 0);
    // The voice is stopped first, as the service does before a flush, and the three buffers stay
    // queued until then.
    audio_set_running(0);
    const int16_t samples[2] = {};
    int contexts[3];
    for (int& c : contexts) ASSERT_EQ(audio_submit(samples, sizeof samples, &c), 1);
    EXPECT_EQ(audio_flush(), 1);
    EXPECT_EQ(completed, (std::vector<void*>{&contexts[0], &contexts[1], &contexts[2]}));
    EXPECT_EQ(audio_pending_buffers(), 0);

    // A buffer has to be pending, or the flush would return 0 before it reached the failing call.
    ASSERT_EQ(audio_submit(samples, sizeof samples, &contexts[0]), 1);
    fake_audio().flush_result = E_FAIL;
    EXPECT_EQ(audio_flush(), 0) << "a failed flush call";
}

TEST_F(AudioVoice, RunningVolumeAndPlayedGoToTheSourceVoice) {
    open(2);
    audio_set_running(0);
    audio_set_running(1);
    EXPECT_EQ(fake_audio().stops, 1);
    // One start comes from the open, the other from audio_set_running(1).
    EXPECT_EQ(fake_audio().starts, 2);
    audio_set_volume(0.25f);
    EXPECT_EQ(fake_audio().source_volumes, std::vector<float>{0.25f});
    fake_audio().samples_played = 4800;
    EXPECT_EQ(audio_samples_played(), 4800u);
}

// Four submits of 480 frames at chosen times give two lines whose numbers can be worked out by
// hand; a long run then reaches the limit on lines. Lines are printed from audio_submit(), so time
// passing without a submit prints nothing.
TEST_F(AudioVoice, TraceLinesComeEveryTwoSecondsAtMost120Times) {
    SetEnvironmentVariableA("VORELIN_TRACE_AUDIO", "");
    // The trace counts from the open, so every time below is an offset from this one.
    const uint64_t opened = fake_now;
    EXPECT_THAT(open(2), HasSubstr("trace=1"));
    IXAudio2VoiceCallback* callback = fake_audio().callback;
    // The voice runs from the open on and asks for data before there is any. If this pass counted,
    // the first line would show two underruns.
    callback->OnVoiceProcessingPassStart(400); // before the first submit: no starvation

    // 960 samples are 480 stereo frames, the frames=480 of the lines.
    const int16_t samples[960] = {};
    CaptureStderr();
    fake_now = opened + 1'999'999'999;
    ASSERT_EQ(audio_submit(samples, sizeof samples, nullptr), 1);
    EXPECT_EQ(GetCapturedStderr(), "") << "nothing in the first 2 s";

    // The argument is in bytes: 400 bytes at 4 a frame are the 100 missing frames.
    callback->OnVoiceProcessingPassStart(400); // starving: 100 frames missing
    callback->OnVoiceProcessingPassStart(0);   // not starving
    // A stopped voice is expected to have no data. Were the 800 bytes counted, the line would show
    // 300 missing frames.
    audio_set_running(0);
    callback->OnVoiceProcessingPassStart(800); // stopped: not counted
    audio_set_running(1);
    fake_audio().samples_played = 960;
    CaptureStderr();
    // The first submit came at 1.999999999 s, so this one follows 10 ms later, which is max_gap.
    // It finds one buffer queued and leaves two: depth=1->2. The empty=1 fits the first submit,
    // which found none.
    fake_now = opened + 2'010'000'000;
    ASSERT_EQ(audio_submit(samples, sizeof samples, nullptr), 1);
    EXPECT_EQ(GetCapturedStderr(),
              "XAudio2 t=2.0s frames=480 submitted=960 played=960 depth=1->2 empty=1 "
              "underruns=1 missing=100 max_gap=10.0ms error=0\n");

    // The error is kept until the next line is due, two submits later, and appears there as
    // 0x8007000e.
    fake_audio().callback->OnVoiceError(nullptr, E_OUTOFMEMORY);
    CaptureStderr();
    // 1.999 s after the last line, one millisecond too early. The submit still counts: its gap is
    // the max_gap of the next line.
    fake_now = opened + 4'009'000'000;
    ASSERT_EQ(audio_submit(samples, sizeof samples, nullptr), 1);
    EXPECT_EQ(GetCapturedStderr(), "") << "lines come at least 2 s apart";
    // Exactly 2 s after the last line is enough. The submitted frames are a running total, 4 * 480
    // = 1920, while empty, underruns and missing have started again from zero.
    fake_now = opened + 4'010'000'000;
    CaptureStderr();
    ASSERT_EQ(audio_submit(samples, sizeof samples, nullptr), 1);
    EXPECT_EQ(GetCapturedStderr(),
              "XAudio2 t=4.0s frames=480 submitted=1920 played=960 depth=3->4 empty=0 "
              "underruns=0 missing=0 max_gap=1999.0ms error=0x8007000e\n");

    CaptureStderr();
    // Each step is 2 s, so each of the 200 submits would be due a line. Two were printed above,
    // which leaves 118 of the 120.
    for (int i = 0; i < 200; ++i) {
        fake_now += 2'000'000'000;
        audio_submit(samples, sizeof samples, nullptr);
    }
    const std::string rest = GetCapturedStderr();
    size_t lines = 0;
    for (char c : rest) lines += c == '\n';
    EXPECT_EQ(lines, 118u) << "120 lines in all";
    EXPECT_EQ(audio_trace_lines(), 120u);
    while (!fake_audio().queued.empty()) fake_audio().end_oldest();
}

// A device whose audio client is asked for as the engine's mastering voice
// will: the activation and the mix format each can fail, or answer success
// with nothing.
struct ClientAnswers {
    // Names the case in failure messages. `client` and `format` say whether a pointer is handed
    // out, separately from the result, so that success with a null pointer can be tried.
    const char* what;
    HRESULT activate;
    bool client;
    HRESULT mix;
    bool format;
    HRESULT expected;
};

// Counts references without deleting itself, since each case keeps it on the stack. The methods
// that the check does not need answer E_NOTIMPL.
class FakeClient : public IAudioClient {
public:
    FakeClient(HRESULT mix, bool format) : mix_(mix), format_(format) {}
    // The one reference stands for what a real Activate() hands to its caller; releasing it brings
    // the count to 0.
    ULONG refs = 1;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE, DWORD, REFERENCE_TIME, REFERENCE_TIME,
                                         const WAVEFORMATEX*, LPCGUID) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*,
                                                WAVEFORMATEX**) override {
        return E_NOTIMPL;
    }
    // The format comes from CoTaskMemAlloc because the caller of GetMixFormat has to free it with
    // CoTaskMemFree. Its fields are not filled in, so the check may go by the pointer but not by
    // the contents.
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
        *format =
            format_ ? static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX))) : nullptr;
        return mix_;
    }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Start() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetService(REFIID, void**) override { return E_NOTIMPL; }

private:
    HRESULT mix_;
    bool format_;
};

// Hands out the given client, or null, together with the given result. Its own reference counts
// are fixed numbers, because the device also lives on the stack and no case checks them.
class FakeDevice : public IMMDevice {
public:
    FakeDevice(HRESULT activate, FakeClient* client) : activate_(activate), client_(client) {}
    bool asked_for_client = false;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** out) override {
        // Remembers whether the interface asked for was the audio client, so that a check asking
        // for another one fails the test.
        asked_for_client = IsEqualIID(iid, __uuidof(IAudioClient));
        *out = client_;
        return activate_;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetState(DWORD*) override { return E_NOTIMPL; }

private:
    HRESULT activate_;
    FakeClient* client_;
};

// Failures are passed on as they are, and success with a null pointer becomes E_POINTER. The
// client has to be released on each path that received one, also when the mix format fails.
TEST(RenderEndpoint, AClientThatDoesNotAnswerIsRefusedBeforeTheEngineAsks) {
    const ClientAnswers cases[] = {
        {"answers", S_OK, true, S_OK, true, S_OK},
        {"activation fails", AUDCLNT_E_DEVICE_INVALIDATED, false, S_OK, true,
         AUDCLNT_E_DEVICE_INVALIDATED},
        {"activation gives no client", S_OK, false, S_OK, true, E_POINTER},
        {"mix format fails", S_OK, true, AUDCLNT_E_SERVICE_NOT_RUNNING, false,
         AUDCLNT_E_SERVICE_NOT_RUNNING},
        {"mix format gives nothing", S_OK, true, S_OK, false, E_POINTER},
    };
    for (const ClientAnswers& c : cases) {
        FakeClient client(c.mix, c.format);
        FakeDevice device(c.activate, c.client ? &client : nullptr);
        EXPECT_EQ(render_client_answers(&device), c.expected) << c.what;
        EXPECT_TRUE(device.asked_for_client) << c.what;
        // A client that was never handed out keeps its first reference, so 1 is right there.
        EXPECT_EQ(client.refs, c.client ? 0u : 1u) << c.what << ": the client is released";
    }
}

} // namespace
} // namespace nx::plat::test
