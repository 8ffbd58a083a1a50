/*
 * Plays the guest's PCM16 sound through an XAudio2 source voice and tells the caller when a buffer
 * is done. The open probes the default render endpoint, builds engine, mastering voice and source
 * voice, and publishes the source pointer last; until then the playback calls refuse or do
 * nothing. A submit copies the samples into a heap record that travels through XAudio2 as the
 * buffer context and comes back in OnBufferEnd, which runs the completion and frees it. Guest
 * threads and the processing thread share the state through atomics. With trace on, both also feed
 * counters that submits print.
 */
#include "nx/plat/audio_voice.h"

#include "nx/core/os.h"
#include "nx/plat/audio_switches.h"
#include "nx/plat/audio_voice_seams.h"
#include "nx/plat/window.h"

#include <objbase.h>
#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <xaudio2.h>

#include "nx/core/console.h"
#include <atomic>
#include <cstdio>
#include <vector>

namespace nx::plat {

namespace {

constexpr uint32_t kSampleRate = 48000;
constexpr uint64_t kLargestSubmit = 0x80000000ull;
constexpr uint64_t kPrintPeriodNs = 2'000'000'000ull;
constexpr uint32_t kMostTraceLines = 120;
// The Windows version the engine is asked to behave as.
constexpr DWORD kNtddiVersion = 0x0A000010;
constexpr UINT32 kVoiceNoSamplesPlayed = 0x100;

// KSDATAFORMAT_SUBTYPE_PCM, written out so no GUID library is needed.
constexpr GUID kSubtypePcm = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

using CreateWithVersion = HRESULT(WINAPI*)(IXAudio2**, UINT32, XAUDIO2_PROCESSOR, DWORD);

// The one voice of the process. The pointers are published once by the open
// and read by every guest thread afterwards.
struct VoiceState {
    HMODULE library = nullptr;
    CreateWithVersion create_with_version = nullptr;
    AudioEngineCreate create = nullptr;
    bool entries_looked_up = false;
    AudioEngineCreate create_for_testing = nullptr;

