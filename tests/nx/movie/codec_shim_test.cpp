// The media-codec shim and its worker over the game's stand-in functions and
// a scripted decoder: which targets the hook takes, every entry's statuses,
// the configuration record, packet assembly, the output slots, events and
// the trace. Scenarios that read the process's own output run as children.
#include "guest/guest_codec.h"
#include "nx/core/dispatch.h"
#include "nx/movie/codec_dispatch_hook.h"
#include "nx/movie/movie_codec.h"
#include "tests/nx/movie/scripted_decoder.h"
#include "tests/support/child_process.h"
#include "tools/movieprobe/codec_calls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace nx::movie::play;
using namespace nx::test::codec;
using nx::GuestContext;

namespace movie = nx::movie;
namespace fixture = nx::fixture;

// A sequence and a picture set as an encoder writes them, and the record
// that carries them (NAL length size 4).
const std::vector<uint8_t> kSps = {0x67, 0x42, 0xc0, 0x1e, 0xda, 0x02};
const std::vector<uint8_t> kPps = {0x68, 0xce, 0x3c, 0x80};

// Builds 8 leading bytes that end in the sequence set's two-byte length, then the 6-byte set, a
// count of 1, another two-byte length and the 4-byte picture set: 21 bytes. The low bits of byte 4
// hold the length size minus one, those of byte 5 the number of sequence sets, and byte 8 + 6 = 14
// the number of picture sets. The parser test edits these bytes by index, so a change of layout
// breaks its cases.
std::vector<uint8_t> record(uint8_t nal_size_minus_one = 3, uint8_t version = 1) {
    std::vector<uint8_t> r = {version,
                              0x42,
                              0xc0,
                              0x1e,
                              static_cast<uint8_t>(0xfc | nal_size_minus_one),
                              0xe1,
                              0,
                              static_cast<uint8_t>(kSps.size())};
    r.insert(r.end(), kSps.begin(), kSps.end());
    r.push_back(1);
    r.push_back(0);
    r.push_back(static_cast<uint8_t>(kPps.size()));
    r.insert(r.end(), kPps.begin(), kPps.end());
    return r;
}

// The form the parser must store: each set behind a four-byte start code in place of its length,
// sequence set first, 4 + 6 + 4 + 4 = 18 bytes.
std::vector<uint8_t> start_code_sets() {
    std::vector<uint8_t> s = {0, 0, 0, 1};
    s.insert(s.end(), kSps.begin(), kSps.end());
    s.insert(s.end(), {0, 0, 0, 1});
    s.insert(s.end(), kPps.begin(), kPps.end());
    return s;
}

class Codec : public ::testing::Test {
protected:
    // The scripted decoder is chosen before the codec is built, so that no test body reaches the
    // host decoder. The fatal assertion keeps the body from running on an object the hook did not
    // take.
    void SetUp() override {
        nx::set_codec_dispatch(&movie::codec_dispatch_hook);
        use_scripted_decoder();
        codec.construct();
        ASSERT_TRUE(codec.host_served());
    }
    // Some tests release the codec themselves, which clears its mark, so a release is made here
    // only while the object is still marked. The observer and the decoder choice outlive the
    // fixture; left in place, they would act on later tests.
    void TearDown() override {
        if (codec.host_served()) codec.release();
        fixture::set_event_observer(nullptr);
        use_host_decoder();
    }
    GuestCodec codec;
};

TEST(CodecHook, TakesOnlyTheServedTargetsOfMarkedObjects) {
    nx::set_codec_dispatch(&movie::codec_dispatch_hook);
    // A marked object the host keeps no record of: served targets answer, the
    // rest go on to the game's code.
    alignas(16) uint64_t marked[2] = {movie::kCodecVtable, movie::kHostServed};
    alignas(16) uint64_t foreign[2] = {movie::kCodecVtable, fixture::kGameCodecImplementation};
    // Bit n stands for the target 16 * n bytes after kCodecRelease. The set bits are 0, 5, 10 and
    // then the even ones from 12 to 42, 19 in all; steps 43 and 44 lie past the last served target
    // and must be passed on.
    constexpr uint64_t kMask = 0x55555555421;
    for (uint64_t step = 0; step <= 44; ++step) {
        // An address 8 bytes into a step is not a served target and must not be rounded down to
        // one.
        for (uint64_t misalign : {0, 8}) {
            const uint64_t pc = movie::kCodecRelease + 16 * step + misalign;
            const bool served = misalign == 0 && step <= 42 && (kMask >> step & 1);
            alignas(16) GuestContext ctx{};
            ctx.pc = pc;
            // The vtable word is the same, but the second word is the game's own implementation,
            // so the hook must decline the object even at the served addresses.
            ctx.x[0] = reinterpret_cast<uint64_t>(foreign);
            EXPECT_EQ(movie::codec_dispatch_hook(&ctx), 0) << std::hex << pc;
            // A served release clears the mark, so it is set again for each address; otherwise the
            // addresses after the first release would be tried with an unmarked object.
            marked[1] = movie::kHostServed;
            ctx = GuestContext{};
            ctx.pc = pc;
            ctx.x[0] = reinterpret_cast<uint64_t>(marked);
            const uint64_t releases = fixture::game_release_runs();
            EXPECT_EQ(movie::codec_dispatch_hook(&ctx), served ? 1 : 0) << std::hex << pc;
            const bool release = pc == movie::kCodecRelease || pc == movie::kCodecReleaseDeleting;
            // With no record behind the mark, an entry fails through X0 instead of going on to the
            // game. The two releases differ: they run the game's release once and clear the mark,
            // and X0 is not checked for them.
            if (served && !release) {
                EXPECT_EQ(ctx.x[0], movie::kCodecFailed) << std::hex << pc;
            }
            EXPECT_EQ(fixture::game_release_runs() - releases, release ? 1u : 0u);
            if (release) {
                EXPECT_EQ(marked[1], 0u);
            }
            // A null object must be declined at the served addresses too, before its words are
            // read.
            ctx = GuestContext{};
            ctx.pc = pc;
            EXPECT_EQ(movie::codec_dispatch_hook(&ctx), 0) << "X0 = 0 at " << std::hex << pc;
        }
    }
}

