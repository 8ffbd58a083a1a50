// Hands the host voice to the audio-out service, which cannot reach this
// layer by itself.
#pragma once

namespace nx::plat {

// Sets the audio-out service's voice hooks to this layer's voice. Call before
// the guest opens its audio output.
void connect_audio_output();

} // namespace nx::plat
