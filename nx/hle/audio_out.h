// The audio-out service: audout:u (handle 28) opens the one audio output
// (handle 29), whose buffers go to the host voice when the format is 48 kHz
// with 2 or 6 channels, and come straight back otherwise (silent mode). The
// released buffers are signalled through host event 104.
#pragma once

#include "nx/hle/ipc_service.h"

#include <cstdint>

namespace nx::hle {

// What the service needs of the host voice. The platform layer sets it before
// the guest runs; without it every output is silent.
struct AudioVoiceHooks {
    int (*open)(void (*buffer_done)(void* tag), uint32_t channels);   // 1 opened
    int (*submit)(const int16_t* samples, uint64_t bytes, void* tag); // 1 accepted
    void (*set_running)(uint32_t run);
    uint64_t (*samples_played)();
    int (*flush)(); // 1 when something was flushed
    void (*set_volume)(float volume);
};

// The hooks must outlive every call; null goes back to silence.
void set_audio_voice_hooks(const AudioVoiceHooks* hooks);

inline constexpr uint32_t kAudioBufferEvent = 104;
inline constexpr uint32_t kMaxAudioBuffers = 32;
inline constexpr uint32_t kResultAudioBufferQueueFull = 0x1099;

IpcStatus serve_audio_out(IpcCall& call);

} // namespace nx::hle

namespace nx {

// Chooses host voice or silent mode for a newly opened output and prints the
// "Audio output initialized ..." line. The host voice is opened at most once
// per process.
void audio_out_initialize(uint32_t sample_rate, uint32_t channels);

// The voice's completion: the buffer with this tag is released.
void audio_buffer_done(void* tag);

// Back to the state of a fresh process, the voice included (tests only).
void reset_audio_out_for_testing();

} // namespace nx