TEST(CodecHook, OtherConstructionsRunTheGamesConstructor) {
    nx::set_codec_dispatch(&movie::codec_dispatch_hook);
    struct Case {
        uint64_t type, format, mode;
    };
    // Each case differs in one value from the served type 1, format 4, mode 1: first the mode,
    // then the type, then the format.
    for (const Case c : {Case{1, 4, 2}, Case{2, 4, 1}, Case{1, 3, 1}}) {
        GuestCodec other;
        const uint64_t runs = fixture::game_constructor_runs();
        other.construct(c.type, c.format, c.mode);
        EXPECT_EQ(fixture::game_constructor_runs(), runs + 1);
        EXPECT_EQ(other.object[1], fixture::kGameCodecImplementation);
        EXPECT_EQ(other(get_error), fixture::kGameEntryResult + get_error);
        other.release();
    }
    const uint64_t runs = fixture::game_constructor_runs();
    // These are the served values with a null object: there is nothing to mark, so the call goes
    // to the game's constructor as well.
    call(movie::kCodecConstruct, {0, 1, 4, 1});
    EXPECT_EQ(fixture::game_constructor_runs(), runs + 1);
}

TEST(CodecHook, WithoutTheHookTheGamesFunctionsRun) {
    nx::set_codec_dispatch(nullptr);
    GuestCodec game;
    const uint64_t runs = fixture::game_constructor_runs();
    game.construct();
    EXPECT_EQ(fixture::game_constructor_runs(), runs + 1);
    EXPECT_FALSE(game.host_served());
    // Each of the game's entries answers kGameEntryResult plus its own index, so a call that lands
    // in the wrong entry shows up as a wrong sum.
    for (uint32_t k = 0; k < movie::kCodecEntryCount; ++k)
        EXPECT_EQ(game(static_cast<Entry>(k)), fixture::kGameEntryResult + k);
    game.release();
    // The hook is shared by the whole process, so it is put back for whatever runs next.
    nx::set_codec_dispatch(&movie::codec_dispatch_hook);
}

TEST_F(Codec, ReleaseEndsTheRecordAndRunsTheGamesRelease) {
    const uint64_t runs = fixture::game_release_runs();
    ASSERT_EQ(codec.setup(256, 144), 0u);
    codec.release(true);
    EXPECT_EQ(fixture::game_release_runs(), runs + 1);
    // The game's release must find the implementation word already zero, since the host's mark is
    // not an implementation of the game's.
    EXPECT_EQ(fixture::game_release_saw_implementation(), 0u);
    // Equal counts mean that the decoder made by the configuration was destroyed by the release.
    EXPECT_EQ(script().destroys, script().creates);
    // The object no longer has a record: the hook leaves it to the game.
    EXPECT_EQ(codec(get_error), fixture::kGameEntryResult + get_error);
}

