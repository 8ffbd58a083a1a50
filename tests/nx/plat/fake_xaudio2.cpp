/*
 * Implements the XAudio2 engine, mastering voice and source voice as static objects that play no
 * sound and keep their state in one shared FakeAudio record. fake_create hands out the engine,
 * whose create calls hand out the two voices, and a stage whose result the test set to a failure
 * returns that instead. Submitted buffers wait in the record until the test or a flush ends them
 * through the callback given to CreateSourceVoice. reset_fake_audio has to run before anything
 * else here, since it makes the record the other functions use.
 */
#include "fake_xaudio2.h"

#include <cstring>

namespace nx::plat::test {

namespace {

// The fakes look it up at the time of the call, so an engine or voice pointer kept across a reset
// writes to the new record.
FakeAudio* current = nullptr;

// The voice methods the audio voice never calls answer with a failure.
template <typename Interface> struct UnusedVoiceMethods : Interface {
    void STDMETHODCALLTYPE GetVoiceDetails(XAUDIO2_VOICE_DETAILS*) override {}
    HRESULT STDMETHODCALLTYPE SetOutputVoices(const XAUDIO2_VOICE_SENDS*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetEffectChain(const XAUDIO2_EFFECT_CHAIN*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE EnableEffect(UINT32, UINT32) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DisableEffect(UINT32, UINT32) override { return E_NOTIMPL; }
    void STDMETHODCALLTYPE GetEffectState(UINT32, WINBOOL*) override {}
    HRESULT STDMETHODCALLTYPE SetEffectParameters(UINT32, const void*, UINT32, UINT32) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetEffectParameters(UINT32, void*, UINT32) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetFilterParameters(const XAUDIO2_FILTER_PARAMETERS*,
                                                  UINT32) override {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE GetFilterParameters(XAUDIO2_FILTER_PARAMETERS*) override {}
    HRESULT STDMETHODCALLTYPE SetOutputFilterParameters(IXAudio2Voice*,
                                                        const XAUDIO2_FILTER_PARAMETERS*,
                                                        UINT32) override {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE GetOutputFilterParameters(IXAudio2Voice*,
                                                     XAUDIO2_FILTER_PARAMETERS*) override {}
    void STDMETHODCALLTYPE GetVolume(float*) override {}
    HRESULT STDMETHODCALLTYPE SetChannelVolumes(UINT32, const float*, UINT32) override {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE GetChannelVolumes(UINT32, float*) override {}
    HRESULT STDMETHODCALLTYPE SetOutputMatrix(IXAudio2Voice*, UINT32, UINT32, const float*,
                                              UINT32) override {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE GetOutputMatrix(IXAudio2Voice*, UINT32, UINT32, float*) override {}
};

struct FakeMaster : UnusedVoiceMethods<IXAudio2MasteringVoice> {
    HRESULT STDMETHODCALLTYPE SetVolume(float volume, UINT32) override {
        // Recorded before the result is returned, so a volume the fake refuses is in the list too.
        current->master_volumes.push_back(volume);
        return current->master_volume_result;
    }
    // The voice is static, so destroying it just counts.
    void STDMETHODCALLTYPE DestroyVoice() override { ++current->masters_destroyed; }
    void STDMETHODCALLTYPE GetChannelMask(DWORD* mask) override { *mask = 3; }
};

struct FakeSource : UnusedVoiceMethods<IXAudio2SourceVoice> {
    HRESULT STDMETHODCALLTYPE SetVolume(float volume, UINT32) override {
        current->source_volumes.push_back(volume);
        return S_OK;
    }
    void STDMETHODCALLTYPE DestroyVoice() override { ++current->sources_destroyed; }
    HRESULT STDMETHODCALLTYPE Start(UINT32, UINT32) override {
        ++current->starts;
        return current->start_result;
    }
    HRESULT STDMETHODCALLTYPE Stop(UINT32, UINT32) override {
        ++current->stops;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SubmitSourceBuffer(const XAUDIO2_BUFFER* buffer,
                                                 const XAUDIO2_BUFFER_WMA*) override {
        // Refused submissions count as well, but leave the queue as it was.
        ++current->submits;
        if (FAILED(current->submit_result)) return current->submit_result;
        current->queued.push_back(*buffer);
        // XAUDIO2_BUFFER holds just a pointer to the audio, so the bytes are copied now, before
        // the caller can reuse its memory. queued_bytes[i] belongs to queued[i].
        current->queued_bytes.emplace_back(buffer->pAudioData,
                                           buffer->pAudioData + buffer->AudioBytes);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE FlushSourceBuffers() override {
        ++current->flushes;
        // A failed flush ends nothing. Otherwise the buffers end oldest first, inside this call
        // and on the caller's thread, until the queue is empty, so a buffer submitted from the
        // callback is ended too.
        if (FAILED(current->flush_result)) return current->flush_result;
        while (!current->queued.empty()) current->end_oldest();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Discontinuity() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ExitLoop(UINT32) override { return S_OK; }
    void STDMETHODCALLTYPE GetState(XAUDIO2_VOICE_STATE* state, UINT32 flags) override {
        // The oldest queued buffer counts as the one playing, so its context is reported and
        // BuffersQueued includes it.
        state->pCurrentBufferContext =
            current->queued.empty() ? nullptr : current->queued.front().pContext;
        state->BuffersQueued = static_cast<UINT32>(current->queued.size());
        state->SamplesPlayed =
            (flags & XAUDIO2_VOICE_NOSAMPLESPLAYED) ? 0 : current->samples_played;
    }
    HRESULT STDMETHODCALLTYPE SetFrequencyRatio(float, UINT32) override { return S_OK; }
    void STDMETHODCALLTYPE GetFrequencyRatio(float* ratio) override { *ratio = 1; }
    HRESULT STDMETHODCALLTYPE SetSourceSampleRate(UINT32) override { return S_OK; }
};

// Repeated creates return the same object, so two voices of a kind would share one set of counts
// and one queue.
FakeMaster the_master;
FakeSource the_source;

struct FakeEngine : IXAudio2 {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    // No reference count is kept: Release reports 0 each time, and engine_releases shows how often
    // it was called.
    ULONG STDMETHODCALLTYPE Release() override {
        ++current->engine_releases;
        return 0;
    }
    HRESULT STDMETHODCALLTYPE RegisterForCallbacks(IXAudio2EngineCallback*) override {
        return S_OK;
    }
    void STDMETHODCALLTYPE UnregisterForCallbacks(IXAudio2EngineCallback*) override {}
    HRESULT STDMETHODCALLTYPE CreateSourceVoice(IXAudio2SourceVoice** voice,
                                                const WAVEFORMATEX* format, UINT32, float max_ratio,
                                                IXAudio2VoiceCallback* callback,
                                                const XAUDIO2_VOICE_SENDS*,
                                                const XAUDIO2_EFFECT_CHAIN*) override {
        // The copy takes the size of WAVEFORMATEXTENSIBLE, so format has to point at the head of
        // that larger struct. The arguments are stored before the failure check, so a test can
        // inspect them after a refused open.
        std::memcpy(&current->format, format, sizeof current->format);
        current->max_frequency_ratio = max_ratio;
        current->callback = callback;
        if (FAILED(current->source_result)) return current->source_result;
        ++current->sources_made;
        *voice = &the_source;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateSubmixVoice(IXAudio2SubmixVoice**, UINT32, UINT32, UINT32,
                                                UINT32, const XAUDIO2_VOICE_SENDS*,
                                                const XAUDIO2_EFFECT_CHAIN*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateMasteringVoice(IXAudio2MasteringVoice** voice, UINT32, UINT32,
                                                   UINT32, LPCWSTR, const XAUDIO2_EFFECT_CHAIN*,
                                                   AUDIO_STREAM_CATEGORY category) override {
        current->category = category;
        if (FAILED(current->master_result)) return current->master_result;
        ++current->masters_made;
        *voice = &the_master;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE StartEngine() override { return S_OK; }
    void STDMETHODCALLTYPE StopEngine() override {}
    HRESULT STDMETHODCALLTYPE CommitChanges(UINT32) override { return S_OK; }
    void STDMETHODCALLTYPE GetPerformanceData(XAUDIO2_PERFORMANCE_DATA*) override {}
    void STDMETHODCALLTYPE SetDebugConfiguration(const XAUDIO2_DEBUG_CONFIGURATION*,
                                                 void*) override {}
};

FakeEngine the_engine;

} // namespace

void FakeAudio::end_oldest() {
    if (queued.empty()) return;
    // Read before the erase, which destroys the front element.
    void* context = queued.front().pContext;
    queued.erase(queued.begin());
    queued_bytes.erase(queued_bytes.begin());
    // Called last, so the callback sees the buffer already gone: with three queued, GetState
    // inside it reports two, and it may submit another.
    callback->OnBufferEnd(context);
}

// The reference dies with the next reset_fake_audio.
FakeAudio& fake_audio() {
    return *current;
}

void reset_fake_audio() {
    // Buffers still queued are dropped without an OnBufferEnd. On the first call current is null,
    // which delete accepts.
    delete current;
    current = new FakeAudio;
}

HRESULT WINAPI fake_create(IXAudio2** engine, UINT32, XAUDIO2_PROCESSOR) {
    // Counted even when create_result is a failure, unlike masters_made and sources_made, which
    // count successes.
    ++current->creates;
    if (FAILED(current->create_result)) return current->create_result;
    *engine = &the_engine;
    return S_OK;
}

} // namespace nx::plat::test