    std::atomic<IXAudio2*> engine{nullptr};
    // Null means closed. Its release store comes last in the open, so a thread that loads it
    // non-null also sees bytes_per_frame and the other values stored before.
    std::atomic<IXAudio2SourceVoice*> source{nullptr};
    std::atomic<AudioCompletion> completion{nullptr};
    std::atomic<uint32_t> bytes_per_frame{0};
    std::atomic<int32_t> pending{0};
    std::atomic<bool> running{false};
    std::atomic<bool> trace{false};
};

// Counted only while trace is on.
struct TraceStats {
    std::atomic<uint64_t> start_ns{0};
    std::atomic<uint64_t> next_print_ns{0};
    std::atomic<uint32_t> lines{0};
    std::atomic<uint64_t> frames_submitted{0};
    // This, starved_passes, empty_submits and largest_gap_ns cover one print period and go back to
    // 0 with each printed line; frames_submitted keeps adding up.
    std::atomic<uint64_t> missing_frames{0};
    std::atomic<uint32_t> starved_passes{0};
    std::atomic<uint32_t> empty_submits{0};
    std::atomic<uint64_t> last_submit_ns{0};
    std::atomic<uint64_t> largest_gap_ns{0};
    std::atomic<int32_t> last_voice_error{0};
    std::atomic<AudioClock> clock{nullptr};
};

VoiceState& voice_state() {
    static VoiceState state;
    return state;
}

TraceStats& trace_stats() {
    static TraceStats stats;
    return stats;
}

uint64_t now_ns() {
    const AudioClock clock = trace_stats().clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : nx::os::monotonic_ns();
}

// The buffer context XAudio2 hands back: the caller's context beside the copy
// it plays from.
struct SubmittedBuffer {
    void* context;
    std::vector<uint8_t> samples;
};

// noexcept turns an exception from the completion into std::terminate instead of letting it unwind
// into XAudio2's thread.
void run_completion(AudioCompletion completion, void* context) noexcept {
    if (completion != nullptr) completion(context);
}

// The source voice's callback. XAudio2 calls it on its processing thread; with
// trace off every pass costs one test.
struct Voice : IXAudio2VoiceCallback {
    void STDMETHODCALLTYPE OnVoiceProcessingPassStart(UINT32 bytes_required) override {
        if (bytes_required == 0) return;
        VoiceState& state = voice_state();
        if (!state.trace.load(std::memory_order_relaxed)) return;
        TraceStats& stats = trace_stats();
        // Silence is expected while stopped or before the first submit, so neither counts as an
        // underrun.
        if (!state.running.load(std::memory_order_relaxed) ||
            stats.frames_submitted.load(std::memory_order_relaxed) == 0)
            return;
        const uint32_t frame = state.bytes_per_frame.load(std::memory_order_relaxed);
        stats.starved_passes.fetch_add(1, std::memory_order_relaxed);
        // At six channels a frame is 12 bytes, so a pass short of 1920 bytes adds 160 missing
        // frames.
        if (frame != 0)
            stats.missing_frames.fetch_add(bytes_required / frame, std::memory_order_relaxed);
    }
    void STDMETHODCALLTYPE OnVoiceProcessingPassEnd() override {}
    void STDMETHODCALLTYPE OnStreamEnd() override {}
    void STDMETHODCALLTYPE OnBufferStart(void*) override {}
    void STDMETHODCALLTYPE OnBufferEnd(void* buffer_context) override {
        SubmittedBuffer* record = static_cast<SubmittedBuffer*>(buffer_context);
        VoiceState& state = voice_state();
        // The count drops before the completion runs, so a completion that reads
        // audio_pending_buffers no longer sees its own buffer.
        state.pending.fetch_sub(1, std::memory_order_acq_rel);
        run_completion(state.completion.load(std::memory_order_acquire), record->context);
        delete record;
    }
    void STDMETHODCALLTYPE OnLoopEnd(void*) override {}
    void STDMETHODCALLTYPE OnVoiceError(void*, HRESULT error) override {
        trace_stats().last_voice_error.store(error, std::memory_order_relaxed);
    }
};

// The source voice keeps a raw pointer to this object, so it must outlive the voice; static
// storage gives it the life of the process.
Voice& voice_callback() {
    static Voice callback;
    return callback;
}

// Packs the Win32 error into a failure HRESULT: error 126 (0x7E) becomes 0x8007007E. Even error 0
// gives 0x80070000, which still tests as failed.
HRESULT hresult_from_last_error() {
    return static_cast<HRESULT>(0x80070000u | (GetLastError() & 0xFFFFu));
}

// Picks the create entry in order: the test's, then XAudio2CreateWithVersionInfo, then plain
// XAudio2Create, which is looked up just when the versioned one is absent. The library lookup is
// tried once per process, even if it fails. The fields it fills are plain ones without a lock, so
// two opens must not run at the same time.
HRESULT create_engine(VoiceState& state, IXAudio2** engine) {
    if (state.create_for_testing != nullptr) return state.create_for_testing(engine, 0, Processor1);
    if (!state.entries_looked_up) {
        state.entries_looked_up = true;
        // Only the system folder: a copy beside the program must not be
        // picked up instead.
        state.library = LoadLibraryExA("xaudio2_9.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (state.library != nullptr) {
            state.create_with_version = reinterpret_cast<CreateWithVersion>(reinterpret_cast<void*>(
                GetProcAddress(state.library, "XAudio2CreateWithVersionInfo")));
            if (state.create_with_version == nullptr)
                state.create = reinterpret_cast<AudioEngineCreate>(
                    reinterpret_cast<void*>(GetProcAddress(state.library, "XAudio2Create")));
        }
    }
    if (state.create_with_version != nullptr)
        return state.create_with_version(engine, 0, Processor1, kNtddiVersion);
    if (state.create != nullptr) return state.create(engine, 0, Processor1);
    return hresult_from_last_error();
}

} // namespace

// Wine's engine also activates an audio client on the endpoint and reads its
// mix format without checking that the activation worked: when the sound
// server does not answer in time (seen on a loaded machine) it calls through a
// null client and ends the process. Ask the same way first.
HRESULT render_client_answers(IMMDevice* device) {
    IAudioClient* client = nullptr;
    HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                  reinterpret_cast<void**>(&client));
    if (SUCCEEDED(hr) && client == nullptr) hr = E_POINTER;
    if (SUCCEEDED(hr)) {
        WAVEFORMATEX* mix = nullptr;
        hr = client->GetMixFormat(&mix);
        if (SUCCEEDED(hr) && mix == nullptr) hr = E_POINTER;
        CoTaskMemFree(mix);
    }
    if (client != nullptr) client->Release();
    return hr;
}

