// Tests script the decoder a codec worker drives, to reach what a real
// stream cannot (refusals, failures, size changes, held pictures). The
// program always uses the host H.264 decoder.
#pragma once

#include "nx/movie/frame_info.h"

#include <cstdint>

namespace nx::movie {

struct H264Decoder;

struct CodecDecoderOps {
    H264Decoder* (*create)(int32_t width, int32_t height, int32_t rate_numerator,
                           int32_t rate_denominator, int32_t* result);
    void (*destroy)(H264Decoder* decoder);
    int (*submit)(H264Decoder* decoder, const uint8_t* bytes, uint32_t length, int64_t time);
    int (*receive)(H264Decoder* decoder, FrameInfo* frame);
    int (*drain)(H264Decoder* decoder);
    int (*flush)(H264Decoder* decoder);
    int32_t (*last_error)(const H264Decoder* decoder);
};

// The decoder operations of workers made from now on; null restores the
// host decoder.
void codec_decoder_override(const CodecDecoderOps* ops);

// What a worker made now uses.
const CodecDecoderOps& codec_decoder_ops();

} // namespace nx::movie
