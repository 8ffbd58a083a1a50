// The guest contract's pure parts and per-thread state: context offsets, the
// system tick arithmetic, the rounding table, the exclusive monitor, quiet
// reads, the thread state and the trap.
#include "nx/core/exclusive_monitor.h"
#include "nx/core/fp_rounding.h"
#include "nx/core/guest_context.h"
#include "nx/core/guest_lookup_cache.h"
#include "nx/core/guest_trap.h"
#include "nx/core/host_thread_state.h"
#include "nx/core/quiet_read.h"
#include "nx/core/system_tick.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace {

// Carries the name beside both offsets, so a failure says which field moved.
struct FieldOffset {
    const char* field;
    size_t actual;
    size_t expected;
};

// Array members are checked at both ends: x30 is at 30 * 8 = 240 and v31 at 512 + 31 * 16 = 1008.
// The 16 bytes of v31 then end exactly at the size of 1024.
TEST(GuestContract, ContextOffsetsAreTheTranslatorsOnes) {
    const FieldOffset cases[] = {
        {"x0", offsetof(nx::GuestContext, x), 0},
        {"x30", offsetof(nx::GuestContext, x) + 30 * 8, 240},
        {"sp_copy", offsetof(nx::GuestContext, sp_copy), 248},
        {"sp", offsetof(nx::GuestContext, sp), 256},
        {"pc", offsetof(nx::GuestContext, pc), 264},
        {"nzcv", offsetof(nx::GuestContext, nzcv), 272},
        {"tpidr_el0", offsetof(nx::GuestContext, tpidr_el0), 280},
        {"tpidrro_el0", offsetof(nx::GuestContext, tpidrro_el0), 288},
        {"exclusive_address", offsetof(nx::GuestContext, exclusive_address), 296},
        {"exclusive_value", offsetof(nx::GuestContext, exclusive_value), 304},
        {"owner_thread", offsetof(nx::GuestContext, owner_thread), 312},
        {"fpcr", offsetof(nx::GuestContext, fpcr), 320},
        {"fpsr", offsetof(nx::GuestContext, fpsr), 328},
        {"system_word", offsetof(nx::GuestContext, system_word), 336},
        {"v0", offsetof(nx::GuestContext, v), 512},
        {"v31", offsetof(nx::GuestContext, v) + 31 * 16, 1008},
        {"size", sizeof(nx::GuestContext), 1024},
    };
    for (const FieldOffset& c : cases) EXPECT_EQ(c.expected, c.actual) << c.field;
}

// The reference for the arithmetic. The product of a 64-bit count and the tick frequency can
// exceed 64 bits, so it is formed in 128 bits before the division. The frequency must not be zero.
unsigned __int128 exact_ticks(uint64_t count, uint64_t frequency) {
    return static_cast<unsigned __int128>(count) * nx::kSystemTickFrequency / frequency;
}