namespace {

// The stage names the step that answered last, "endpoint" or "client", and goes into the open's
// failure line.
struct EndpointAnswer {
    HRESULT hr;
    const char* stage;
};

// Wine's engine takes the default render endpoint for the mastering voice
// without checking that there is one: with no audio device (no sound server
// reachable) the create dereferences null and ends the process. Ask for the
// endpoint the same way first, and for its client.
EndpointAnswer default_render_endpoint() {
    IMMDeviceEnumerator* enumerator = nullptr;
    HRESULT hr =
        CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                         __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr) || enumerator == nullptr) return {FAILED(hr) ? hr : E_POINTER, "endpoint"};
    IMMDevice* device = nullptr;
    hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
    if (SUCCEEDED(hr) && device == nullptr) hr = E_POINTER;
    EndpointAnswer answer{hr, "endpoint"};
    if (SUCCEEDED(hr)) answer = {render_client_answers(device), "client"};
    if (device != nullptr) device->Release();
    enumerator->Release();
    return answer;
}

// Builds interleaved 16-bit PCM at 48 kHz. Two channels give a block of 4 bytes and 192000 bytes
// per second, six give 12 and 576000. The open has already limited channels to 2 or 6; another
// count would get the stereo mask.
WAVEFORMATEXTENSIBLE source_format(uint32_t channels) {
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = static_cast<WORD>(channels);
    format.Format.nSamplesPerSec = kSampleRate;
    format.Format.nBlockAlign = static_cast<WORD>(channels * 2);
    format.Format.nAvgBytesPerSec = format.Format.nBlockAlign * kSampleRate;
    format.Format.wBitsPerSample = 16;
    format.Format.cbSize = 22;
    format.Samples.wValidBitsPerSample = 16;
    // 5.1: front left, front right, front centre, low frequency, back left,
    // back right.
    format.dwChannelMask = channels == 6 ? 0x3F : 0x3;
    format.SubFormat = kSubtypePcm;
    return format;
}

void print_line(const char* format, unsigned long value) {
    nx::print(stderr, format, value);
    std::fflush(stderr);
}