TEST_F(Codec, ConfigureChecksTheFormat) {
    struct Case {
        const char* mime;
        int32_t width, height, max_input;
        uint32_t status;
        uint32_t input_size;
    };
    // Accepted sizes are even, non-zero and at most 4096x2304, with an input size of at most
    // 0x800000; an input size of 0 selects a default, here 0x80000. The upper limits are tried on
    // both sides. 4098 and 2306 are the next even values, so only the range can reject them, while
    // 1921 and 1081 are well inside it and fail for being odd.
    const Case cases[] = {
        {"video/avc", 4096, 2304, 0, 0, 0x80000},
        {"video/avc", 256, 144, 0x100000, 0, 0x100000},
        {"video/avc", 2, 2, 0x800000, 0, 0x800000},
        {"video/avc", 4098, 2304, 0, movie::kCodecRejected, 0},
        {"video/avc", 4096, 2306, 0, movie::kCodecRejected, 0},
        {"video/avc", 1921, 1080, 0, movie::kCodecRejected, 0},
        {"video/avc", 1920, 1081, 0, movie::kCodecRejected, 0},
        {"video/avc", 0, 144, 0, movie::kCodecRejected, 0},
        {"video/avc", 256, 144, 0x800001, movie::kCodecRejected, 0},
        {"video/hevc", 256, 144, 0, movie::kCodecRejected, 0},
        {nullptr, 256, 144, 0, movie::kCodecRejected, 0},
    };
    // One codec runs through the whole table without a stop, so configure must also replace a
    // started configuration whose input slot is still held.
    for (const Case& c : cases) {
        AvcFormat format(c.width, c.height, c.max_input);
        if (!c.mime)
            fixture::format_find(&format.format, "mime")->kind = 0;
        else
            fixture::format_set_text(&format.format, "mime", c.mime);
        SCOPED_TRACE(testing::Message() << (c.mime ? c.mime : "no mime") << " " << c.width << "x"
                                        << c.height << " input " << c.max_input);
        ASSERT_EQ(codec(configure, {ptr(&format.format)}), c.status);
        uint32_t bytes = 0, one = 0;
        // The requirements call answers 0 even after a rejection, so its status says nothing about
        // the configuration.
        EXPECT_EQ(codec(output_requirements, {ptr(&bytes), ptr(&one)}), 0u);
        if (c.status != 0) continue;
        // The size is that of one picture: 4096x2304 needs 14155776 bytes.
        EXPECT_EQ(bytes, uint32_t(c.width) * c.height * 3 / 2);
        EXPECT_EQ(one, 1u);
        ASSERT_EQ(codec(start), 0u);
        GuestCodec::Input in = codec.take_input();
        ASSERT_EQ(in.status, 0u);
        EXPECT_EQ(in.buffer.capacity, c.input_size);
        EXPECT_EQ(in.buffer.size, c.input_size);
    }
    EXPECT_EQ(codec(configure, {0}), movie::kCodecNullArgument);
}

TEST(CodecRecord, ParsesTheParameterSetsOrRejects) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
        uint32_t nal_size;
    };
    std::vector<uint8_t> seven = record();
    // The cut falls between the two bytes of the sequence set's length.
    seven.resize(7);
    std::vector<uint8_t> huge = {1, 0x42, 0xc0, 0x1e, 0xff, 0xe2};
    for (int k = 0; k < 2; ++k) { // two sets of 2,100 bytes: past 4,096 with their start codes
        // 0x0834 is 2100, so with start codes the two sets take 2 * (2100 + 4) = 4208 bytes. The
        // lengths all agree with the bytes present, so the record must fail on its size alone.
        huge.push_back(0x08);
        huge.push_back(0x34);
        huge.insert(huge.end(), 0x834, 0x67);
    }
    huge.insert(huge.end(), {1, 0, 1, 0x68});
    std::vector<uint8_t> bad_pps_count = record();
    bad_pps_count[8 + kSps.size()] = 0;
    std::vector<uint8_t> short_pps = record();
    // Two picture sets are announced, but the bytes end after the first.
    short_pps[8 + kSps.size()] = 2;
    std::vector<uint8_t> no_sps = record();
    no_sps[5] = 0xe0;
    std::vector<uint8_t> long_sps = record();
    // The set now claims 0x40 = 64 bytes where only 13 follow its length.
    long_sps[7] = 0x40;
    std::vector<uint8_t> trailing = record(1);
    // Bytes after the last picture set must be ignored, neither rejected nor added to the stored
    // sets.
    trailing.insert(trailing.end(), {0xfd, 0xf8, 0xf8, 0});
    const Case cases[] = {
        {"four-byte lengths", record(3), true, 4},
        {"three-byte lengths", record(2), true, 3},
        {"two-byte lengths, bytes after the sets", trailing, true, 2},
        {"one-byte lengths", record(0), true, 1},
        {"seven bytes", seven, false, 0},
        {"version 2", record(3, 2), false, 0},
        {"sets past 4,096 bytes", huge, false, 0},
        {"no sequence set", no_sps, false, 0},
        {"sequence set past the end", long_sps, false, 0},
        {"no picture set", bad_pps_count, false, 0},
        {"fewer picture sets than announced", short_pps, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The parser needs only the codec's storage, so a zeroed block is enough and no
        // construction through the hook or decoder takes part.
        auto* codec = static_cast<movie::MovieCodec*>(std::calloc(1, sizeof(movie::MovieCodec)));
        ASSERT_EQ(movie::codec_parse_configuration(codec, c.bytes.data(), c.bytes.size()), c.ok);
        if (c.ok) {
            EXPECT_EQ(codec->nal_length_size, c.nal_size);
            const std::vector<uint8_t> sets(codec->parameter_sets,
                                            codec->parameter_sets + codec->parameter_set_length);
            EXPECT_EQ(sets, start_code_sets());
        }
        std::free(codec);
    }
}

