// A fake XAudio2 engine for the voice's tests: it records what the voice asks
// of it, fails at a chosen stage of the open, and lets the test play the part
// of XAudio2's processing thread through the callback it was given.
#pragma once

#include "nx/plat/audio_voice_seams.h"

#include <windows.h>

#include <xaudio2.h>

#include <cstdint>
#include <vector>

namespace nx::plat::test {

struct FakeAudio {
    // What each stage answers.
    HRESULT create_result = S_OK;
    HRESULT master_result = S_OK;
    HRESULT master_volume_result = S_OK;
    HRESULT source_result = S_OK;
    HRESULT start_result = S_OK;
    HRESULT submit_result = S_OK;
    HRESULT flush_result = S_OK;

    // What the voice did.
    int creates = 0;
    int engine_releases = 0;
    int masters_made = 0;
    int masters_destroyed = 0;
    int sources_made = 0;
    int sources_destroyed = 0;
    int starts = 0;
    int stops = 0;
    int submits = 0;
    int flushes = 0;
    std::vector<float> master_volumes;
    std::vector<float> source_volumes;
    AUDIO_STREAM_CATEGORY category = AudioCategory_Other;
    float max_frequency_ratio = 0;
    WAVEFORMATEXTENSIBLE format{};
    IXAudio2VoiceCallback* callback = nullptr;
    std::vector<XAUDIO2_BUFFER> queued; // submitted and not yet ended
    std::vector<std::vector<uint8_t>> queued_bytes;
    uint64_t samples_played = 0;

    // Ends the oldest queued buffer as XAudio2's thread would.
    void end_oldest();
    int calls() const {
        return creates + masters_made + sources_made + starts + stops + submits + flushes;
    }
};

// The fake all calls go to; fresh for each test.
FakeAudio& fake_audio();
void reset_fake_audio();

HRESULT WINAPI fake_create(IXAudio2** engine, UINT32 flags, XAUDIO2_PROCESSOR processor);

} // namespace nx::plat::test