// Runs on the submitting thread after XAudio2 took the buffer; depth_before was read ahead of
// that. Several threads may be here at once, so counters change in single atomic steps, and the
// period's figures are taken with exchange, which hands each count to one line.
void record_submit_statistics(VoiceState& state, IXAudio2SourceVoice* source, uint64_t bytes,
                              uint32_t depth_before) {
    TraceStats& stats = trace_stats();
    const uint32_t frame = state.bytes_per_frame.load(std::memory_order_relaxed);
    const uint64_t frames = frame != 0 ? bytes / frame : 0;
    const uint64_t submitted =
        stats.frames_submitted.fetch_add(frames, std::memory_order_relaxed) + frames;
    if (depth_before == 0) stats.empty_submits.fetch_add(1, std::memory_order_relaxed);

    const uint64_t now = now_ns();
    const uint64_t previous = stats.last_submit_ns.exchange(now, std::memory_order_relaxed);
    // Another submit may have stored a later time than this thread read, and the unsigned
    // difference would then wrap to a huge gap.
    if (previous != 0 && now > previous) {
        const uint64_t gap = now - previous;
        uint64_t largest = stats.largest_gap_ns.load(std::memory_order_relaxed);
        // A failed exchange reloads largest, so the loop ends once this gap is stored or one at
        // least as large is already there. Submits at 10 ms and 31 ms give a gap of 21 ms.
        while (gap > largest &&
               !stats.largest_gap_ns.compare_exchange_weak(largest, gap, std::memory_order_relaxed))
            ;
    }

    uint64_t due = stats.next_print_ns.load(std::memory_order_relaxed);
    if (now < due || stats.lines.load(std::memory_order_relaxed) >= kMostTraceLines) return;
    // Exactly one thread wins the period and prints it.
    if (!stats.next_print_ns.compare_exchange_strong(due, now + kPrintPeriodNs,
                                                     std::memory_order_acq_rel))
        return;
    stats.lines.fetch_add(1, std::memory_order_relaxed);
    XAUDIO2_VOICE_STATE voice{};
    source->GetState(&voice, 0);
    const uint64_t gap = stats.largest_gap_ns.exchange(0, std::memory_order_relaxed);
    const uint64_t missing = stats.missing_frames.exchange(0, std::memory_order_relaxed);
    const uint32_t starved = stats.starved_passes.exchange(0, std::memory_order_relaxed);
    const uint32_t empty = stats.empty_submits.exchange(0, std::memory_order_relaxed);
    const uint64_t start = stats.start_ns.load(std::memory_order_relaxed);
    nx::print(stderr,
              "XAudio2 t=%.1fs frames=%zu submitted=%llu played=%llu depth=%u->%u empty=%u "
              "underruns=%u missing=%llu max_gap=%.1fms error=%#lx\n",
              static_cast<double>(now - start) / 1e9, static_cast<size_t>(frames),
              static_cast<unsigned long long>(submitted),
              static_cast<unsigned long long>(voice.SamplesPlayed), depth_before,
              voice.BuffersQueued, empty, starved, static_cast<unsigned long long>(missing),
              static_cast<double>(gap) / 1e6,
              static_cast<unsigned long>(stats.last_voice_error.load(std::memory_order_relaxed)));
    std::fflush(stderr);
}

IXAudio2SourceVoice* open_source() {
    return voice_state().source.load(std::memory_order_acquire);
}

} // namespace

