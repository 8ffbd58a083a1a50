// The state-object binds: records decoded through the driver's getters, and
// the per-thread cache in each of its modes.
#include "recording_fixture.h"

#include "nx/nvn/cmd/state_binds.h"
#include "nx/nvn/entry/graphics_thread_state.h"

#include <array>
#include <atomic>
#include <thread>

namespace nx::nvn {
namespace {

using test::registers;
using test::StandInDriver;

// The pointer travels as a plain register value and keeps nothing alive, so callers pass named
// locals that outlive the bind.
uint64_t addr(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}

// Keys no other test binds: the cache is per thread and lives for the run.
uint32_t unique_word() {
    // Atomic because tests may bind from other threads. The step of 0x101 changes the two low
    // bytes together (0x100, 0x201, 0x302), so a caller that keeps only the low bits still gets a
    // changing value.
    static std::atomic<uint32_t> next{0x100};
    return next.fetch_add(0x101);
}

// Holds the list reference so that the command and its payload stay readable. cmd() returns a
// reference into that list, valid only while this object lives; record() copies the bytes out, so
// it can be called on a temporary.
struct Recorded {
    CmdListRef list;
    const Cmd& cmd() const { return list->commands.at(0); }
    template <typename T> T record() const {
        T r;
        const CmdPayload& p = test::payload_of(*list, cmd());
        EXPECT_EQ(p.size(), sizeof(T));
        std::memcpy(&r, p.data(), sizeof(T));
        return r;
    }
};

// What x1 means depends on the entry: the single-object binds take the object's address there,
// while the attribute and stream binds take a count in x1 and the array's address in x2.
Recorded bind(void (*entry)(CPU&), uint64_t x1, uint64_t x2 = 0) {
    return {test::record_one(entry, registers({0, x1, x2}))};
}

// A blend state of the stand-in driver's layout.
std::array<uint32_t, 2> blend_state(uint32_t target, uint32_t src_color, uint32_t dst_color,
                                    uint32_t src_alpha, uint32_t dst_alpha, uint32_t color_eq,
                                    uint32_t alpha_eq) {
    // Nothing is masked here, so each factor must fit in 8 bits and each equation in 4, or it
    // spills into its neighbour. For (3, 5, 6, 7, 8, 2, 4) the words are 0x42000003 and
    // 0x08070605.
    return {target | (color_eq << 24) | (alpha_eq << 28),
            src_color | (dst_color << 8) | (src_alpha << 16) | (dst_alpha << 24)};
}

class StateBindsTest : public ::testing::Test {
protected:
    void SetUp() override {
        StandInDriver::install();
        StandInDriver::answer_offset = 0;
    }
};

// Packs neighbouring fields with mostly different values, so that a getter reading the wrong bits
// or a record with swapped members shows up as a wrong number.
TEST_F(StateBindsTest, EachMemberDecodesThroughTheGetters) {
    const auto blend = blend_state(3, 5, 6, 7, 8, 2, 4);
    const BlendRecord b =
        bind(&CommandBufferBindBlendState, addr(blend.data())).record<BlendRecord>();
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::array{b.target, b.src_color, b.dst_color, b.src_alpha, b.dst_alpha,
                          b.color_equation, b.alpha_equation}),
              (std::array{3u, 5u, 6u, 7u, 8u, 2u, 4u}));

    const uint32_t color = (0x81u << 8) | (6u << 16) | (0x1Au << 24); // targets 0 and 7 blend
    const ColorStateRecord c =
        bind(&CommandBufferBindColorState, addr(&color)).record<ColorStateRecord>();
    EXPECT_EQ(c.blend_enable[0], 1);
    EXPECT_EQ(c.blend_enable[1], 0);
    EXPECT_EQ(c.blend_enable[7], 1);
    // The top byte was packed as 0x1A; its 0x10 bit must not reach the recorded function.
    EXPECT_EQ(c.alpha_test, 0xAu);
    EXPECT_EQ(c.logic_op, 6u);

