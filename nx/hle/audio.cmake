# audout:u and the audio output: guest PCM buffers to the host voice, which
# the platform layer hands in through hooks.
target_sources(nx_hle PRIVATE audio_out.cpp)
