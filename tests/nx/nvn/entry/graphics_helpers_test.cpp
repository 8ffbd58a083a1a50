/*
 * Exercises the small helpers of the graphics entry layer one at a time. Helpers that end the
 * process run inside death tests, so their exit and their text on standard error are checked from
 * outside. The choice of CPU sets is tested on hand-built buffers and so does not depend on the
 * machine, while the boost runs on a real thread of its own, because its outcome is kept per
 * thread.
 */
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/graphics_memory.h"
#include "nx/nvn/entry/init_once.h"
#include "nx/nvn/entry/platform_hooks.h"
#include "nx/nvn/entry/render_thread_boost.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

TEST(FatalGraphicsError, PrintsItsLineAndEndsWithStatusFour) {
    EXPECT_EXIT(nx::nvn::fatal_graphics_error("Native %s differs at %#llx", "pipeline key",
                                              0x7000000000ull),
                testing::ExitedWithCode(4), "Native pipeline key differs at 0x7000000000\n");
}

TEST(GraphicsAllocate, FailureIsFatalWithItsLine) {
    // 2^62 bytes is more than a 64-bit Windows process can address, so the request fails however
    // much memory is free.
    EXPECT_EXIT(nx::nvn::graphics_allocate(size_t{1} << 62), testing::ExitedWithCode(4),
                "^Graphics memory allocation failed\n$");
}

TEST(GraphicsAllocate, GivesZeroFilledWritableMemory) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{3 << 20}}) {
        auto* bytes = static_cast<unsigned char*>(nx::nvn::graphics_allocate(size));
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % 4096, 0u);
        // Steps of 509 sample about eight bytes a page, at offsets that shift from one page to the
        // next.
        for (size_t i = 0; i < size; i += 509) ASSERT_EQ(bytes[i], 0) << size << " at " << i;
        if (size) {
            std::memset(bytes, 0xA5, size);
            EXPECT_EQ(bytes[size - 1], 0xA5);
        }
    }
}

TEST(HexAddressString, UsesTheAlternateHexForm) {
    EXPECT_EQ(nx::nvn::hex_address_string(0), "0");
    EXPECT_EQ(nx::nvn::hex_address_string(0x7000000000ull), "0x7000000000");
    EXPECT_EQ(nx::nvn::hex_address_string(~0ull), "0xffffffffffffffff");
}

// Builds a GetSystemCpuSetInformation buffer of 32-byte CPU-set records.
std::vector<unsigned char> cpu_set_records(const std::vector<std::pair<uint32_t, uint8_t>>& sets) {
    // The vector starts zeroed, so record fields not written below read as 0. Offsets follow
    // SYSTEM_CPU_SET_INFORMATION: size at 0, type at 4, id at 8 and efficiency class at 18.
    std::vector<unsigned char> buffer(sets.size() * 32);
    for (size_t i = 0; i < sets.size(); ++i) {
        unsigned char* record = buffer.data() + i * 32;
        const uint32_t size = 32, type = 0;
        std::memcpy(record, &size, 4);
        std::memcpy(record + 4, &type, 4);
        std::memcpy(record + 8, &sets[i].first, 4);
        record[18] = sets[i].second;
    }
    return buffer;
}

TEST(RenderThreadBoost, PrefersTheCpuSetsOfTheHighestEfficiencyClass) {
    struct Case {
        std::vector<std::pair<uint32_t, uint8_t>> sets;
        std::vector<uint32_t> preferred;
    };
    const Case cases[] = {
        {{{256, 0}, {257, 0}, {258, 1}, {259, 1}}, {258, 259}},
        {{{300, 2}, {301, 0}, {302, 2}, {303, 1}}, {300, 302}},
        {{{256, 1}, {257, 1}, {258, 1}}, {}}, // all alike: no restriction
        {{}, {}},
    };
    // The expected ids keep the order of the records. In the second row the highest class is 2, so
    // 300 and 302 are chosen and 303, of class 1, is left out.
    for (const Case& c : cases) {
        const std::vector<unsigned char> buffer = cpu_set_records(c.sets);
        EXPECT_EQ(nx::nvn::preferred_cpu_sets_from(buffer.data(), buffer.size()), c.preferred);
    }
    // Records of another kind, and a truncated tail, are skipped.
    std::vector<unsigned char> mixed = cpu_set_records({{256, 0}, {999, 7}, {257, 1}});
    // This retypes the second record, id 999. Its class 7 would otherwise win and give 999 alone;
    // without it the classes are 0 and 1, so 257 remains.
    const uint32_t other_kind = 1;
    std::memcpy(mixed.data() + 32 + 4, &other_kind, 4);
    // Twelve bytes cannot hold a 32-byte record, and the size field they start with reads
    // 0xFFFFFFFF, so the parser has to check it against the bytes left.
    mixed.resize(mixed.size() + 12, 0xFF);
    EXPECT_EQ(nx::nvn::preferred_cpu_sets_from(mixed.data(), mixed.size()),
              std::vector<uint32_t>{257});
}