    // Four bits per target, target 0 lowest: the word is 0x8000005F, giving 0xF, 0x5 and, in the
    // top four bits, 0x8 for target 7. Target 2 was left clear and must read 0.
    const uint32_t mask = 0xF | (0x5 << 4) | (0x8u << 28);
    const ChannelMaskRecord m =
        bind(&CommandBufferBindChannelMaskState, addr(&mask)).record<ChannelMaskRecord>();
    EXPECT_EQ((std::array{m.mask[0], m.mask[1], m.mask[2], m.mask[7]}),
              (std::array<uint8_t, 4>{0xF, 0x5, 0, 0x8}));

    // depth test on, writes off, stencil on, function 3; front func 4, back func 6;
    // front ops fail 2, depth-fail 3, pass 5; back ops fail 6, depth-fail 7, pass 8.
    const uint32_t depth[2] = {0x1 | 0x4 | (3 << 4), 4 | (2 << 4) | (5 << 8) | (3 << 12) |
                                                         (6u << 16) | (6u << 20) | (8u << 24) |
                                                         (7u << 28)};
    // In the packed stencil word, 0x78663524, each half runs func, fail, pass, depth-fail from the
    // low bits up. The record instead pairs front and back per operation, so both the order and
    // the grouping change.
    const DepthStencilRecord d =
        bind(&CommandBufferBindDepthStencilState, addr(depth)).record<DepthStencilRecord>();
    EXPECT_EQ((std::array{d.depth_test, d.depth_write, d.stencil_test, d.zero}),
              (std::array<uint8_t, 4>{1, 0, 1, 0}));
    EXPECT_EQ(d.depth_func, 3u);
    EXPECT_EQ((std::array{d.stencil_func[0], d.stencil_func[1]}), (std::array{4u, 6u}));
    EXPECT_EQ((std::array{d.fail_op[0], d.fail_op[1], d.depth_fail_op[0], d.depth_fail_op[1],
                          d.pass_op[0], d.pass_op[1]}),
              (std::array{2u, 6u, 3u, 7u, 5u, 8u}));

    // The word is 0x20016: cull face in bits 0 and 1, front face in bit 2, polygon mode from bit 3
    // and the offset enables from bit 15.
    const uint32_t polygon = 2 | (1 << 2) | (2 << 3) | (0x4 << 15);
    const PolygonRecord p =
        bind(&CommandBufferBindPolygonState, addr(&polygon)).record<PolygonRecord>();
    EXPECT_EQ((std::array{p.cull_face, p.front_face, p.polygon_mode, p.offset_enables}),
              (std::array{2u, 1u, 2u, 4u}));

    const uint32_t multisample[6] = {0x2};
    const Recorded ms = bind(&CommandBufferBindMultisampleState, addr(multisample));
    EXPECT_EQ(ms.cmd().op, uint8_t(CmdOp::BindMultisampleState));
    // This state fits in the command itself: n carries it and no payload is made. A null object
    // gives n = 0 instead.
    EXPECT_EQ(ms.cmd().n, 1u);
    EXPECT_TRUE(ms.list->payloads.empty());
}

