// A decoder for the codec worker that answers from a script and keeps what
// it was handed, for what the host decoder cannot be made to do on cue.
#pragma once

#include "nx/movie/codec_decoder_seam.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace nx::test::codec {

struct ScriptedPicture {
    int result; // what receive answers: 0 picture, 1 needs input, 2 end, -1 failure
    uint32_t width = 0;
    uint32_t height = 0;
    int64_t time = 0;
};

struct Submitted {
    const uint8_t* pointer;
    std::vector<uint8_t> bytes;
    int64_t time;
};

struct DecoderScript {
    bool fail_create = false;
    std::deque<int> submit_answers;       // empty: accepted
    std::deque<ScriptedPicture> receives; // empty: needs input
    std::vector<Submitted> submitted;
    uint32_t creates = 0, destroys = 0, drains = 0, flushes = 0;
    void (*on_create)() = nullptr;
};

// The script every scripted decoder answers from (one codec at a time).
DecoderScript& script();
// Puts the scripted decoder under workers made from now on, with a fresh script.
void use_scripted_decoder();
void use_host_decoder();

} // namespace nx::test::codec
