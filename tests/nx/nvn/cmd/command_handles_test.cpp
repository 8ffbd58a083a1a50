// The handle table: retirement by overlap and by pool, lookups, and the
// texts that say why a handle names no list.
#include "cmd_fixture.h"

#include "nx/nvn/cmd/cmd_switches.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/vulkan/monotonic_clock.h"

#include <string>

namespace nx::nvn {
namespace {

using test::new_command_buffer;

// Ends a list of the command buffer covering [start, start + 16·(k + 1))
// exactly: command memory placed at `start` with room to spare.
uint64_t list_at(uint64_t cb, uint64_t pool, uint64_t gpu, uint64_t start, uint64_t commands) {
    // The memory is given as an offset into the pool, so `start` may lie below `gpu`: the
    // subtraction wraps as unsigned, and adding the pool's address gives `start` again.
    add_command_memory(cb, pool, start - gpu, 1 << 20);
    for (uint64_t k = 0; k < commands; ++k)
        record_command(cb, test::command(CmdOp::DrawArrays), nullptr, 0);
    // Ending the list accounts the last 16 bytes, so a list with no commands still covers 16, and
    // one with 3 covers 64 (0x40).
    return end_recording(cb, 0);
}

// A memory pool at a guest GPU address chosen by the test. The handle table outlives a test, so
// each test takes a base of its own, 0x100000000 apart, to keep its lists from overlapping those
// of another.
struct PoolFixture {
    uint64_t gpu;
    uint64_t pool;
    explicit PoolFixture(uint64_t at) : gpu(at), pool(test::fresh_address()) {
        initialize_object<MemoryPool>(pool)->gpu_address = gpu;
    }
};

TEST(CommandHandlesTest, OverlappingListsAreRetiredAndTouchingOnesKept) {
    const PoolFixture p(0x6000000000);
    const uint64_t cb = new_command_buffer();
    // [0x100, 0x140) then [0x140, 0x180): touching, both live.
    const uint64_t first = list_at(cb, p.pool, p.gpu, p.gpu + 0x100, 3);
    // Ranges are half open: the first list's end 0x140 equals this start and does not count as
    // overlap.
    const uint64_t touching = list_at(cb, p.pool, p.gpu, p.gpu + 0x140, 3);
    EXPECT_TRUE(peek_handle_info(first).live);
    EXPECT_TRUE(peek_handle_info(touching).live);
    // [0x120, 0x130) starts inside the first list: the first one goes (it
    // straddles the new start), the touching one stays.
    const uint64_t inner = list_at(cb, p.pool, p.gpu, p.gpu + 0x120, 0);
    EXPECT_FALSE(peek_handle_info(first).live);
    EXPECT_TRUE(peek_handle_info(touching).live);
    EXPECT_TRUE(peek_handle_info(inner).live);
    // [0x110, 0x170) covers the inner list and reaches into the touching one.
    const uint64_t wide = list_at(cb, p.pool, p.gpu, p.gpu + 0x110, 5);
    // Five commands make 16 · 6 = 0x60 bytes, so the starts 0x120 and 0x140 both lie below the new
    // end 0x170.
    EXPECT_FALSE(peek_handle_info(inner).live);
    EXPECT_FALSE(peek_handle_info(touching).live);
    EXPECT_TRUE(peek_handle_info(wide).live);
    finalize_command_buffer(cb);
}

TEST(CommandHandlesTest, OneByteRangesRetireEachOtherAcrossCommandBuffers) {
    const PoolFixture p(0x6100000000);
    const uint64_t a = new_command_buffer(), b = new_command_buffer();
    add_command_memory(a, p.pool, 0, 64); // too small to account anything
    add_command_memory(b, p.pool, 0, 0);
    const uint64_t h1 = end_recording(a, 0);
    // A list that accounts no bytes still gets a range of one byte. With an empty range, two lists
    // recorded at the same address would not overlap and the older would stay live.
    EXPECT_EQ(peek_handle_info(h1).range_end, p.gpu + 1);
    const uint64_t h2 = end_recording(b, 0);
    EXPECT_FALSE(peek_handle_info(h1).live);
    // No new memory is added: the first list of `a` used up nothing, so this one starts at the
    // same address again and retires the list of `b`.
    const uint64_t h3 = end_recording(a, 0);
    EXPECT_FALSE(peek_handle_info(h2).live);
    EXPECT_TRUE(peek_handle_info(h3).live);
    finalize_command_buffer(a);
    finalize_command_buffer(b);
}

TEST(CommandHandlesTest, RecordingWhereAListWasAlreadyRetiredDropsNothingMore) {
    const PoolFixture p(0x6200000000);
    const uint64_t cb = new_command_buffer();
    const uint64_t first = list_at(cb, p.pool, p.gpu, p.gpu + 0x1000, 2);
    const uint64_t kept = list_at(cb, p.pool, p.gpu, p.gpu + 0x2000, 2);
    drop_lists_in_pool(p.gpu + 0x1000, 0x100);
    EXPECT_FALSE(peek_handle_info(first).live);
    // Taken after the pool drop, so that drop is already counted and the recording below has to
    // leave both counters as they are.
    const HandleTableStats before = handle_table_stats();
    const uint64_t over = list_at(cb, p.pool, p.gpu, p.gpu + 0x1000, 2);
    // Retiring a list must also remove its range from the overlap search. If the range stayed,
    // this recording over [0x1000, 0x1030) would count a second drop for the same list.
    EXPECT_EQ(handle_table_stats().overlap_drops, before.overlap_drops);
    EXPECT_EQ(handle_table_stats().pool_drops, before.pool_drops);
    EXPECT_TRUE(peek_handle_info(over).live);
    EXPECT_TRUE(peek_handle_info(kept).live);
    finalize_command_buffer(cb);
}

TEST(CommandHandlesTest, PoolFinaliseDropsTheListsStartingInsideIt) {
    const PoolFixture p(0x6300000000);
    const uint64_t cb = new_command_buffer();
    const uint64_t before_pool = list_at(cb, p.pool, p.gpu, p.gpu - 0x20, 3); // reaches into it
    const uint64_t inside = list_at(cb, p.pool, p.gpu, p.gpu + 0x40, 3);
    const uint64_t at_end = list_at(cb, p.pool, p.gpu, p.gpu + 0x1000, 0); // just past it
    const HandleTableStats stats = handle_table_stats();
    // The address range decides, not the pool object: all three lists come from the same pool, and
    // the one dropped is the one whose start lies in [gpu, gpu + 0x1000). `before_pool` covers
    // [gpu - 0x20, gpu + 0x20) and stays because it starts outside.
    drop_lists_in_pool(p.gpu, 0x1000);
    EXPECT_TRUE(peek_handle_info(before_pool).live);
    EXPECT_FALSE(peek_handle_info(inside).live);
    EXPECT_TRUE(peek_handle_info(at_end).live);
    EXPECT_EQ(handle_table_stats().pool_drops, stats.pool_drops + 1);
    drop_lists_in_pool(0, 1 << 30); // address 0: nothing
    EXPECT_TRUE(peek_handle_info(before_pool).live);
    finalize_command_buffer(cb);
}

TEST(CommandHandlesTest, FindCountsUsesAndPeekDoesNot) {
    const uint64_t cb = new_command_buffer();
    const uint64_t h = end_recording(cb, 0);
    EXPECT_EQ(peek_handle_info(h).uses, 0u);
    EXPECT_TRUE(peek_cmd_list(h));
    EXPECT_EQ(peek_handle_info(h).uses, 0u);
    EXPECT_TRUE(find_cmd_list(h));
    EXPECT_TRUE(find_cmd_list(h));
    EXPECT_EQ(peek_handle_info(h).uses, 2u);
    // `next_handle` has not been given to a list yet, so the lookup comes back empty.
    EXPECT_FALSE(find_cmd_list(command_counters().next_handle.load()));
    finalize_command_buffer(cb);
}

TEST(CommandHandlesTest, MissingHandlesAreDescribed) {
    const PoolFixture p(0x6400000000);
    const uint64_t cb = new_command_buffer();
    const uint64_t dropped = list_at(cb, p.pool, p.gpu, p.gpu + 0x100, 1);
    // Same start as `dropped`, so it retires that list although it is shorter: 16 bytes against
    // 32.
    const uint64_t dropper = list_at(cb, p.pool, p.gpu, p.gpu + 0x100, 0);
    const uint64_t pooled = list_at(cb, p.pool, p.gpu, p.gpu + 0x800, 0);
    drop_lists_in_pool(p.gpu + 0x800, 0x100);

    EXPECT_EQ(describe_missing_handle(0), "never recorded");
    // A handle that is still to be given out reads the same as 0 or one far beyond the last.
    EXPECT_EQ(describe_missing_handle(command_counters().next_handle.load()), "never recorded");
    EXPECT_EQ(describe_missing_handle(~uint64_t{0}), "never recorded");
    const std::string overlap = describe_missing_handle(dropped);
    const std::string pool = describe_missing_handle(pooled);
    // The reasons are kept only while the drop ring is on; without it the text can say no more
    // than that the list was dropped. The test accepts either setting.
    if (drop_ring_enabled()) {
        char by[64];
        std::snprintf(by, sizeof by, " by list %llx (cmd %llx,", (unsigned long long)dropper,
                      (unsigned long long)cb);
        // `rfind(text, 0) == 0` tests for a prefix. The time that follows differs from run to run,
        // so the whole string can't be compared.
        EXPECT_EQ(overlap.rfind("dropped at ", 0), 0u) << overlap;
        EXPECT_NE(overlap.find(by), std::string::npos) << overlap;
        // One command and the end make 32 bytes, hence 0x100 to 0x120.
        EXPECT_NE(overlap.find(", 0 calls, memory 6400000100-6400000120 pool"), std::string::npos)
            << overlap;
        // The text shows the range passed to the drop, 0x800 to 0x900, not the 16 bytes of the
        // list itself.
        EXPECT_EQ(pool.rfind("its memory pool (gpu 6400000800-6400000900) was finalized at ", 0),
                  0u)
            << pool;
    } else {
        EXPECT_EQ(overlap, "dropped (NX_CMD_DROPS=1 tells by what)");
        EXPECT_EQ(pool, "dropped (NX_CMD_DROPS=1 tells by what)");
    }
    finalize_command_buffer(cb);
}

// The prefix picks the base, so 0x10 is 16 and 010 is octal 8. Reading stops at the first
// character that is no digit (12abc gives 12), and text without a number gives the default of
// 262144.
TEST(CommandHandlesTest, KeepHandlesReadsCNotation) {
    const struct {
        const char* text;
        uint64_t keep;
    } cases[] = {{"0x10", 16},      {"2", 2},         {"010", 8},   {"", 262144},
                 {nullptr, 262144}, {"many", 262144}, {"12abc", 12}};
    for (const auto& c : cases) EXPECT_EQ(parse_keep_handles(c.text), c.keep) << c.text;
}

// The result is ticks · 10⁹ / frequency, rounded down: 3 ticks at 24 MHz are 125 ns. In the last
// row 2^50 · 10⁹ is about 1.1 · 10^24, far beyond 64 bits, so the product can't be formed in one
// step.
TEST(CommandHandlesTest, CounterTicksBecomeNanoseconds) {
    const struct {
        uint64_t ticks, frequency, ns;
    } cases[] = {
        {3, 24000000, 125},
        {7, 10000000, 700},
        {24000000, 24000000, 1000000000},
        {3, 3000000, 1000},
        {uint64_t{1} << 50, 19200000, 58640620148053333ull}, // t × 10⁹ would overflow
    };
    for (const auto& c : cases)
        EXPECT_EQ(counter_ticks_to_ns(c.ticks, c.frequency), c.ns)
            << c.ticks << " @ " << c.frequency;
    // The declarators are evaluated in order, so `a` is read first. Equal values are fine, since
    // the counter may not advance between two reads.
    const uint64_t a = monotonic_ns(), b = monotonic_ns();
    EXPECT_LE(a, b);
}

} // namespace
} // namespace nx::nvn
