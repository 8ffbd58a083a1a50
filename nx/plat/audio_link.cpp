/*
 * Keeps one static table of the host voice's functions and passes its address to the audio-out
 * service's setter.
 */
#include "nx/plat/audio_link.h"

#include "nx/hle/audio_out.h"
#include "nx/plat/audio_voice.h"

namespace nx::plat {

void connect_audio_output() {
    static const hle::AudioVoiceHooks hooks{
        &audio_open,           &audio_submit, &audio_set_running,
        &audio_samples_played, &audio_flush,  &audio_set_volume,
    };
    hle::set_audio_voice_hooks(&hooks);
}

} // namespace nx::plat