// Works through endpoint, engine, mastering voice, optional mute, source voice and start, and
// publishes the pointers after all of them succeeded. It does not look for a voice that is already
// open, so it expects to succeed at most once.
bool audio_device_open(AudioCompletion completion, uint32_t channels) {
    if (channels != 2 && channels != 6) return false;
    VoiceState& state = voice_state();
    state.completion.store(completion, std::memory_order_release);
    const bool mute = audio_mute_switch() || is_headless();
    const bool trace = audio_trace_switch();
    state.trace.store(trace, std::memory_order_relaxed);
    if (trace) {
        TraceStats& stats = trace_stats();
        const uint64_t now = now_ns();
        stats.start_ns.store(now, std::memory_order_relaxed);
        stats.next_print_ns.store(now + kPrintPeriodNs, std::memory_order_relaxed);
    }
    // CoCreateInstance in default_render_endpoint needs COM on the calling thread. The result is
    // dropped: a thread already set up in another mode keeps that mode and can still use COM.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    if (state.create_for_testing == nullptr) {
        const EndpointAnswer endpoint = default_render_endpoint();
        if (FAILED(endpoint.hr)) {
            nx::print(stderr, "QA_REAL_AUDIO_CLOCK device=failed stage=%s hr=%#lx\n",
                      endpoint.stage, static_cast<unsigned long>(endpoint.hr));
            std::fflush(stderr);
            return false;
        }
    }

    IXAudio2* engine = nullptr;
    HRESULT hr = create_engine(state, &engine);
    if (FAILED(hr) || engine == nullptr) {
        print_line("QA_REAL_AUDIO_CLOCK device=failed stage=engine hr=%#lx\n",
                   static_cast<unsigned long>(hr));
        return false;
    }
    IXAudio2MasteringVoice* master = nullptr;
    // Zero channels and rate and a null device id ask for the defaults, so this opens the default
    // endpoint that was just probed.
    hr =
        engine->CreateMasteringVoice(&master, 0, 0, 0, nullptr, nullptr, AudioCategory_GameEffects);
    if (FAILED(hr) || master == nullptr) {
        print_line("QA_REAL_AUDIO_CLOCK device=failed stage=master hr=%#lx\n",
                   static_cast<unsigned long>(hr));
        engine->Release();
        return false;
    }
    // Muting sits on the mastering voice, so audio_set_volume, which acts on the source voice,
    // cannot undo it. A mute that fails ends the open rather than letting sound through.
    if (mute) {
        hr = master->SetVolume(0.0f, 0);
        if (FAILED(hr)) {
            print_line("QA_REAL_AUDIO_CLOCK device=failed stage=mute hr=%#lx\n",
                       static_cast<unsigned long>(hr));
            master->DestroyVoice();
            engine->Release();
            return false;
        }
    }
    const WAVEFORMATEXTENSIBLE format = source_format(channels);
    state.bytes_per_frame.store(format.Format.nBlockAlign, std::memory_order_relaxed);
    IXAudio2SourceVoice* source = nullptr;
    hr = engine->CreateSourceVoice(&source, &format.Format, 0, 2.0f, &voice_callback(), nullptr,
                                   nullptr);
    if (SUCCEEDED(hr) && source != nullptr) hr = source->Start(0, 0);
    if (FAILED(hr) || source == nullptr) {
        nx::print(stderr, "%s", "QA_REAL_AUDIO_CLOCK device=failed stage=source_create_or_start\n");
        std::fflush(stderr);
        // The order matters: XAudio2 does not destroy a voice that another still sends to, so the
        // source goes before the mastering voice.
        if (source != nullptr) source->DestroyVoice();
        master->DestroyVoice();
        engine->Release();
        return false;
    }
    // The mastering voice and the engine live as long as the process.
    state.running.store(true, std::memory_order_relaxed);
    state.engine.store(engine, std::memory_order_release);
    state.source.store(source, std::memory_order_release);
    nx::print(stderr, "QA_REAL_AUDIO_CLOCK device=open channels=%u master_volume=%s trace=%u\n",
              channels, mute ? "0" : "native", trace ? 1u : 0u);
    std::fflush(stderr);
    return true;
}

int audio_open(AudioCompletion completion, uint32_t channels) {
    return audio_device_open(completion, channels) ? 1 : 0;
}

// The zero test on the frame size keeps the modulo from dividing by zero, and the upper limit fits
// in 32 bits, so the cast loses nothing. With 12-byte frames 7680 bytes pass as 640 frames and
// 7682 are refused.
bool audio_submit_size_accepted(uint64_t bytes, uint32_t bytes_per_frame) {
    return bytes != 0 && bytes <= kLargestSubmit && bytes_per_frame != 0 &&
           static_cast<uint32_t>(bytes) % bytes_per_frame == 0;
}

bool audio_device_submit(const int16_t* samples, uint64_t bytes, void* context) {
    if (bytes == 0 || bytes > kLargestSubmit) return false;
    IXAudio2SourceVoice* source = open_source();
    if (source == nullptr) return false;
    VoiceState& state = voice_state();
    if (!audio_submit_size_accepted(bytes, state.bytes_per_frame.load(std::memory_order_relaxed)))
        return false;

    const uint8_t* first = reinterpret_cast<const uint8_t*>(samples);
    // XAudio2 reads the samples after this call has returned, so the copy has to stay on the heap
    // until OnBufferEnd.
    SubmittedBuffer* record =
        new SubmittedBuffer{context, std::vector<uint8_t>(first, first + bytes)};
    const bool trace = state.trace.load(std::memory_order_relaxed);
    uint32_t depth_before = 0;
    if (trace) {
        XAUDIO2_VOICE_STATE voice{};
        source->GetState(&voice, kVoiceNoSamplesPlayed);
        depth_before = voice.BuffersQueued;
    }
    // Counted before the submit because OnBufferEnd can run on the processing thread before
    // SubmitSourceBuffer returns; counting afterwards could take pending below 0.
    state.pending.fetch_add(1, std::memory_order_acq_rel);
    XAUDIO2_BUFFER buffer{};
    buffer.AudioBytes = static_cast<UINT32>(bytes);
    buffer.pAudioData = record->samples.data();
    buffer.pContext = record;
    // A refused buffer gets no callback, so the count and the record are taken back here. After a
    // success the record belongs to OnBufferEnd and may already be gone, so nothing below may
    // touch it.
    if (FAILED(source->SubmitSourceBuffer(&buffer, nullptr))) {
        state.pending.fetch_sub(1, std::memory_order_acq_rel);
        delete record;
        return false;
    }
    if (trace) record_submit_statistics(state, source, bytes, depth_before);
    return true;
}