// Passes 40 attributes, so the last one kept is index 31. Its stream is 31 % 31 = 0, which tells
// it apart from an index copied by mistake. The unique bits go into bits 5 and 6, outside the
// stream, offset and format fields, so they vary the key without changing the expected words.
TEST_F(StateBindsTest, AttributeArraysAreClampedTo32) {
    uint32_t attribs[40];
    for (uint32_t k = 0; k < 40; ++k)
        attribs[k] = (k % 31) | ((4 * k) << 7) | ((k + 1) << 21) | (unique_word() & 0x60);
    const Recorded r = bind(&CommandBufferBindVertexAttribState, 40, addr(attribs));
    EXPECT_EQ(r.cmd().op, uint8_t(CmdOp::BindVertexAttribState));
    EXPECT_EQ(r.cmd().n, 32u);
    const CmdPayload& p = test::payload_of(*r.list, r.cmd());
    // 32 attributes of three 32-bit words each. This is an ASSERT because the copy below reads the
    // last 12 of these bytes.
    ASSERT_EQ(p.size(), 384u);
    uint32_t words[3];
    std::memcpy(words, p.data() + 12 * 31, 12);
    EXPECT_EQ(words[0], 32u);     // format
    EXPECT_EQ(words[1], 4u * 31); // relative offset
    EXPECT_EQ(words[2], 0u);      // stream 31 % 31
    // An all-ones count is -1 when read as signed; it must still clamp to 32 and not pass as a
    // small or empty array.
    EXPECT_EQ(bind(&CommandBufferBindVertexAttribState, uint64_t(-1), addr(attribs)).cmd().n, 32u);
}

TEST_F(StateBindsTest, StreamArraysDecodeStrideAndDivisor) {
    // Two words per stream, stride then divisor: the second stream is (32, 1). The unique part
    // sits in the first stride, which is compared with the input word itself.
    const uint32_t streams[4] = {16 + unique_word(), 0, 32, 1};
    const Recorded r = bind(&CommandBufferBindVertexStreamState, 2, addr(streams));
    EXPECT_EQ(r.cmd().n, 2u);
    const CmdPayload& p = test::payload_of(*r.list, r.cmd());
    ASSERT_EQ(p.size(), 16u);
    uint32_t words[4];
    std::memcpy(words, p.data(), 16);
    EXPECT_EQ(words[0], streams[0]);
    EXPECT_EQ(words[2], 32u);
    EXPECT_EQ(words[3], 1u);
}

// Null is handled before the cache as well as before the driver: the getter count and the sum of
// hits and misses both stay put. An array bind keeps its count, so three null attributes still
// record 3 * 12 = 36 zero bytes.
TEST_F(StateBindsTest, ANullObjectRecordsZerosWithoutGetters) {
    const uint64_t calls = StandInDriver::state_calls.load();
    const StateCacheStatistics before = state_cache_statistics();
    EXPECT_EQ(bind(&CommandBufferBindMultisampleState, 0).cmd().n, 0u);
    const BlendRecord b = bind(&CommandBufferBindBlendState, 0).record<BlendRecord>();
    EXPECT_EQ(b.src_color, 0u);
    const Recorded a = bind(&CommandBufferBindVertexAttribState, 3, 0);
    EXPECT_EQ(test::payload_of(*a.list, a.cmd()), CmdPayload(36, 0));
    EXPECT_EQ(StandInDriver::state_calls.load(), calls);
    const StateCacheStatistics after = state_cache_statistics();
    EXPECT_EQ(after.hits + after.misses, before.hits + before.misses);
}

// The key is the object's bytes, not its address. Only mode 1 shows this by call counts, since
// mode 0 decodes each time and mode 2 decodes again on a hit.
TEST_F(StateBindsTest, EqualBytesAtTwoAddressesShareOneDecode) {
    if (state_cache_mode() != 1) GTEST_SKIP() << "runs with the cache on";
    const auto first = blend_state(1, unique_word() & 0x7F, 3, 4, 5, 1, 1);
    const auto second = first;
    const StateCacheStatistics before = state_cache_statistics();
    const uint64_t calls = StandInDriver::state_calls.load();
    const BlendRecord a =
        bind(&CommandBufferBindBlendState, addr(first.data())).record<BlendRecord>();
    // Getter calls of the first bind alone. A blend decode costs 3, and the total must still be 3
    // after the second bind.
    const uint64_t decode_calls = StandInDriver::state_calls.load() - calls;
    const BlendRecord b =
        bind(&CommandBufferBindBlendState, addr(second.data())).record<BlendRecord>();
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
    EXPECT_EQ(decode_calls, 3u);
    EXPECT_EQ(StandInDriver::state_calls.load() - calls, decode_calls) << "the hit calls no getter";
    const StateCacheStatistics after = state_cache_statistics();
    EXPECT_EQ(after.misses - before.misses, 1u);
    EXPECT_EQ(after.hits - before.hits, 1u);
}

