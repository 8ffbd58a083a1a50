// The host H.264 decoder: Media Foundation's decoder transform behind a few
// calls that take start-code access units and give back whole pictures as
// packed NV12. A decoder belongs to the thread that creates it (COM is
// initialised there for its lifetime) and is used and destroyed only there.
// Nothing here prints: failures are result codes, left in the last error.
#pragma once

#include "nx/movie/frame_info.h"

#include <cstdint>

namespace nx::movie {

struct H264Decoder;

// width and height (both 0 or neither) are the stream's size as its container
// gives it; the frame rate (both 0 or neither) sets the samples' duration.
// Null on failure, with the code in *result when result is not null.
H264Decoder* h264_decoder_create(int32_t width, int32_t height, int32_t rate_numerator,
                                 int32_t rate_denominator, int32_t* result);
void h264_decoder_destroy(H264Decoder* decoder);

// One access unit in start-code form; time in 100 ns units.
// 0 accepted, 1 not accepting now (receive first, then submit it again), -1 failure.
int h264_submit(H264Decoder* decoder, const uint8_t* bytes, uint32_t length, int64_t time);
// 0 a picture in *frame (its data stays valid until the next receive, flush or
// destroy), 1 needs more input, 2 end of stream (after a drain), -1 failure.
int h264_receive(H264Decoder* decoder, FrameInfo* frame);
// Announces the end of the stream: receive then hands out what is left, and
// answers 2 once dry until a flush.
int h264_drain(H264Decoder* decoder);
// Drops whatever is in flight and starts a new stream.
int h264_flush(H264Decoder* decoder);
// The last failure code (an HRESULT); E_POINTER for a null decoder.
int32_t h264_last_error(const H264Decoder* decoder);

} // namespace nx::movie
