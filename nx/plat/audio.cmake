# The XAudio2 output voice and its link to the audio-out service.
target_sources(nx_plat PRIVATE audio_voice.cpp audio_switches.cpp audio_link.cpp)
target_link_libraries(nx_plat PUBLIC nx_core nx_hle ole32)
