// The whole road with the host decoder: the game's stand-in plays the AVCC
// streams through the codec entries and every picture is ffmpeg's; then
// several guest threads play, construct and release at once.
#include "guest/guest_codec.h"
#include "nx/core/dispatch.h"
#include "nx/movie/codec_dispatch_hook.h"
#include "tools/movieprobe/codec_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace nx::movie::play;
namespace movie = nx::movie;

constexpr uint32_t kWidth = 256, kHeight = 144;

// One picture is 256 * 144 * 3 / 2 = 55296 bytes. Picture i is the range from i * 55296 up to (i +
// 1) * 55296, so i must stay below pictures(), which rounds a partial tail down.
struct Oracle {
    std::vector<uint8_t> bytes;
    size_t picture_bytes = size_t{kWidth} * kHeight * 3 / 2;
    size_t pictures() const { return bytes.size() / picture_bytes; }
    std::vector<uint8_t> picture(size_t i) const {
        return {bytes.begin() + i * picture_bytes, bytes.begin() + (i + 1) * picture_bytes};
    }
};

// A file that cannot be opened reads as no bytes and so as no pictures. No error is raised here;
// the callers' comparisons of picture counts are what catch it.
Oracle read_oracle(const std::string& name) {
    std::ifstream in("movie-streams/" + name + ".nv12", std::ios::binary);
    return {{std::istreambuf_iterator<char>(in), {}}};
}

movie::AvccFile read_stream(const std::string& file) {
    movie::AvccFile stream;
    std::string error;
    EXPECT_TRUE(movie::read_avcc_file("movie-streams/" + file, &stream, &error)) << error;
    return stream;
}

void expect_oracle(const Played& played, const Oracle& oracle, const std::string& name) {
    ASSERT_TRUE(played.failure.empty()) << name << ": " << played.failure;
    EXPECT_TRUE(played.end) << name;
    ASSERT_EQ(played.pictures.size(), oracle.pictures()) << name;
    for (size_t i = 0; i < played.pictures.size(); ++i) {
        const PlayedPicture& p = played.pictures[i];
        EXPECT_EQ(p.crop_width, kWidth);
        EXPECT_EQ(p.crop_height, kHeight);
        // Times are tied to the output index, so this also checks the order: picture 2 must carry
        // 66666.
        EXPECT_EQ(p.time, static_cast<int64_t>(i) * 33333) << name << " picture " << i;
        ASSERT_TRUE(p.crop == oracle.picture(i)) << name << ": picture " << i << " differs";
    }
}

class CodecRoad : public ::testing::Test {
protected:
    void SetUp() override { nx::set_codec_dispatch(&movie::codec_dispatch_hook); }
};

TEST_F(CodecRoad, EveryLengthSizePlaysLikeFfmpeg) {
    struct Case {
        const char* file;
        const char* oracle;
    };
    const Case cases[] = {{"avcc-256x144.avcc4", "avcc-256x144"},
                          {"avcc-256x144.avcc3", "avcc-256x144"},
                          {"avcc-256x144.avcc2", "avcc-256x144"},
                          {"avcc-256x144-slices.avcc1", "avcc-256x144-slices"}};
    for (const Case& c : cases) {
        const movie::AvccFile stream = read_stream(c.file);
        const Oracle oracle = read_oracle(c.oracle);
        ASSERT_EQ(oracle.pictures(), stream.samples.size()) << c.file;
        GuestCodec codec;
        codec.construct();
        ASSERT_TRUE(codec.host_served());
        expect_oracle(play_avcc(codec, stream, kWidth, kHeight), oracle, c.file);
        // The run counter is cumulative across codecs, so the check is on its difference around
        // one release.
        const uint64_t releases = nx::fixture::game_release_runs();
        codec.release();
        EXPECT_EQ(nx::fixture::game_release_runs(), releases + 1);
        EXPECT_EQ(codec.object[1], 0u);
    }
}

TEST_F(CodecRoad, StressPlayersBesideConstructions) {
    const movie::AvccFile stream = read_stream("avcc-256x144.avcc4");
    const Oracle oracle = read_oracle("avcc-256x144");
    std::atomic<bool> playing{true};
    std::atomic<uint32_t> churned{0};
    std::vector<Played> played(2);
    std::thread players[2];
    // k is captured by value because the loop changes it while the threads run. Each thread writes
    // only its own played[k], which needs no lock.
    for (int k = 0; k < 2; ++k)
        players[k] = std::thread([&, k] {
            for (int round = 0; round < 2; ++round) {
                GuestCodec codec;
                codec.construct();
                Played p = play_avcc(codec, stream, kWidth, kHeight);
                codec.release();
                // The first round is kept and the second replaces it only if it failed, so a
                // failure in either round reaches expect_oracle.
                if (round == 0 || !p.failure.empty()) played[k] = std::move(p);
            }
        });
    std::thread churn([&] {
        while (playing.load()) {
            GuestCodec codec;
            codec.construct();
            AvcFormat format(kWidth, kHeight);
            format.set_record(stream.record);
            codec(configure, {ptr(&format.format)});
            codec(start);
            // Only this thread changes churned, so its value alternates the argument of release
            // from one pass to the next, beginning with false.
            codec.release(churned % 2 == 1);
            churned.fetch_add(1);
        }
    });
    // The players are joined first so that constructions go on beside them to the end. Clearing
    // playing earlier would cut the overlap short, and joining churn before clearing it would
    // never return.
    for (std::thread& t : players) t.join();
    playing = false;
    churn.join();
    for (const Played& p : played) expect_oracle(p, oracle, "a player beside the others");
    EXPECT_GT(churned.load(), 0u);
}

} // namespace
