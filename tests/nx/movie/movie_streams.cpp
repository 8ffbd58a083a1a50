/*
 * Loads H.264 streams from disk and runs ranges of their access units through a decoder, gathering
 * copies of the pictures. A stream is read and split once; decode_units then feeds it unit by unit
 * and takes whatever is ready after each one. Errors come back as text in the run's failure field,
 * beside the pictures gathered so far.
 */
#include "tests/nx/movie/movie_streams.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace nx::movie::test {

namespace {

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string failed(const char* what, H264Decoder* d) {
    char line[96];
    std::snprintf(line, sizeof line, "%s failed (%#x)", what,
                  static_cast<unsigned>(h264_last_error(d)));
    return line;
}

} // namespace

Stream load_stream(const std::string& name, uint32_t width, uint32_t height, bool with_oracle) {
    Stream s;
    s.name = name;
    s.width = width;
    s.height = height;
    s.bytes = read_file("movie-streams/" + name + ".h264");
    s.units = split_access_units(s.bytes.data(), s.bytes.size());
    if (with_oracle) s.oracle = read_file("movie-streams/" + name + ".nv12");
    return s;
}

DecodeRun decode_units(H264Decoder* d, const Stream& s, size_t first, size_t last, bool drain) {
    DecodeRun run;
    auto take = [&] {
        for (;;) {
            FrameInfo info{};
            run.last = h264_receive(d, &info);
            // Zero delivers a picture, a positive result means no more for now, a negative one is
            // a failure.
            if (run.last != 0) return run.last > 0;
            Picture p{info, {}};
            // The picture owns these bytes; its info keeps the pointer the decoder gave.
            p.bytes.assign(info.data, info.data + info.byte_size);
            run.pictures.push_back(std::move(p));
        }
    };
    for (size_t i = first; i < last; ++i) {
        const uint8_t* bytes = s.bytes.data() + s.units[i].offset;
        const auto length = static_cast<uint32_t>(s.units[i].length);
        int r = h264_submit(d, bytes, length, static_cast<int64_t>(i) * kPictureTime);
        // On 1 the pictures are taken and the same unit is offered again, up to eight times; a 1
        // after that counts as a failed submit.
        for (int tries = 0; r == 1 && tries < 8; ++tries) {
            if (!take()) break;
            r = h264_submit(d, bytes, length, static_cast<int64_t>(i) * kPictureTime);
        }
        if (r != 0) {
            run.failure = failed("submit", d);
            return run;
        }
        if (!take()) {
            run.failure = failed("receive", d);
            return run;
        }
    }
    if (!drain) return run;
    if (h264_drain(d) != 0) {
        run.failure = failed("drain", d);
        return run;
    }
    if (!take()) run.failure = failed("receive", d);
    return run;
}

// Compares only width bytes of each row, so padding may differ.
bool rows_equal(const uint8_t* a, size_t a_stride, const uint8_t* b, size_t b_stride, size_t width,
                size_t rows) {
    for (size_t r = 0; r < rows; ++r) {
        if (std::memcmp(a + r * a_stride, b + r * b_stride, width) != 0) return false;
    }
    return true;
}

} // namespace nx::movie::test
