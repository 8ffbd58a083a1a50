/*
 * Stands in for the codec worker's H.264 decoder through a table of functions that answer from one
 * process-wide script. Creation hands out a small heap object cast to the opaque decoder type,
 * which only these functions may cast back. Submit and receive take their answers from the front
 * of the script's queues, while counters and accepted units collect there for a test to read.
 * Installing the table replaces the script, so a test installs first and fills the script in
 * afterwards.
 */
#include "tests/nx/movie/scripted_decoder.h"

#include <cstring>

namespace nx::test::codec {

namespace {

struct Scripted {
    std::vector<uint8_t> picture;
};

DecoderScript current;

movie::H264Decoder* create(int32_t, int32_t, int32_t, int32_t, int32_t* result) {
    ++current.creates;
    if (current.on_create) current.on_create();
    if (current.fail_create) {
        if (result) *result = static_cast<int32_t>(0x80004005);
        return nullptr;
    }
    return reinterpret_cast<movie::H264Decoder*>(new Scripted);
}

void destroy(movie::H264Decoder* d) {
    ++current.destroys;
    delete reinterpret_cast<Scripted*>(d);
}

int submit(movie::H264Decoder*, const uint8_t* bytes, uint32_t length, int64_t time) {
    int answer = 0;
    if (!current.submit_answers.empty()) {
        answer = current.submit_answers.front();
        current.submit_answers.pop_front();
    }
    // The bytes are copied because the caller's buffer may be gone later; the raw pointer is kept
    // for comparison only.
    if (answer == 0) current.submitted.push_back({bytes, {bytes, bytes + length}, time});
    return answer;
}

int receive(movie::H264Decoder* d, movie::FrameInfo* frame) {
    if (current.receives.empty()) return 1;
    const ScriptedPicture p = current.receives.front();
    current.receives.pop_front();
    if (p.result == 0) {
        auto* s = reinterpret_cast<Scripted*>(d);
        const uint64_t bytes = uint64_t{p.width} * p.height * 3 / 2;
        s->picture.assign(bytes, 0);
        // The time shifts the pattern: at time 5 the first bytes are 5, 12 and 19.
        for (uint64_t k = 0; k < bytes; ++k) s->picture[k] = static_cast<uint8_t>(k * 7 + p.time);
        *frame = {s->picture.data(), bytes, p.width, p.height, 0, 0, p.width, p.height, p.time, 1};
    }
    return p.result;
}

int drain(movie::H264Decoder*) {
    ++current.drains;
    return 0;
}

int flush(movie::H264Decoder*) {
    ++current.flushes;
    return 0;
}

int32_t last_error(const movie::H264Decoder*) {
    return static_cast<int32_t>(0x8000beef);
}

const movie::CodecDecoderOps kScripted{&create, &destroy, &submit,    &receive,
                                       &drain,  &flush,   &last_error};

} // namespace

DecoderScript& script() {
    return current;
}

void use_scripted_decoder() {
    current = DecoderScript{};
    movie::codec_decoder_override(&kScripted);
}

void use_host_decoder() {
    movie::codec_decoder_override(nullptr);
}

} // namespace nx::test::codec
