// The voice-over cut through the game's decoder function, played by a guest
// fixture over a ramp whose every sample holds its own index, with voice
// files made here and a record table whose digests are theirs.
#include "guest/guest_functions.h"
#include "nx/plat/input_activity.h"
#include "nx/plat/pad.h"
#include "nx/plat/voice_cut.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace nx::plat {
namespace {

// Guest address that ties the pieces together: the fixture registers decoder_feed here, and play()
// puts the same value in ctx.pc so that nx::dispatch reaches it.
constexpr uint64_t kDecoderFeed = 0x70003b9100;

// The voice file of record r: "HCA\0" and 92 bytes only that file has.
std::array<uint8_t, 96> voice_file(uint32_t r, uint32_t high_bits = 0) {
    // The header goes out low byte first: 0x00414348 becomes 48 43 41 00, which reads "HCA\0".
    // high_bits is ORed in, so 0x80000000 turns the fourth byte into 0x80. The body depends on r:
    // byte 4 is 28 for record 0 and 59 for record 1, which gives each record its own digest.
    std::array<uint8_t, 96> f{};
    const uint32_t header = 0x00414348u | high_bits;
    for (int i = 0; i < 4; ++i) f[i] = static_cast<uint8_t>(header >> (8 * i));
    for (size_t i = 4; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7 + r * 31);
    return f;
}

// Keeps the game's records with their order and ranges and replaces just the digests, so the
// sample positions tested below are those of the real table.
std::vector<VoiceCutRecord> test_records() {
    std::vector<VoiceCutRecord> records(game_voice_cut_records().begin(),
                                        game_voice_cut_records().end());
    for (uint32_t r = 0; r < records.size(); ++r) {
        const auto f = voice_file(r);
        records[r].digest = fnv1a64(f.data(), f.size());
    }
    return records;
}
// Built once at namespace scope, so it outlives every fixture that hands it to
// set_voice_cut_records.
const std::vector<VoiceCutRecord> g_records = test_records();

// The game's feed function: told the bytes at its entry, then it decodes
// X5 blocks of 128 ramp samples, carrying on with the count the hook returns.
std::vector<float> g_decoded;
// Advances by 128 for each block, whatever the hook keeps. After a run, g_ramp_next minus
// g_decoded.size() is therefore the number of samples removed.
uint32_t g_ramp_next = 0;
// X0 is the stream handle, X1 and X2 the first piece and its length, X3 and X4 the second. The
// stream is noted before the first block is processed, because the hook must know the record
// before it can cut its samples.
void decoder_feed(nx::GuestContext* ctx) {
    voice_cut_note_stream(
        ctx->x[0], reinterpret_cast<const uint8_t*>(ctx->x[1]), static_cast<int32_t>(ctx->x[2]),
        reinterpret_cast<const uint8_t*>(ctx->x[3]), static_cast<int32_t>(ctx->x[4]));
    for (uint64_t b = 0; b < ctx->x[5]; ++b) {
        float block[128];
        for (float& s : block) s = static_cast<float>(g_ramp_next++);
        float* channels[1] = {block};
        const uint32_t n = voice_cut_process(ctx->x[0], channels, 128);
        g_decoded.insert(g_decoded.end(), block, block + n);
    }
}
const nx::fixture::GuestFunctions feed{{kDecoderFeed, &decoder_feed}};

// Lengths pass through uint32_t so that a negative one fills just the low half of the register: -1
// becomes 0xFFFFFFFF, and decoder_feed narrows it back to -1. With blocks left at 0 the call
// announces the stream and decodes nothing.
void play(uint64_t handle, const uint8_t* first, int32_t n1, const uint8_t* second, int32_t n2,
          uint64_t blocks = 0) {
    nx::GuestContext ctx{};
    ctx.x[0] = handle;
    ctx.x[1] = reinterpret_cast<uint64_t>(first);
    ctx.x[2] = static_cast<uint32_t>(n1);
    ctx.x[3] = reinterpret_cast<uint64_t>(second);
    ctx.x[4] = static_cast<uint32_t>(n2);
    ctx.x[5] = blocks;
    ctx.pc = kDecoderFeed;
    nx::dispatch(&ctx);
}

// The file is a local that dies on return, so this works only as long as the hook is done with the
// bytes when the call ends.
void start(uint64_t handle, uint32_t record) {
    const auto f = voice_file(record);
    play(handle, f.data(), 96, nullptr, 0);
}

TutorialBindings keyboard() {
    return TutorialBindings{};
}

// The map holds one four-bit field per action, as the tests below use it, and layout_kind selects
// the family of button names that the spoken name is compared with.
TutorialBindings pad(uint32_t kind, uint64_t map = nx::settings::kDefaultPadMap) {
    TutorialBindings b;
    b.layout_kind = kind;
    b.gamepad_map = map;
    return b;
}

class VoiceCut : public ::testing::Test {
protected:
    // Clearing the output and the ramp makes the index in g_decoded equal the sample's value until
    // the first cut.
    void SetUp() override {
        set_voice_cut_records(g_records);
        reset_voice_cut();
        g_decoded.clear();
        g_ramp_next = 0;
    }
    void TearDown() override {
        reset_voice_cut();
        set_voice_cut_records({});
    }
};

TEST_F(VoiceCut, RangeBoundsFallOnBlockEdges) {
    // The results fit time × 48 rounded to the nearest 128-sample block: 1710 gives 82,080, or
    // 641.25 blocks, hence 641 × 128 = 82,048. 1925 gives 92,400, or 721.875 blocks, hence 722 ×
    // 128 = 92,416.
    EXPECT_EQ(voice_cut_sample_of(1710), 82048u);
    EXPECT_EQ(voice_cut_sample_of(1925), 92416u);
}

TEST_F(VoiceCut, TheSpokenNameIsCutWithFadesAndAPause) {
    arm_voice_cut(1, keyboard());
    ASSERT_EQ(voice_cut_flags(0), 1u);
    const auto f = voice_file(0);
    // Below, S is 82,048 and E is 92,416. This plays 721 blocks, up to sample 92,288, one block
    // short of E.
    play(7, f.data(), 96, nullptr, 0, 92416 / 128 - 1);
    EXPECT_EQ(voice_cut_active_streams(), 1u) << "the slot lasts until E";
    // Both pieces are null with length 0 here, so the call carries no header and the stream goes
    // on from where it stopped instead of starting again.
    nx::GuestContext more{};
    more.x[0] = 7;
    more.x[5] = 40;
    more.pc = kDecoderFeed;
    nx::dispatch(&more);
    EXPECT_EQ(voice_cut_active_streams(), 0u) << "freed at 92,416";

    const uint32_t total = g_ramp_next;
    // 7,552 is the removed stretch, from S + 2,688 = 84,736 up to E - 128 = 92,288, or 59 whole
    // blocks.
    ASSERT_EQ(g_decoded.size(), total - 7552u);
    for (uint32_t u = 0; u < 81792; u += 997) ASSERT_EQ(g_decoded[u], float(u));
    // The fade-out takes the block from S - 256 to S - 129, with a factor running from 127/127
    // down to 0/127. The comparison of floats is exact, so the factor has to be divided first and
    // then multiplied, in the same order as the hook; another grouping may differ in the last bit.
    for (uint32_t u = 81792; u < 81920; ++u)
        ASSERT_EQ(g_decoded[u], float(u) * (float(81919 - u) / 127.0f)) << u;
    EXPECT_EQ(g_decoded[81792], 81792.0f);
    EXPECT_EQ(g_decoded[81919], 0.0f);
    // The pause is 2,816 samples, or 22 blocks, that stay in the output as zeros.
    for (uint32_t u = 81920; u < 84736; ++u) ASSERT_EQ(g_decoded[u], 0.0f) << u;
    // 84,736 to 92,287 are gone: the next kept sample is 92,288, fading in.
    for (uint32_t u = 92288; u < 92416; ++u)
        ASSERT_EQ(g_decoded[u - 7552], float(u) * (float(u - 92288) / 127.0f)) << u;
    EXPECT_EQ(g_decoded[92415 - 7552], 92415.0f);
    for (uint32_t u = 92416; u < total; ++u) ASSERT_EQ(g_decoded[u - 7552], float(u));
}

TEST_F(VoiceCut, BlockCountsAndChannelTables) {
    arm_voice_cut(1, keyboard());
    start(9, 0);
    float block[256] = {};
    float* channels[1] = {block};
    float* no_channel[1] = {nullptr};
    EXPECT_EQ(voice_cut_process(9, channels, 0), 0u);
    // A count of 129, more than one block, comes back whole, as does a call without a channel
    // table.
    EXPECT_EQ(voice_cut_process(9, channels, 129), 129u);
    EXPECT_EQ(voice_cut_process(9, nullptr, 128), 128u);
    EXPECT_EQ(voice_cut_process(10, channels, 128), 128u) << "another handle";
    // Without a first channel the position still moves: into the removed zone.
    for (uint32_t b = 0; b < 85120 / 128; ++b) voice_cut_process(9, no_channel, 128);
    // 665 blocks put the position at 85,120 or a little beyond. The removed zone is 84,736 to
    // 92,287, so the answer is 0 whether or not the calls with odd arguments above moved the
    // position.
    EXPECT_EQ(voice_cut_process(9, channels, 128), 0u) << "wholly inside the removed zone";
    // A block straddling S + 2,688 keeps only its silenced front.
    start(9, 0);
    // Noting the same handle again starts its position over. 661 blocks lead to 84,608, and the 64
    // samples after that to 84,672. The last block then has 64 samples before 84,736, which are
    // kept, and 64 after it, which are dropped.
    for (uint32_t b = 0; b < 84608 / 128; ++b) voice_cut_process(9, no_channel, 128);
    EXPECT_EQ(voice_cut_process(9, channels, 64), 64u);
    EXPECT_EQ(voice_cut_process(9, channels, 128), 64u);
}

TEST_F(VoiceCut, StreamHeaders) {
    arm_voice_cut(1, keyboard());
    const auto f = voice_file(0);
    // Split 2 + 94 across the pieces: the same digest.
    play(1, f.data(), 2, f.data() + 2, 94);
    EXPECT_EQ(voice_cut_stream_record(1), 0);
    // A header with the high bits set is no voice file but ends the stream.
    const auto high = voice_file(0, 0x80000000u);
    play(1, high.data(), 96, nullptr, 0);
    EXPECT_EQ(voice_cut_stream_record(1), -1);
    EXPECT_EQ(voice_cut_active_streams(), 0u);

    start(1, 0);
    // Eight bytes are enough to show a header, so this checks that a foreign one leaves a running
    // stream alone.
    const uint8_t other[8] = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
    play(1, other, 8, nullptr, 0);
    EXPECT_EQ(voice_cut_stream_record(1), 0) << "not an HCA header: the stream goes on";
    play(1, f.data(), 50, nullptr, 0);
    EXPECT_EQ(voice_cut_stream_record(1), -1) << "under 96 bytes: no digest, the stream ends";

    struct Bad {
        uint64_t handle;
        const uint8_t* first;
        int32_t n1;
        const uint8_t* second;
        int32_t n2;
    };
    // Each row breaks one condition: a zero handle, a negative length although -1 + 97 is 96, a
    // null first piece, a null second piece although 2 + 94 is 96, and three bytes in all, too few
    // for the four-byte header.
    const Bad bad[] = {{0, f.data(), 96, nullptr, 0},
                       {2, f.data(), -1, f.data(), 97},
                       {2, nullptr, 96, nullptr, 0},
                       {2, f.data(), 2, nullptr, 94},
                       {2, f.data(), 2, f.data() + 2, 1}};
    for (const Bad& b : bad) play(b.handle, b.first, b.n1, b.second, b.n2);
    // Handle 1 was ended above, so a count of zero shows that no row opened a slot.
    EXPECT_EQ(voice_cut_active_streams(), 0u);
}

TEST_F(VoiceCut, ArmingFollowsTheSpokenNames) {
    arm_voice_cut(5, keyboard());
    // Family n arms record n - 1. Record 4 has two ranges with one flag bit each, so 3 means that
    // both spoken names are wrong.
    EXPECT_EQ(voice_cut_flags(4), 3u);
    EXPECT_EQ(voice_cut_flags(0), 0u) << "other families are left as they were";
    for (int family = 1; family <= 7; ++family) arm_voice_cut(family, keyboard());
    for (uint32_t r = 0; r < 7; ++r) EXPECT_EQ(voice_cut_flags(r), r == 4 ? 3u : 1u) << r;

    // Switch names with field 0 on console button 0 ("A"): family 1 says "A"
    // and is right; family 7 says "Cross" and is not.
    const uint64_t switch_map = nx::settings::kDefaultPadMap & ~uint64_t{0xF};
    for (int family = 1; family <= 7; ++family) arm_voice_cut(family, pad(3, switch_map));
    // Arming replaces a family's earlier flags: the keyboard pass above had set this one to 1.
    EXPECT_EQ(voice_cut_flags(0), 0u);
    EXPECT_EQ(voice_cut_flags(6), 1u);
    // Xbox names, default map: "Y" is spoken for action 3 (button 3, "X"),
    // "B" for action 1 (button 0, "B").
    arm_voice_cut(5, pad(1));
    // Bit 0 stands for the "Y", which is wrong here, and bit 1 for the "B", which is right and
    // stays clear.
    EXPECT_EQ(voice_cut_flags(4), 1u);
    arm_voice_cut(2, pad(1));
    EXPECT_EQ(voice_cut_flags(1), 0u) << "\"L\" spoken, and Xbox names button 6 \"L\"";

    start(3, 0); // flags 0: not cut
    // The digest matches record 0, but a record without flags gets no slot.
    EXPECT_EQ(voice_cut_stream_record(3), -1);
}

// The arming comes from the rebuilt tutorial message itself.
TEST_F(VoiceCut, ARebuiltMessageArmsItsFamily) {
    const char text[] = "You can grab onto things by pressing A.";
    std::u16string m{kMessageStart, kMessageIdTag, 10054, 0x1234, kMarkTag, kMarkClose};
    // The cast through unsigned char keeps a byte of 0x80 or more from being sign-extended into a
    // char16_t such as 0xFF80.
    for (const char* c = text; *c; ++c) m.push_back(static_cast<unsigned char>(*c));
    m += u'\0';
    m += kMessageEnd;
    // The layout has to be published before the rewrite, since arming compares the spoken name
    // with the controls in use at that moment.
    pad_published().player1_layout.store(kLayoutKeyboard);
    ASSERT_EQ(voice_cut_flags(0), 0u);
    // A different address coming back means the message was rebuilt, which is the event that arms
    // the family.
    ASSERT_NE(rewrite_tutorial_message(reinterpret_cast<uint64_t>(m.data())),
              reinterpret_cast<uint64_t>(m.data()));
    EXPECT_EQ(voice_cut_flags(0), 1u) << "keyboard and mouse: the spoken \"A\" is wrong";
    EXPECT_EQ(voice_cut_flags(6), 0u);
}

TEST_F(VoiceCut, BothRangesOfRecordFour) {
    arm_voice_cut(5, keyboard());
    const auto f = voice_file(4);
    play(4, f.data(), 96, nullptr, 0, voice_cut_sample_of(6114) / 128);
    // The slot has to survive the end of the first range and is freed at the end of the second.
    EXPECT_EQ(voice_cut_active_streams(), 0u);
    // Each cut runs from S + 2,688 to E - 128. With the bounds rounded to blocks, the first is
    // 170,752 - 158,464 = 12,288 samples and the second 293,376 - 282,752 = 10,624.
    const uint32_t cut1 = (voice_cut_sample_of(3559) - 128) - (voice_cut_sample_of(3245) + 2688);
    const uint32_t cut2 = (voice_cut_sample_of(6114) - 128) - (voice_cut_sample_of(5835) + 2688);
    EXPECT_EQ(g_decoded.size(), g_ramp_next - cut1 - cut2);
}

TEST_F(VoiceCut, TheSixtyFifthStreamTakesTheOldestSlot) {
    arm_voice_cut(1, keyboard());
    for (uint64_t h = 1; h <= 64; ++h) start(h, 0);
    EXPECT_EQ(voice_cut_active_streams(), 64u);
    start(2, 0); // restarting 2 makes 1 the oldest, 2 the newest
    start(65, 0);
    EXPECT_EQ(voice_cut_active_streams(), 64u);
    EXPECT_EQ(voice_cut_stream_record(1), -1);
    EXPECT_EQ(voice_cut_stream_record(2), 0);
    EXPECT_EQ(voice_cut_stream_record(65), 0);
    start(66, 0);
    // Handle 65 took the slot of 1. As 2 had been renewed, 3 was then the oldest and gave way to
    // 66.
    EXPECT_EQ(voice_cut_stream_record(3), -1);
}

TEST_F(VoiceCut, StreamsOnManyThreads) {
    arm_voice_cut(1, keyboard());
    std::vector<std::thread> threads;
    // Each thread has its own handle and buffer and calls the hooks directly, because decoder_feed
    // writes to g_decoded and g_ramp_next, which have no lock.
    for (uint64_t t = 1; t <= 8; ++t)
        threads.emplace_back([t] {
            const auto f = voice_file(0);
            float block[128];
            float* channels[1] = {block};
            for (int round = 0; round < 50; ++round) {
                voice_cut_note_stream(t, f.data(), 96, nullptr, 0);
                for (int b = 0; b < 20; ++b) voice_cut_process(t, channels, 128);
            }
        });
    for (std::thread& t : threads) t.join();
    // Twenty blocks are 2,560 samples, far short of the range's end, so each stream still holds
    // its slot after its last round.
    EXPECT_EQ(voice_cut_active_streams(), 8u);
}

} // namespace
} // namespace nx::plat