int audio_submit(const int16_t* samples, uint64_t bytes, void* context) {
    return audio_device_submit(samples, bytes, context) ? 1 : 0;
}

// Does nothing without a voice. Stop keeps the queued buffers and the position, so a later start
// goes on from there; unless flushed, their completions wait until then.
void audio_set_running(uint32_t run) {
    IXAudio2SourceVoice* source = open_source();
    if (source == nullptr) return;
    voice_state().running.store(run != 0, std::memory_order_relaxed);
    if (run != 0)
        source->Start(0, 0);
    else
        source->Stop(0, 0);
}

// Counts frames, not single channel samples: one second of sound is 48000 for stereo and six
// channels alike.
uint64_t audio_samples_played() {
    IXAudio2SourceVoice* source = open_source();
    if (source == nullptr) return 0;
    XAUDIO2_VOICE_STATE voice{};
    source->GetState(&voice, 0);
    return voice.SamplesPlayed;
}

// Success means the flush was requested: the buffers come back through OnBufferEnd, so pending
// need not be 0 on return. While the voice runs, XAudio2 leaves the buffer now playing in place.
int audio_flush() {
    IXAudio2SourceVoice* source = open_source();
    if (source == nullptr) return 0;
    if (voice_state().pending.load(std::memory_order_acquire) == 0) return 0;
    return SUCCEEDED(source->FlushSourceBuffers()) ? 1 : 0;
}

void audio_set_volume(float volume) {
    IXAudio2SourceVoice* source = open_source();
    if (source != nullptr) source->SetVolume(volume, 0);
}

bool audio_voice_open() {
    return open_source() != nullptr;
}

// 0 until an open gets as far as the source voice, then 4 for stereo or 12 for six channels.
uint32_t audio_bytes_per_frame() {
    return voice_state().bytes_per_frame.load(std::memory_order_relaxed);
}

int32_t audio_pending_buffers() {
    return voice_state().pending.load(std::memory_order_acquire);
}

uint32_t audio_trace_lines() {
    return trace_stats().lines.load(std::memory_order_relaxed);
}

// A plain field that the open reads without a lock, so set it before the open.
void set_audio_engine_create_for_testing(AudioEngineCreate create) {
    voice_state().create_for_testing = create;
}

void set_audio_clock_for_testing(AudioClock clock) {
    trace_stats().clock.store(clock, std::memory_order_release);
}

// The test create entry, the test clock and the library lookup stay as they are; a test that set
// the first two must clear them itself.
void reset_audio_voice_for_testing() {
    VoiceState& state = voice_state();
    state.engine.store(nullptr, std::memory_order_release);
    state.source.store(nullptr, std::memory_order_release);
    state.completion.store(nullptr, std::memory_order_release);
    state.bytes_per_frame.store(0, std::memory_order_relaxed);
    state.pending.store(0, std::memory_order_release);
    state.running.store(false, std::memory_order_relaxed);
    state.trace.store(false, std::memory_order_relaxed);
    TraceStats& stats = trace_stats();
    stats.start_ns.store(0);
    stats.next_print_ns.store(0);
    stats.lines.store(0);
    stats.frames_submitted.store(0);
    stats.missing_frames.store(0);
    stats.starved_passes.store(0);
    stats.empty_submits.store(0);
    stats.last_submit_ns.store(0);
    stats.largest_gap_ns.store(0);
    stats.last_voice_error.store(0);
}

} // namespace nx::plat