TEST_F(Codec, ARejectedRecordLeavesTheCodecStopped) {
    AvcFormat format(256, 144);
    // Version 0 makes the record invalid while the size and the mime type are acceptable, so
    // configure fails on the record alone.
    const std::vector<uint8_t> bad = record(3, 0);
    format.set_record(bad);
    EXPECT_EQ(codec(configure, {ptr(&format.format)}), movie::kCodecRejected);
    EXPECT_EQ(codec(start), movie::kCodecNotConfigured);
}

TEST_F(Codec, WithoutARecordUnitsHaveFourByteLengthsAndNoSetsInFront) {
    ASSERT_EQ(codec.setup(256, 144), 0u);
    // These are two units with lengths 2 and 1. The first prefix ends in 2, so the packet is not
    // taken for start-code form, and each length is replaced by 00 00 00 01. The second length
    // already has those bytes, so only the fourth byte of the packet differs in the result.
    const uint8_t packet[] = {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x06};
    ASSERT_EQ(codec.feed(packet, sizeof packet, 5), 0u);
    ASSERT_EQ(script().submitted.size(), 1u);
    EXPECT_EQ(script().submitted[0].bytes,
              (std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x06}));
    // The game's time is multiplied by ten for the decoder: 5 becomes 50.
    EXPECT_EQ(script().submitted[0].time, 50);
}

TEST_F(Codec, InputSlotsAreDealtOutInOrder) {
    ASSERT_EQ(codec.setup(256, 144), 0u);
    GuestCodec::Input in[4];
    for (uint32_t k = 0; k < 4; ++k) {
        in[k] = codec.take_input();
        ASSERT_EQ(in[k].status, 0u);
        EXPECT_EQ(in[k].index, int32_t(k));
        // further counts the slots still free after this one: 3, 2, 1, 0.
        EXPECT_EQ(in[k].further, 3 - k);
    }
    GuestCodec::Input none = codec.take_input();
    EXPECT_EQ(none.status, movie::kCodecNoInput);
    EXPECT_EQ(none.index, -1);
    EXPECT_EQ(none.further, 0u);
    // Offset 10 with the whole size runs past the slot.
    EXPECT_EQ(codec(queue_input, {0, 10, in[0].buffer.capacity, 0, 0}), movie::kCodecFailed);
    // Slots are numbered 0 to 3, so 4 is out of range.
    EXPECT_EQ(codec(queue_input, {4, 0, 1, 0, 0}), movie::kCodecFailed);
    // Slots 1 and 3 come back once their packets are consumed.
    const uint8_t unit[] = {0, 0, 0, 1, 0x65};
    for (uint32_t k : {1u, 3u}) {
        std::memcpy(reinterpret_cast<void*>(in[k].buffer.base), unit, sizeof unit);
        ASSERT_EQ(codec(queue_input, {k, 0, sizeof unit, 0, 0}), 0u);
    }
    EXPECT_EQ(codec.events[0].signals, 3u); // start and two consumed packets
    GuestCodec::Input again = codec.take_input();
    EXPECT_EQ(again.status, 0u);
    // Slot 1 comes back ahead of slot 3, which is the one further slot. Slot 0 is not counted: its
    // refused queue call left it in the game's hands.
    EXPECT_EQ(again.index, 1);
    EXPECT_EQ(again.further, 1u);
    // An empty packet without the end flag is accepted and gives the slot up, which is why the
    // same call fails the second time.
    EXPECT_EQ(codec(queue_input, {2, 0, 0, 0, 0}), 0u);
    EXPECT_EQ(codec(queue_input, {2, 0, 0, 0, 0}), movie::kCodecFailed); // no longer held
}

TEST_F(Codec, EndOfStreamDrainsAndGivesAnEmptySlot) {
    ASSERT_EQ(codec.setup(256, 144), 0u);
    GuestCodec::Output empty = codec.take_output();
    EXPECT_EQ(empty.status, movie::kCodecNoOutput);
    EXPECT_EQ(empty.index, -1);
    // The script's next receive reports the end instead of a picture. It must be in place before
    // feed, because the queue call itself drains the decoder.
    script().receives = {{2}};
    ASSERT_EQ(codec.feed(nullptr, 0, 77, movie::kEndOfStreamFlag), 0u);
    EXPECT_EQ(script().drains, 1u);
    EXPECT_TRUE(script().submitted.empty());
    GuestCodec::Output end = codec.take_output();
    ASSERT_EQ(end.status, 0u);
    EXPECT_EQ(end.flags, movie::kEndOfStreamFlag);
    // The end slot carries time 0, not the 77 that came with the flag.
    EXPECT_EQ(end.time, 0);
    std::vector<uint8_t> memory(64, 0xaa);
    // The 3, the 9 and the 0xaa fill make writes visible: size and offset must both become 0,
    // while the memory must not be written.
    fixture::GuestBuffer buffer{ptr(memory.data()), 3, 9, memory.size()};
    EXPECT_EQ(codec(get_output_buffer, {uint32_t(end.index), ptr(&buffer)}), 0u);
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_EQ(buffer.offset, 0u);
    EXPECT_EQ(memory[0], 0xaa);
    // Nothing more is taken after the end was reached.
    EXPECT_EQ(codec.take_input().status, movie::kCodecNoInput);
    EXPECT_EQ(codec(get_output_buffer, {uint32_t(end.index + 1), ptr(&buffer)}),
              movie::kCodecFailed);
}