// Runs on a new thread because the main thread may already have tables from earlier tests. Binding
// a polygon state makes the polygon table and leaves the blend one null, so tables are made per
// member.
TEST_F(StateBindsTest, TheCacheIsPerThreadAndMadeAtTheFirstBind) {
    if (state_cache_mode() != 1) GTEST_SKIP() << "runs with the cache on";
    std::thread([] {
        EXPECT_EQ(graphics_thread_state().state_caches[uint32_t(StateMember::polygon)], nullptr);
        const uint32_t polygon = 1;
        const StateCacheStatistics before = state_cache_statistics();
        bind(&CommandBufferBindPolygonState, addr(&polygon));
        EXPECT_NE(graphics_thread_state().state_caches[uint32_t(StateMember::polygon)], nullptr);
        EXPECT_EQ(graphics_thread_state().state_caches[uint32_t(StateMember::blend)], nullptr);
        EXPECT_EQ(state_cache_statistics().misses - before.misses, 1u) << "a new thread misses";
    }).join();
}

// The modes are 0 for off, 1 for on and 2 for verify. A missing variable or an unknown number such
// as 9 falls back to on.
TEST_F(StateBindsTest, ModeReading) {
    EXPECT_EQ(parse_state_cache_mode(nullptr), 1);
    EXPECT_EQ(parse_state_cache_mode("0x"), 0);
    EXPECT_EQ(parse_state_cache_mode("2"), 2);
    EXPECT_EQ(parse_state_cache_mode("9"), 1);
    EXPECT_EQ(parse_state_cache_mode(""), 1);
}

