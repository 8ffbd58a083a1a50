// Two decoders on two threads at once, each with its own stream and its own
// COM and Media Foundation start: every picture as ffmpeg decodes it.
#include "nx/movie/h264_decoder.h"
#include "tests/nx/movie/movie_streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace nx::movie {
namespace {

// What went wrong on a thread, or empty; checked on the test's thread.
std::string play(const test::Stream& s, uint32_t padded_height) {
    int32_t code = 0;
    H264Decoder* d = h264_decoder_create(static_cast<int32_t>(s.width),
                                         static_cast<int32_t>(s.height), 0, 0, &code);
    if (!d) return s.name + ": create failed " + std::to_string(code);
    const auto run = test::decode_stream(d, s);
    h264_decoder_destroy(d);
    if (!run.failure.empty()) return s.name + ": " + run.failure;
    if (run.pictures.size() != s.oracle_pictures()) {
        return s.name + ": " + std::to_string(run.pictures.size()) + " pictures";
    }
    for (size_t i = 0; i < run.pictures.size(); ++i) {
        const uint8_t* ours = run.pictures[i].bytes.data();
        const uint8_t* theirs = s.oracle_picture(i);
        const size_t w = s.width;
        if (run.pictures[i].info.height != padded_height ||
            !test::rows_equal(ours, w, theirs, w, w, s.height) ||
            !test::rows_equal(ours + w * padded_height, w, theirs + w * s.height, w, w,
                              s.height / 2)) {
            return s.name + ": picture " + std::to_string(i) + " differs";
        }
    }
    return {};
}

TEST(H264DecoderThreads, TwoDecodersAtOnceEachDecodeTheirOwnStream) {
    const auto small = test::load_stream("stream-256x144", 256, 144);
    const auto padded = test::load_stream("stream-320x180", 320, 180);
    ASSERT_EQ(small.oracle_pictures(), 30u);
    ASSERT_EQ(padded.oracle_pictures(), 10u);
    std::string first, second;
    for (int round = 0; round < 2; ++round) {
        std::thread a([&] { first = play(small, 144); });
        std::thread b([&] { second = play(padded, 192); });
        a.join();
        b.join();
        EXPECT_EQ(first, "") << "round " << round;
        EXPECT_EQ(second, "") << "round " << round;
    }
}

} // namespace
} // namespace nx::movie