TEST_F(Codec, PicturesComeOutWithTheirFormatAndTime) {
    ASSERT_EQ(codec.setup(1920, 1080), 0u);
    struct Picture {
        uint32_t w, h;
        int64_t t;
        uint32_t format_events; // after it: the first picture and the change of size
    };
    const Picture pictures[] = {{1920, 1080, 1234, 1}, {1920, 1080, 1235, 1}, {1280, 720, 1236, 2}};
    const uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x11};
    uint32_t fed = 0;
    // The three pictures are decoded before the first is taken, so the format events run ahead of
    // the outputs: when the first 1920x1080 picture is fetched, the change to 1280x720 has already
    // been signalled. Each output must still describe its own picture.
    for (const Picture& p : pictures) {
        // The decoder's time is ten times the game's, and the output must give it back divided:
        // 12340 becomes 1234.
        script().receives = {{0, p.w, p.h, p.t * 10}};
        ASSERT_EQ(codec.feed(unit, sizeof unit, p.t), 0u);
        EXPECT_EQ(codec.events[1].signals, ++fed);
        EXPECT_EQ(codec.events[2].signals, p.format_events);
    }
    std::vector<uint8_t> memory(1920 * 1080 * 3 / 2);
    for (const Picture& p : pictures) {
        const uint32_t w = p.w, h = p.h;
        const int64_t t = p.t;
        GuestCodec::Output out = codec.take_output();
        ASSERT_EQ(out.status, 0u);
        EXPECT_EQ(out.time, t);
        EXPECT_EQ(out.flags, 0u);
        fixture::GuestMediaFormat format{};
        fixture::GuestBuffer buffer{ptr(memory.data()), 0, 0, memory.size()};
        ASSERT_EQ(
            codec(get_output_buffer_and_format, {uint32_t(out.index), ptr(&buffer), ptr(&format)}),
            0u);
        EXPECT_EQ(buffer.size, uint64_t{w} * h * 3 / 2);
        // The expected byte depends on the decoder's time, which tells the two pictures of equal
        // size apart: for 1234 it is 12347 modulo 256 = 59, for 1235 it is 69.
        EXPECT_EQ(memory[1], static_cast<uint8_t>(7 + t * 10));
        const char* keys[] = {"width",          "height",        "stride",        "slice-height",
                              "color-format",   "crop-width",    "crop-height",   "nv12-y-stride",
                              "nv12-uv-stride", "nv12-y-offset", "nv12-uv-offset"};
        // The planes are packed: the strides equal the width, and the chroma plane begins at width
        // * height, which is 1280 * 720 = 921600 for the last picture.
        const int32_t values[] = {int32_t(w), int32_t(h), int32_t(w),    int32_t(h),
                                  21,         int32_t(w), int32_t(h),    int32_t(w),
                                  int32_t(w), 0,          int32_t(w * h)};
        ASSERT_EQ(format.count, 13u);
        EXPECT_STREQ(format.entries[0].key, "mime");
        EXPECT_STREQ(reinterpret_cast<const char*>(format.entries[0].pointer), "video/raw");
        EXPECT_STREQ(format.entries[1].key, "crop");
        // The crop's right and bottom edges are inclusive: 1919 and 1079 for 1920x1080.
        EXPECT_EQ(format.entries[1].rect[2], int32_t(w - 1));
        EXPECT_EQ(format.entries[1].rect[3], int32_t(h - 1));
        for (int k = 0; k < 11; ++k) {
            EXPECT_STREQ(format.entries[2 + k].key, keys[k]);
            EXPECT_EQ(format.entries[2 + k].value, values[k]) << keys[k];
        }
        EXPECT_EQ(codec(release_output, {uint32_t(out.index)}), 0u);
        EXPECT_EQ(codec(release_output, {uint32_t(out.index)}), movie::kCodecFailed);
    }
    // This call names no output slot and answers with the latest format, even after the outputs
    // have been released.
    fixture::GuestMediaFormat current{};
    EXPECT_EQ(codec(get_output_format, {ptr(&current)}), 0u);
    EXPECT_EQ(fixture::format_find(&current, "width")->value, 1280);
}

