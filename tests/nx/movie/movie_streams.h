// The movie test streams (made by tools/make-movie-streams into
// bin/movie-streams) and a run of one through the decoder as the codec
// worker drives it: submit, take what is ready, drain, take the rest.
#pragma once

#include "nx/movie/h264_decoder.h"
#include "tools/movieprobe/access_units.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nx::movie::test {

struct Stream {
    std::string name;
    uint32_t width = 0, height = 0; // the displayed size
    std::vector<uint8_t> bytes;
    std::vector<AccessUnit> units;
    std::vector<uint8_t> oracle; // ffmpeg's decode, packed NV12 at the displayed size

    size_t picture_bytes() const { return size_t{width} * height * 3 / 2; }
    size_t oracle_pictures() const { return oracle.size() / picture_bytes(); }
    const uint8_t* oracle_picture(size_t i) const { return oracle.data() + i * picture_bytes(); }
};

// Reads movie-streams/NAME.h264 and, when `with_oracle`, NAME.nv12; empty
// bytes when the file is missing.
Stream load_stream(const std::string& name, uint32_t width, uint32_t height,
                   bool with_oracle = true);

constexpr int64_t kPictureTime = 333333; // 30 pictures a second, in 100 ns

struct Picture {
    FrameInfo info;
    std::vector<uint8_t> bytes; // info.byte_size bytes of the decoder's buffer
};

struct DecodeRun {
    std::vector<Picture> pictures;
    int last = 0;        // the receive answer that ended the run
    std::string failure; // empty, or what failed with its code
};

// Units [first, last) of the stream, unit i at time i × kPictureTime; then,
// when `drain`, a drain and every picture left.
DecodeRun decode_units(H264Decoder* decoder, const Stream& stream, size_t first, size_t last,
                       bool drain);
inline DecodeRun decode_stream(H264Decoder* decoder, const Stream& stream) {
    return decode_units(decoder, stream, 0, stream.units.size(), true);
}

// Rows [0, rows) of width bytes of a plane that is `stride` wide.
bool rows_equal(const uint8_t* a, size_t a_stride, const uint8_t* b, size_t b_stride, size_t width,
                size_t rows);

} // namespace nx::movie::test