TEST_F(StateBindsTest, KeysOfEqualBytesMapToOneSlot) {
    // Thirteen bytes is not a multiple of 4 or 8, so the tail of the key has to be covered too.
    const std::array<uint8_t, 13> a{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const auto b = a;
    EXPECT_EQ(state_cache_slot(a.data(), a.size()), state_cache_slot(b.data(), b.size()));
    // The result is a slot number, so it must stay below the table size.
    EXPECT_LT(state_cache_slot(a.data(), a.size()), kStateCacheSlots);
    // The length is part of the key.
    EXPECT_NE(state_cache_slot(a.data(), 12), state_cache_slot(a.data(), 13));
}

TEST(StateCacheOffTest, NoSlotIsTouched) {
    if (state_cache_mode() != 0) GTEST_SKIP() << "runs with VORELIN_PARALLEL84=0";
    StandInDriver::install();
    const auto blend = blend_state(1, 2, 3, 4, 5, 1, 1);
    const uint64_t calls = StandInDriver::state_calls.load();
    for (int k = 0; k < 2; ++k) bind(&CommandBufferBindBlendState, addr(blend.data()));
    // Two binds of the same bytes at 3 getter calls each.
    EXPECT_EQ(StandInDriver::state_calls.load() - calls, 6u) << "every bind decodes";
    const StateCacheStatistics s = state_cache_statistics();
    // Compared with zero, not with an earlier reading: with the cache off nothing may ever be
    // counted.
    EXPECT_EQ(s.hits + s.misses + s.verified + s.mismatches, 0u);
    for (void* table : graphics_thread_state().state_caches) EXPECT_EQ(table, nullptr);
}

// Walks one polygon key through a miss, an equal re-decode, a changed answer and the change back.
// The counters are cumulative, so most checks subtract the reading taken at the start.
TEST(StateCacheVerifyTest, HitsDecodeAgainAndAChangedAnswerWins) {
    if (state_cache_mode() != 2) GTEST_SKIP() << "runs with VORELIN_PARALLEL84=2";
    StandInDriver::install();
    StandInDriver::answer_offset = 0;
    const uint32_t polygon = 1 | (2 << 3);
    const StateCacheStatistics before = state_cache_statistics();
    bind(&CommandBufferBindPolygonState, addr(&polygon));
    bind(&CommandBufferBindPolygonState, addr(&polygon));
    StateCacheStatistics s = state_cache_statistics();
    EXPECT_EQ(s.misses - before.misses, 1u);
    EXPECT_EQ(s.verified - before.verified, 1u);
    EXPECT_EQ(s.mismatches - before.mismatches, 0u);
    // Makes the driver answer differently for unchanged bytes: cull face 1 becomes 1 + 10 = 11.
    StandInDriver::answer_offset = 10;
    const PolygonRecord fresh =
        bind(&CommandBufferBindPolygonState, addr(&polygon)).record<PolygonRecord>();
    StandInDriver::answer_offset = 0;
    EXPECT_EQ(fresh.cull_face, 11u) << "the fresh decode is recorded";
    s = state_cache_statistics();
    // A mismatching hit counts as verified as well, so verified is 2 while mismatches is 1.
    EXPECT_EQ(s.verified - before.verified, 2u);
    EXPECT_EQ(s.mismatches - before.mismatches, 1u);
    EXPECT_EQ(s.member_mismatches[uint32_t(StateMember::polygon)], 1u);
    // In this mode a hit is counted under verified, never under hits.
    EXPECT_EQ(s.hits, 0u);
    // The slot now holds the fresh record: the original answer mismatches again.
    bind(&CommandBufferBindPolygonState, addr(&polygon));
    EXPECT_EQ(state_cache_statistics().mismatches - before.mismatches, 2u);
}

TEST(StateDiagnosticsTest, DistinctRecordsAreLoggedUpTo200) {
    StandInDriver::install();
    if (!std::getenv("NX_NVN_STATES")) GTEST_SKIP() << "runs with NX_NVN_STATES set";
    // Starts after the skip check, so a skipped run never leaves stderr captured.
    testing::internal::CaptureStderr();
    const auto same = blend_state(1, 2, 3, 4, 5, 1, 1);
    bind(&CommandBufferBindBlendState, addr(same.data()));
    bind(&CommandBufferBindBlendState, addr(same.data()));
    for (uint32_t k = 1; k <= 200; ++k) {
        // k & 0x7F and (k >> 7) + 1 together identify k, so all 200 records differ; k = 200 gives
        // factors 72 and 2. Their zero alpha factors also keep them apart from the first record.
        const auto distinct = blend_state(k & 7, k & 0x7F, (k >> 7) + 1, 0, 0, 1, 1);
        bind(&CommandBufferBindBlendState, addr(distinct.data()));
    }
    // Bound after the blend lines have reached their limit, so finding these lines shows that
    // blend's limit does not silence attributes. Each attribute gets its own line: format 9,
    // offset 0, then stream 1 or 2.
    const uint32_t attribs[2] = {1 | (9u << 21), 2 | (9u << 21)};
    bind(&CommandBufferBindVertexAttribState, 2, addr(attribs));
    const std::string log = testing::internal::GetCapturedStderr();
    size_t blend_lines = 0;
    for (size_t at = 0; (at = log.find("nvn state blend:", at)) != std::string::npos; ++at)
        ++blend_lines;
    EXPECT_EQ(blend_lines, 200u) << "the first record, then 199 of the 200 others";
    EXPECT_NE(log.find("nvn state blend: 1 2 3 4 5 1 1\n"), std::string::npos);
    EXPECT_NE(log.find("nvn state attrib: 9 0 1\n"), std::string::npos);
    EXPECT_NE(log.find("nvn state attrib: 9 0 2\n"), std::string::npos);
}

} // namespace
} // namespace nx::nvn