TEST_F(Codec, ParameterSetsGoInFrontOfTheFirstPacketOnly) {
    AvcFormat format(256, 144);
    const std::vector<uint8_t> r = record(3);
    format.set_record(r);
    ASSERT_EQ(codec.setup(256, 144, &format), 0u);
    const uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x22, 0x33};
    std::vector<uint8_t> with_sets = start_code_sets();
    with_sets.insert(with_sets.end(), std::begin(unit), std::end(unit));
    // The second round shows that flush arms the sets again: the first packet after it gets the 18
    // bytes in front, 25 in all with the 7-byte unit, and the next one does not. submitted is
    // cleared so that each round is counted alone.
    for (int round = 0; round < 2; ++round) {
        script().submitted.clear();
        GuestCodec::Input a = codec.take_input();
        std::memcpy(reinterpret_cast<void*>(a.buffer.base), unit, sizeof unit);
        ASSERT_EQ(codec(queue_input, {uint32_t(a.index), 0, sizeof unit, 0, 0}), 0u);
        GuestCodec::Input b = codec.take_input();
        std::memcpy(reinterpret_cast<void*>(b.buffer.base), unit, sizeof unit);
        ASSERT_EQ(codec(queue_input, {uint32_t(b.index), 0, sizeof unit, 0, 0}), 0u);
        ASSERT_EQ(script().submitted.size(), 2u);
        EXPECT_EQ(script().submitted[0].bytes, with_sets);
        // Already in start-code form: handed over where the game put it.
        EXPECT_EQ(script().submitted[1].pointer, reinterpret_cast<const uint8_t*>(b.buffer.base));
        ASSERT_EQ(codec(flush), 0u);
        EXPECT_EQ(script().flushes, uint32_t(round + 1));
    }
}

TEST_F(Codec, ARefusedPacketStaysPendingUntilTheDecoderTakesIt) {
    ASSERT_EQ(codec.setup(256, 144), 0u);
    // The script refuses one submit and then has a picture ready. feed must still succeed: the
    // packet is kept, the picture is received, and the packet is submitted again.
    script().submit_answers = {1};
    script().receives = {{0, 256, 144, 10}};
    const uint8_t unit[] = {0, 0, 0, 1, 0x65};
    ASSERT_EQ(codec.feed(unit, sizeof unit, 1), 0u);
    EXPECT_EQ(script().submitted.size(), 1u); // after the receive made room
    EXPECT_EQ(codec.take_output().status, 0u);
}

TEST_F(Codec, HeldOutputsStopTheDecoder) {
    ASSERT_EQ(codec.setup(256, 144), 0u);
    // Nine pictures meet eight output slots: the first packet fills slots 0 to 7, and the ninth
    // picture stays in the decoder.
    for (int k = 0; k < 9; ++k) script().receives.push_back({0, 256, 144, k});
    const uint8_t unit[] = {0, 0, 0, 1, 0x65};
    ASSERT_EQ(codec.feed(unit, sizeof unit, 1), 0u);
    for (int k = 0; k < 8; ++k) ASSERT_EQ(codec.take_output().status, 0u) << k;
    EXPECT_EQ(codec.take_output().status, movie::kCodecNoOutput);
    // Queuing still succeeds while the outputs are held, but nothing moves behind it: the count of
    // submitted packets stays at 1 and the ninth picture stays unreceived.
    ASSERT_EQ(codec.feed(unit, sizeof unit, 2), 0u);
    EXPECT_EQ(script().submitted.size(), 1u);
    EXPECT_EQ(script().receives.size(), 1u);
    // A freed slot takes the picture the decoder still had; the next one
    // makes room for the pending packet.
    EXPECT_EQ(codec(release_output, {3}), 0u);
    EXPECT_TRUE(script().receives.empty());
    EXPECT_EQ(script().submitted.size(), 1u);
    const GuestCodec::Output last = codec.take_output();
    ASSERT_EQ(last.index, 3);
    // With no picture left to claim slot 3, this release lets the pending packet through to the
    // decoder.
    EXPECT_EQ(codec(release_output, {3}), 0u);
    EXPECT_EQ(script().submitted.size(), 2u);
}

TEST_F(Codec, AnEventRoutineMayCallItsOwnCodec) {
    // The observer captures nothing, so it reaches the codec through static variables. seen begins
    // at 0xffffffff, so the 0 expected below can only come from the call made inside the event
    // routine. A non-recursive codec lock held across the signal would block that call.
    static GuestCodec* current = nullptr;
    static uint32_t seen = 0xffffffff;
    current = &codec;
    fixture::set_event_observer([](uint64_t) { seen = (*current)(get_error); });
    ASSERT_EQ(codec.setup(256, 144), 0u);
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(codec.events[0].signals, 1u);
}

