// Tests put a transform of their own under a decoder, to steer what the
// system's transform cannot be made to do (media types, apertures, strides,
// short buffers, refusals). Everything else the decoder does is unchanged.
#pragma once

#include "nx/movie/h264_decoder.h"

#include <cstdint>

struct IMFTransform;

namespace nx::movie {

// Makes the transform (one reference for the decoder) or answers null with
// an HRESULT in *result.
using TransformMaker = IMFTransform* (*)(void* context, int32_t* result);

// h264_decoder_create, with `make` in place of creating the system's transform.
H264Decoder* h264_decoder_create_over(TransformMaker make, void* context, int32_t width,
                                      int32_t height, int32_t rate_numerator,
                                      int32_t rate_denominator, int32_t* result);

} // namespace nx::movie