TEST(RenderThreadBoost, RaisesTheThreadOnceAndIgnoresRefusals) {
    std::thread render([] {
        nx::nvn::boost_render_thread();
        const nx::nvn::RenderThreadBoostOutcome outcome = nx::nvn::render_thread_boost_outcome();
        EXPECT_TRUE(outcome.attempted);
        EXPECT_TRUE(outcome.priority_raised);
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_HIGHEST);
        // Wine may refuse throttling control and CPU-set selection; the boost
        // then carries on with what it has and the thread keeps running.
        testing::Test::RecordProperty("throttling_off", outcome.throttling_off);
        testing::Test::RecordProperty("cpu_sets", static_cast<int>(outcome.preferred_cpu_sets));
        testing::Test::RecordProperty("cpu_sets_applied", outcome.cpu_sets_applied);
        std::printf("boost: priority %d, throttling off %d, preferred CPU sets %zu, applied %d\n",
                    outcome.priority_raised, outcome.throttling_off, outcome.preferred_cpu_sets,
                    outcome.cpu_sets_applied);

        // Cores of one efficiency class (Wine reports them so) leave the CPU
        // sets alone: only priority and throttling change.
        if (outcome.preferred_cpu_sets == 0) {
            EXPECT_FALSE(outcome.cpu_sets_applied);
        }

        // Lowering the priority by hand makes a second raise visible: had the next call acted
        // again, the thread would read THREAD_PRIORITY_HIGHEST.
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
        nx::nvn::boost_render_thread();
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL)
            << "a thread is raised only once";
    });
    render.join();
    EXPECT_FALSE(nx::nvn::render_thread_boost_outcome().attempted) << "per thread";
}

TEST(PlatformHooks, GiveTheirFixedAnswers) {
    EXPECT_EQ(nx::nvn::find_guest_module(0x7100000000ull), nullptr);
    nx::nvn::input_frame_hook(nullptr);
    EXPECT_EQ(nx::nvn::present_overlay_count(nullptr), 0u);
    nx::nvn::present_gap_hook(16666666);
    nx::nvn::present_interval_hook(1);
    // Nonzero starting values show that the call writes zeros to all three; a call that wrote
    // nothing would leave a sum of 24.
    uint64_t time = 7, faults = 8, switches = 9;
    nx::nvn::sample_thread_usage(&time, &faults, &switches);
    EXPECT_EQ(time + faults + switches, 0u);
    EXPECT_EQ(nx::nvn::thread_cpu_time_between(1, 1000), 0u);
    EXPECT_EQ(nx::nvn::watch_shared_memory(0x1000, 0x1000), 0);
    EXPECT_EQ(nx::nvn::shared_memory_written(0x1000), 1);
    nx::nvn::release_external_texture_memory(nullptr);
}

TEST(CompleteInitOnce, CompletesAnAsynchronousInitialisation) {
    INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    BOOL pending = FALSE;
    // Completing with INIT_ONCE_ASYNC is valid only for an initialisation begun with the same
    // flag, so the begin comes first.
    ASSERT_TRUE(InitOnceBeginInitialize(&once, INIT_ONCE_ASYNC, &pending, nullptr));
    ASSERT_TRUE(pending);
    nx::complete_init_once(&once, INIT_ONCE_ASYNC);
    // INIT_ONCE_CHECK_ONLY starts nothing and returns FALSE while the initialisation is
    // unfinished, so this call succeeds only after completion.
    ASSERT_TRUE(InitOnceBeginInitialize(&once, INIT_ONCE_CHECK_ONLY, &pending, nullptr));
    EXPECT_FALSE(pending) << "initialisation is complete";
}

TEST(CompleteInitOnce, AFailureAbortsTheProcess) {
    EXPECT_DEATH(
        {
            INIT_ONCE once = INIT_ONCE_STATIC_INIT; // never begun: completing it fails
            nx::complete_init_once(&once, 0);
        },
        "One-time initialisation failed");
}

} // namespace
