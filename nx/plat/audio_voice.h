// The host sound output: one XAudio2 2.9 engine, mastering voice and 48 kHz
// PCM16 source voice per process, offered to the audio-out service as a small
// C interface. Every accepted buffer is copied and handed back exactly once,
// through the completion, from XAudio2's processing thread.
#pragma once

#include <cstdint>

namespace nx::plat {

// Runs on XAudio2's processing thread, once per accepted buffer (flushed ones
// included), with the context given at submit. It must be short and must not
// wait for the voice; an exception escaping it ends the process.
using AudioCompletion = void (*)(void* context);

// Opens the voice for 2 or 6 interleaved channels; 1 opened, 0 failed. Other
// channel counts fail without a word or an XAudio2 call. Each failed stage
// prints its "QA_REAL_AUDIO_CLOCK device=failed ..." line and undoes what it
// made. The voice runs from the moment it is open and is never closed.
int audio_open(AudioCompletion completion, uint32_t channels);
bool audio_device_open(AudioCompletion completion, uint32_t channels);

// Queues a copy of whole frames of samples (1 to 2^31 bytes); 1 accepted, 0
// refused. A refused buffer gets no completion. The samples may be reused as
// soon as this returns.
int audio_submit(const int16_t* samples, uint64_t bytes, void* context);
bool audio_device_submit(const int16_t* samples, uint64_t bytes, void* context);
// The size rule of a submit: 1 to 2^31 bytes, whole frames (the count taken as
// 32 bits).
bool audio_submit_size_accepted(uint64_t bytes, uint32_t bytes_per_frame);

// Starts (run != 0) or stops the voice; a stop does not play tails.
void audio_set_running(uint32_t run);
// The voice's own played-frame counter; 0 without a voice.
uint64_t audio_samples_played();
// Flushes the queued buffers when any are pending (each still gets its
// completion); 1 when the flush call succeeded, else 0.
int audio_flush();
void audio_set_volume(float volume);

// Diagnostics.
bool audio_voice_open();
uint32_t audio_bytes_per_frame();
int32_t audio_pending_buffers();
uint32_t audio_trace_lines();

} // namespace nx::plat