TEST_F(Codec, BetweenEntriesTheHookTakesNoLock) {
    // The decoder is made while the configuring call holds the codec list.
    static int answer = -1;
    // The hook runs here inside the configuring call. If it took the list's lock for an address
    // between entries, it would wait on the very call it runs in. answer begins at -1, so 0 shows
    // both that the hook ran and that it declined.
    script().on_create = [] {
        alignas(16) GuestContext ctx{};
        ctx.pc = 0x7004820ee0;
        ctx.x[0] = 0x1000;
        answer = movie::codec_dispatch_hook(&ctx);
    };
    ASSERT_EQ(codec.setup(256, 144), 0u);
    EXPECT_EQ(answer, 0);
}

TEST_F(Codec, FailuresSetTheErrorUntilCleared) {
    ASSERT_EQ(codec.setup(256, 144), 0u);
    // The first unit is whole; the second claims 9 bytes where 1 remains.
    const uint8_t claims_too_much[] = {0, 0, 0, 2, 0x65, 0xaa, 0, 0, 0, 9, 0x41};
    EXPECT_EQ(codec.feed(claims_too_much, sizeof claims_too_much, 1), movie::kCodecFailed);
    EXPECT_EQ(codec(get_error), movie::kCodecFailed);
    EXPECT_EQ(codec.events[3].signals, 1u);
    // The error blocks start and input while it stands. A plain stop succeeds but leaves it set;
    // stop_clear_error resets it, and afterwards the codec must be configured again before it can
    // start.
    EXPECT_EQ(codec(start), movie::kCodecFailed);
    EXPECT_EQ(codec.take_input().status, movie::kCodecNoInput);
    EXPECT_EQ(codec(stop), 0u);
    EXPECT_EQ(codec(get_error), movie::kCodecFailed);
    EXPECT_EQ(codec(stop_clear_error), 0u);
    EXPECT_EQ(codec(get_error), 0u);
    EXPECT_EQ(codec(start), movie::kCodecNotConfigured);
    // A decoder that cannot be made is reported by configure itself, as kCodecFailed and not as
    // the kCodecRejected given for an unacceptable format.
    script().fail_create = true;
    AvcFormat format(256, 144);
    EXPECT_EQ(codec(configure, {ptr(&format.format)}), movie::kCodecFailed);
}

TEST(CodecAssembly, StartCodeForm) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool start_code;
    };
    // A start code counts only with at least one byte after it, so the bare 00 00 01 and 00 00 00
    // 01 are refused. The empty case may pass a null pointer, so the size has to be checked before
    // a byte is read.
    const Case cases[] = {
        {{0, 0, 1, 0x65}, true},  {{0, 0, 0, 1, 0x65}, true},
        {{0, 0, 1}, false},       {{0, 0, 0, 1}, false},
        {{0, 1, 0x65}, false},    {{0, 0, 0, 0}, false},
        {{0, 0, 2, 0x65}, false}, {{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(movie::codec_is_start_code_form(c.bytes.data(), uint32_t(c.bytes.size())),
                  c.start_code)
            << testing::PrintToString(c.bytes);
}

TEST(CodecAssembly, LengthPrefixedUnitsAtEverySize) {
    struct Case {
        uint32_t nal_size;
        std::vector<uint8_t> packet;
        bool ok;
    };
    // The accepted packets all hold the same two units, 65 aa and 41, so one result serves the
    // four length sizes.
    const std::vector<uint8_t> expected = {0, 0, 0, 1, 0x65, 0xaa, 0, 0, 0, 1, 0x41};
    const Case cases[] = {
        {4, {0, 0, 0, 2, 0x65, 0xaa, 0, 0, 0, 1, 0x41}, true},
        {3, {0, 0, 2, 0x65, 0xaa, 0, 0, 1, 0x41}, true},
        {2, {0, 2, 0x65, 0xaa, 0, 1, 0x41}, true},
        {1, {2, 0x65, 0xaa, 1, 0x41}, true},
        {1, {2, 0x65, 0xaa, 2, 0x41}, false}, // the last unit claims more than remains
        {2, {0, 2, 0x65, 0xaa, 0}, false},    // a length cut short
        {2, {0, 0, 0x65}, false},             // a unit of length 0
        {0, {2, 0x65, 0xaa}, false},
        {4, {0, 0, 1}, false}, // 00 00 01 of length 3 is length-prefixed
    };
    for (const Case& c : cases) {
        // A zeroed codec has no parameter sets, so the output holds the units alone.
        auto* codec = static_cast<movie::MovieCodec*>(std::calloc(1, sizeof(movie::MovieCodec)));
        codec->nal_length_size = c.nal_size;
        const uint8_t* out = nullptr;
        uint64_t length = 0;
        EXPECT_EQ(movie::codec_assemble_packet(codec, c.packet.data(), uint32_t(c.packet.size()), 0,
                                               &out, &length),
                  c.ok)
            << c.nal_size << " " << testing::PrintToString(c.packet);
        if (c.ok) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + length), expected);
        }
        // The buffer is freed only after the comparison, since out may point into it. If none was
        // allocated, the pointer is still the null from calloc, which free accepts.
        std::free(codec->assembly);
        std::free(codec);
    }
}

