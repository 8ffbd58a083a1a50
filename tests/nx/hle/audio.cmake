# The audio-out service against a fake host voice.
nx_test(nx_hle_audio_out_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/ipc_test_messages.cpp
        ${CMAKE_CURRENT_LIST_DIR}/audio_out_test.cpp
    DEPS nx_hle guest_tables TIMEOUT 60)
