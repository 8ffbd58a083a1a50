// Environment switches of the audio voice. Both are read at the voice's open,
// which happens once per process.
#pragma once

namespace nx::plat {

// NX_MUTE present, whatever its value: the mastering voice plays at volume 0.
bool audio_mute_switch();
// VORELIN_TRACE_AUDIO present: queue depth, starvation and submit gaps are
// counted and printed at most every 2 seconds.
bool audio_trace_switch();

} // namespace nx::plat