// Children: what the worker and the trace print.
TEST_F(Codec, DISABLED_AssemblyFailure) {
    ASSERT_EQ(codec.setup(256, 144), 0u);
    const uint8_t bad[] = {0, 0, 0, 9, 0x65};
    // This prints the failure line. The next two calls fail as well but must print nothing, since
    // the error is still set; the second feed already stops at taking an input slot.
    EXPECT_EQ(codec.feed(bad, sizeof bad, 1), movie::kCodecFailed);
    EXPECT_EQ(codec(release_output, {0}), movie::kCodecFailed);
    EXPECT_EQ(codec.feed(bad, sizeof bad, 1), movie::kCodecNoInput);
    EXPECT_EQ(codec(stop_clear_error), 0u);
    AvcFormat format(256, 144);
    ASSERT_EQ(codec(configure, {ptr(&format.format)}), 0u);
    ASSERT_EQ(codec(start), 0u);
    // The largest time that can be multiplied by ten is INT64_MAX / 10; one more gives
    // 9223372036854775810, 3 past the limit. The error was cleared above, so this failure is
    // printed again.
    EXPECT_EQ(codec.feed(bad, sizeof bad, INT64_MAX / 10 + 1), movie::kCodecFailed);
}

TEST_F(Codec, DISABLED_Trace) {
    ASSERT_EQ(codec.setup(256, 144), 0u); // calls 1..3
    // These are calls 4 to 303. They all succeed, so whether one is traced depends on its number
    // alone.
    for (int k = 0; k < 300; ++k) codec(get_error);
    // Slot 0 was never taken, so the call fails, and a failure is traced even where its number
    // would be skipped.
    EXPECT_EQ(codec(queue_input, {0, 0, 1, 0, 0}), movie::kCodecFailed); // call 304
}

TEST(CodecChildren, AFailureIsPrintedOnceUntilTheErrorIsCleared) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture_stdout;
    const nx::test::ChildResult r =
        nx::test::run_this_test(L"Codec.DISABLED_AssemblyFailure", options);
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    const std::string line = "Vorelin H.264 packet assembly failed (0x80070057)\n";
    const size_t first = r.output.find(line);
    ASSERT_NE(first, std::string::npos) << r.output;
    // Searching from one past the previous match finds the next one. Exactly two are allowed, one
    // for each time the error goes from clear to set.
    const size_t second = r.output.find(line, first + 1);
    ASSERT_NE(second, std::string::npos) << "the time out of range, after the clear";
    EXPECT_EQ(r.output.find(line, second + 1), std::string::npos) << r.output;
}

TEST(CodecChildren, TheTraceKeepsToItsRules) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture_stdout;
    // The variable is given to the child, so the trace is not switched on for the tests of this
    // process.
    options.environment = {{L"VORELIN_TRACE_MOVIE", L"1"}};
    const nx::test::ChildResult r = nx::test::run_this_test(L"Codec.DISABLED_Trace", options);
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_TRUE(
        std::regex_search(r.output, std::regex("Movie 0x[0-9a-f]+ constructor lr=0x7000abc000 "
                                               "type=1 format=4 mode=1 priority=7\n")))
        << r.output;
    // The format carries no input size and no record, hence the default 0x80000 = 524288, the two
    // zero lengths and four-byte unit lengths.
    EXPECT_TRUE(std::regex_search(r.output, std::regex("Movie 0x[0-9a-f]+ configure 256x144 "
                                                       "input=524288 AVCC=0 SPS/PPS=0 NAL-width=4 "
                                                       "result=1\n")))
        << r.output;
    std::vector<uint32_t> calls;
    const std::regex call(
        "Movie 0x[0-9a-f]+ call ([0-9]+) fn=0x[0-9a-f]+ lr=0x7000abc000 "
        "status=(0x)?[0-9a-f]+ events=(0x)?[0-9a-f]+ pending=[0-9]+ ready=[0-9]+\n");
    // The default-constructed iterator marks the end. The iterators refer to r.output and to call,
    // so both must outlive the loop; a regex made in place would not.
    for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), call);
         it != std::sregex_iterator(); ++it)
        calls.push_back(std::stoul((*it)[1]));
    std::vector<uint32_t> expected;
    // Calls 1 to 140 are each traced, then the one 100 later, 240. The next is 304, there only
    // because it failed.
    for (uint32_t k = 1; k <= 140; ++k) expected.push_back(k);
    expected.push_back(240);
    expected.push_back(304);
    EXPECT_EQ(calls, expected);
}

} // namespace