// Fractions are dropped: one count at 10 MHz is 1.92 ticks and gives 1, and 9'999'999 counts give
// 19'199'998. The largest counts would overflow a plain 64-bit product.
TEST(SystemTick, ScalesWithoutOverflowOverTheWholeRange) {
    constexpr uint64_t max = ~uint64_t{0};
    struct Case {
        uint64_t count;
        uint64_t frequency;
    };
    const Case cases[] = {
        {0, 10'000'000},
        {1, 10'000'000},
        {9'999'999, 10'000'000},
        {10'000'000, 10'000'000},
        {max, 10'000'000},
        {(max / 10'000'000) * 10'000'000, 10'000'000}, // the last whole second
        {max - 1, 19'200'000},
        {max, 3'000'000'000},
        {max, 1},
        {max, max},
        {max - 1, max},
        {123'456'789'012'345, 2'441'406},
    };
    for (const Case& c : cases) {
        // For a case such as the largest count at 1 Hz even the quotient exceeds 64 bits. The cast
        // keeps its low 64 bits, and the function must wrap in the same way.
        const uint64_t expected = static_cast<uint64_t>(exact_ticks(c.count, c.frequency));
        EXPECT_EQ(expected, nx::system_tick_from_counter(c.count, c.frequency))
            << c.count << " at " << c.frequency << " Hz";
    }
    // At the guest's own frequency the counter passes through unchanged.
    EXPECT_EQ(max, nx::system_tick_from_counter(max, nx::kSystemTickFrequency));
}

TEST(SystemTick, HostCounterAdvancesAt19_2MHz) {
    const uint64_t first = nx::read_system_tick();
    Sleep(20);
    const uint64_t second = nx::read_system_tick();
    EXPECT_GT(second, first);
    // 19'200 ticks a millisecond times 10 is 192'000. The bound is half the time asked for,
    // because Sleep may end a little early, and there is no upper bound because it may also run
    // long.
    EXPECT_GE(second - first, 19'200'000u / 1000 * 10); // at least 10 ms passed
}

TEST(FloatingPoint, RoundingModeTable) {
    // Indexed by the guest's mode in bits 22 and 23: nearest, towards plus, towards minus, towards
    // zero. The host numbers the two middle modes the other way round, so 1 maps to 0x4000 and 2
    // to 0x2000.
    const uint32_t expected[4] = {0x0000, 0x4000, 0x2000, 0x6000};
    for (uint64_t mode = 0; mode < 4; ++mode) {
        const uint64_t fpcr = (mode << 22) | 0x03000000 | 0x1f; // other bits ignored
        EXPECT_EQ(expected[mode], nx::mxcsr_rounding_for_fpcr(fpcr)) << mode;
        EXPECT_EQ(mode != 0, nx::fpcr_directed_rounding(mode << 22)) << mode;
    }
    // Flush-to-zero is bit 24 and default-NaN bit 25. The last check makes sure that the
    // neighbouring bit is not taken for the first.
    EXPECT_TRUE(nx::fpcr_flush_to_zero(1u << 24));
    EXPECT_TRUE(nx::fpcr_default_nan(1u << 25));
    EXPECT_FALSE(nx::fpcr_flush_to_zero(1u << 25));
}

TEST(FloatingPoint, ScopedRoundingAppliesAndRestores) {
    const uint32_t before = _mm_getcsr();
    // Volatile keeps the compiler from computing the divisions in advance or sharing one result,
    // either of which would ignore the rounding mode set at run time.
    volatile float one = 1.0f, three = 3.0f;
    {
        nx::ScopedGuestRounding towards_plus(uint64_t{1} << 22);
        EXPECT_EQ(0x4000u, _mm_getcsr() & nx::kMxcsrRoundingMask);
        const float up = one / three;
        // Nested inside the first scope. The destructors run in reverse order, so this one brings
        // back the upward mode and the outer one then restores the mode found at the start.
        nx::ScopedGuestRounding towards_minus(uint64_t{2} << 22);
        const float down = one / three;
        // One third has no exact float, so rounding up and rounding down must give different
        // neighbours.
        EXPECT_GT(up, down);
    }
    // The divisions raise the inexact flag; only the rounding control is restored.
    EXPECT_EQ(before & nx::kMxcsrRoundingMask, _mm_getcsr() & nx::kMxcsrRoundingMask);
    // The low six bits are the sticky exception flags, which the divisions may have changed. All
    // other control bits must be as before.
    EXPECT_EQ(before & ~0x3Fu, _mm_getcsr() & ~0x3Fu);
}

TEST(ExclusiveMonitor, PairsSucceedUnlessTheWordChanged) {
    nx::GuestContext ctx{};
    // A zeroed context would hold address 0 here, which is not the value that marks an idle
    // monitor.
    ctx.exclusive_address = nx::kNoExclusive;
    alignas(8) uint64_t word = 0x1111222233334444;
    const auto address = reinterpret_cast<uint64_t>(&word);

    EXPECT_EQ(word, nx::load_exclusive<uint64_t>(&ctx, address));
    EXPECT_EQ(address, ctx.exclusive_address);
    EXPECT_EQ(0x1111222233334444u, ctx.exclusive_value);
    // Status 0 means stored and 1 means refused, as the guest's store-exclusive reports it. Either
    // result ends the reservation, so another attempt needs a new load.
    EXPECT_EQ(0u, nx::store_exclusive<uint64_t>(&ctx, address, 7));
    EXPECT_EQ(7u, word);
    EXPECT_EQ(nx::kNoExclusive, ctx.exclusive_address);

    nx::load_exclusive<uint64_t>(&ctx, address);
    word = 8; // another thread's store between the pair
    // The load remembered 7 and the word now holds 8, so the store is refused and the other
    // thread's 8 survives.
    EXPECT_EQ(1u, nx::store_exclusive<uint64_t>(&ctx, address, 9));
    EXPECT_EQ(8u, word);
    EXPECT_EQ(nx::kNoExclusive, ctx.exclusive_address);

    // Narrow widths compare only their own bytes and zero-extend the value.
    alignas(4) uint8_t bytes[4] = {0xF0, 0xAA, 0xBB, 0xCC};
    const auto byte_address = reinterpret_cast<uint64_t>(&bytes[0]);
    EXPECT_EQ(0xF0u, nx::load_exclusive<uint8_t>(&ctx, byte_address));
    EXPECT_EQ(0xF0u, ctx.exclusive_value);
    EXPECT_EQ(0u, nx::store_exclusive<uint8_t>(&ctx, byte_address, 0x0F));
    EXPECT_EQ(0x0F, bytes[0]);
    // The byte next to it is untouched, so the store wrote no more than its own width.
    EXPECT_EQ(0xAA, bytes[1]);

    nx::load_exclusive<uint32_t>(&ctx, address);
    // Gives up the reservation without a store and leaves the monitor idle.
    nx::clear_exclusive(&ctx);
    EXPECT_EQ(nx::kNoExclusive, ctx.exclusive_address);
}

// The context remembers the address and the first half of the pair. The caller hands the loaded
// pair back to the store, which is how a change in the second half alone is noticed.
TEST(ExclusiveMonitor, PairStoresOnlyWhenBothHalvesAreUnchanged) {
    struct Case {
        const char* what;
        nx::ExclusivePair between; // what another thread leaves between the pair
        uint32_t status;
    };
    const Case cases[] = {
        {"unchanged", {0x1000, 7}, 0},
        {"first changed", {0x2000, 7}, 1},
        {"only the tag changed", {0x1000, 8}, 1}, // the ABA case: same pointer, new tag
    };
    for (const Case& c : cases) {
        nx::GuestContext ctx{};
        ctx.exclusive_address = nx::kNoExclusive;
        alignas(16) uint64_t pair[2] = {0x1000, 7};
        const auto address = reinterpret_cast<uint64_t>(pair);

        const nx::ExclusivePair loaded = nx::load_exclusive_pair(&ctx, address);
        EXPECT_EQ(0x1000u, loaded.first) << c.what;
        EXPECT_EQ(7u, loaded.second) << c.what;
        EXPECT_EQ(address, ctx.exclusive_address) << c.what;
        EXPECT_EQ(0x1000u, ctx.exclusive_value) << c.what;

        // Written from the same thread, which is enough to play the other one because the check
        // depends on the contents of memory.
        pair[0] = c.between.first;
        pair[1] = c.between.second;
        EXPECT_EQ(c.status, nx::store_exclusive_pair(&ctx, address, loaded, {0x3000, 9})) << c.what;
        EXPECT_EQ(nx::kNoExclusive, ctx.exclusive_address) << c.what;
        // A refused store must leave both halves as the other thread wrote them, never a mixture
        // of old and new.
        EXPECT_EQ(c.status == 0 ? 0x3000u : c.between.first, pair[0]) << c.what;
        EXPECT_EQ(c.status == 0 ? 9u : c.between.second, pair[1]) << c.what;
    }
}

// The guest's increment loops, run by several threads at once: no update is
// lost and a pair is never seen torn.
TEST(ExclusiveMonitor, GuestLoopsLoseNoUpdateUnderContention) {
    // Four threads with 20'000 rounds each must bring both counters to exactly 80'000; a single
    // lost update leaves them short.
    constexpr int kThreads = 4;
    constexpr uint64_t kIncrements = 20'000;
    alignas(4) uint32_t word = 0;
    alignas(16) uint64_t pair[2] = {0, ~uint64_t{0}}; // second is always NOT first
    const auto word_address = reinterpret_cast<uint64_t>(&word);
    const auto pair_address = reinterpret_cast<uint64_t>(pair);
    // Atomic because several threads may set it at the same time.
    std::atomic<bool> torn{false};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // Each thread has its own context, since the reservation is kept there and sharing one
            // would mix up the pairs.
            nx::GuestContext ctx{};
            for (uint64_t i = 0; i < kIncrements; ++i) {
                // ldxr w1, [x0]; add w1, w1, #1; stxr w2, w1, [x0]; cbnz w2, retry
                uint32_t value;
                // The load is inside the loop, so a refused store starts again from the current
                // value. Retrying with the old sum would undo another thread's increment.
                do value = nx::load_exclusive<uint32_t>(&ctx, word_address) + 1;
                while (nx::store_exclusive<uint32_t>(&ctx, word_address, value) != 0);

                // ldxp x1, x2, [x0]; add x1, x1, #1; mvn x2, x1; stxp w3, x1, x2, [x0]
                nx::ExclusivePair loaded;
                do {
                    loaded = nx::load_exclusive_pair(&ctx, pair_address);
                    // Both halves are stored together with the second as the complement of the
                    // first. A mismatch therefore means that the load mixed two different stores.
                    if (loaded.second != ~loaded.first) torn = true;
                } while (nx::store_exclusive_pair(&ctx, pair_address, loaded,
                                                  {loaded.first + 1, ~(loaded.first + 1)}) != 0);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(kThreads * kIncrements, word);
    EXPECT_EQ(kThreads * kIncrements, pair[0]);
    EXPECT_EQ(~pair[0], pair[1]);
    EXPECT_FALSE(torn);
}

TEST(QuietRead, FailsQuietlyOnUnreadablePages) {
    // The region ends up with two readable pages, a reserved page at 0x2000 and a guard page at
    // 0x3000. This gives each kind of failure a known address.
    char* region = static_cast<char*>(VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(nullptr, region);
    ASSERT_NE(nullptr, VirtualAlloc(region, 0x2000, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(nullptr, VirtualAlloc(region + 0x3000, 0x1000, MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(region + 0x3000, 0x1000, PAGE_READWRITE | PAGE_GUARD, &old));
    // The last four bytes before the reserved page. The rest of the fresh page is zero, so a
    // 32-bit read gives 42.
    region[0x1ffc] = 42;
    const auto base = reinterpret_cast<uint64_t>(region);

    uint32_t value = 0;
    EXPECT_TRUE(nx::read_guest_quietly(base + 0x1ffc, value));
    EXPECT_EQ(42u, value);
    // Eight bytes from 0x1ffc run up to 0x2003, so half the read would succeed. The 5 must
    // survive, as a failed read may not leave a partial value.
    uint64_t wide = 5;
    EXPECT_FALSE(nx::read_guest_quietly(base + 0x1ffc, wide)); // crosses into reserved pages
    EXPECT_EQ(5u, wide);
    EXPECT_FALSE(nx::read_guest_quietly(base + 0x2000, value));
    EXPECT_FALSE(nx::read_guest_quietly(base + 0x3000, value)); // guard page
    EXPECT_FALSE(nx::read_guest_quietly(0, value));
    // Four bytes starting three below the top of the address space wrap past its end, so a check
    // of start plus size must cope with the overflow.
    EXPECT_FALSE(nx::read_guest_quietly(~uint64_t{0} - 2, value));

    EXPECT_EQ(100u, nx::readable_guest_bytes(base, 100));
    // The count stops at the first unreadable page: 0x2000 - 0x1ffc = 4 of the 100 bytes asked
    // for.
    EXPECT_EQ(4u, nx::readable_guest_bytes(base + 0x1ffc, 100));
    EXPECT_EQ(0u, nx::readable_guest_bytes(base + 0x2000, 100));
    // A real access to a guard page clears its guard and makes it readable. The 0 here shows that
    // the quiet read above did not touch it.
    EXPECT_EQ(0u, nx::readable_guest_bytes(base + 0x3000, 100));
    VirtualFree(region, 0, MEM_RELEASE);
}

TEST(HostThreadState, ZeroAtThreadStartAndOnePerThread) {
    nx::HostThreadState* main_state = &nx::host_thread_state();
    EXPECT_EQ(main_state, &nx::host_thread_state());
    // Puts nonzero values in this thread's state first, so a shared or copied state would show up
    // as nonzero bytes in the new thread.
    main_state->slot = 9;
    main_state->lookup_cache.entries[3].address = 0x7000000000;

    nx::HostThreadState* other_state = nullptr;
    bool zero = false;
    std::thread([&] {
        other_state = &nx::host_thread_state();
        const auto* bytes = reinterpret_cast<const unsigned char*>(other_state);
        zero = true;
        // Goes over the raw bytes, so fields added later are covered without changing the test.
        for (size_t i = 0; i < sizeof(nx::HostThreadState); ++i) zero = zero && bytes[i] == 0;
        EXPECT_EQ(other_state, &nx::host_thread_state());
    }).join();
    EXPECT_NE(main_state, other_state);
    EXPECT_TRUE(zero);
    EXPECT_EQ(9u, nx::host_thread_state().slot);
    // Later tests may run on this same thread and find this state again, so both fields go back to
    // zero.
    main_state->slot = 0;
    main_state->lookup_cache.entries[3].address = 0;
}

// The expected values combine address bits 2 to 11 with bits 20 to 29 by XOR. For 0x7005000030
// these are 0x00C and 0x050, giving 0x05C. The high bits keep equal offsets in different modules
// from all sharing one entry.
TEST(GuestLookupCache, IndexMixesLowAndHighAddressBits) {
    struct Case {
        uint64_t address;
        uint32_t index;
    };
    const Case cases[] = {
        {0x7000001000, 0x000}, {0x7000000004, 0x001},         {0x70000ffffc, 0x3FF},
        {0x7000100000, 0x001}, {0x7005000030, 0x00C ^ 0x050},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.index, nx::GuestLookupCache::index_of(c.address)) << std::hex << c.address;
}

// Status 5 sets a trap apart from a missing target, which ends with 3, and from the fiber misuses
// that end with 4.
TEST(GuestTrapDeathTest, PrintsTheAddressAndEndsWithStatus5) {
    nx::GuestContext ctx{};
    EXPECT_EXIT(nx::guest_trap(&ctx, 0x7000123450), testing::ExitedWithCode(5),
                "^Guest trap 0x7000123450\n$");
}

} // namespace
