# The audio voice against a fake engine (every open stage and the trace under
# an injected clock), and against real XAudio2 on the null sink.
nx_test(nx_plat_audio_voice_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/fake_xaudio2.cpp
        ${CMAKE_CURRENT_LIST_DIR}/audio_voice_test.cpp
    DEPS nx_plat guest_tables TIMEOUT 60)
nx_test_run(nx_plat_audio_voice_headless_test EXECUTABLE nx_plat_audio_voice_test
    ARGS --gtest_filter=*Headless* ENV NX_HEADLESS=1 TIMEOUT 60)
nx_test(nx_plat_audio_real_test
    SOURCES
        ${PROJECT_SOURCE_DIR}/tests/nx/hle/ipc_test_messages.cpp
        ${CMAKE_CURRENT_LIST_DIR}/audio_real_test.cpp
    DEPS nx_plat guest_tables LABELS audio TIMEOUT 120)
# Muted by the switch's presence alone, and under Wine's heap checking: every
# buffer record is freed exactly once, on XAudio2's thread.
nx_test_run(nx_plat_audio_real_muted_test EXECUTABLE nx_plat_audio_real_test
    ENV NX_MUTE=0 LABELS audio HEAPCHECK TIMEOUT 120)
# With no audio device at all: a sound server that does not exist.
nx_test(nx_plat_audio_no_endpoint_test
    SOURCES
        ${PROJECT_SOURCE_DIR}/tests/nx/hle/ipc_test_messages.cpp
        ${CMAKE_CURRENT_LIST_DIR}/audio_no_endpoint_test.cpp
    DEPS nx_plat guest_tables ENV PULSE_SERVER=unix:/nonexistent/pulse LABELS audio TIMEOUT 60)
