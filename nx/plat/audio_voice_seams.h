// Seams of the audio voice for tests: a replacement for the engine's create
// entry (a fake engine can fail at any stage of the open), a replacement for
// the clock of the trace statistics, and a way back to the closed state.
#pragma once

#include <windows.h>

#include <xaudio2.h>

#include <cstdint>

struct IMMDevice;

namespace nx::plat {

// The create entry as "XAudio2Create" offers it. Null goes back to the
// library's entry.
using AudioEngineCreate = HRESULT(WINAPI*)(IXAudio2** engine, UINT32 flags,
                                           XAUDIO2_PROCESSOR processor);
void set_audio_engine_create_for_testing(AudioEngineCreate create);

// Nanoseconds for the trace statistics; null goes back to the monotonic clock.
using AudioClock = uint64_t (*)();
void set_audio_clock_for_testing(AudioClock clock);

// Whether an audio client on the device activates and gives its mix format,
// as the engine's mastering voice will ask; the open asks it of the default
// render endpoint first.
HRESULT render_client_answers(IMMDevice* device);

// Back to the closed state: the pointers are dropped (not released) and every
// counter is zero. Only for fakes: a real voice would keep playing.
void reset_audio_voice_for_testing();

} // namespace nx::plat
