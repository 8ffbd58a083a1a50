// The entry trace hook: per-slot trace words, and the boot trace's lines with
// their limits and memos.
#include "contract_guest_memory.h"

#include "nx/core/call_trace.h"
#include "nx/core/host_thread_state.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using nx::test::store;

// The search resumes one character after each hit, which is enough because the word counted here,
// "Boot call ", cannot overlap itself.
size_t count_of(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

// The switch is a process-wide global, so TearDown clears it again for tests that expect it off.
// The fixture resets nothing else: printed-line memos, the converter's per-thread count and the
// boot call count carry over to later tests in the same process.
class BootTrace : public testing::Test {
protected:
    void SetUp() override { nx::boot_trace_enabled = 1; }
    void TearDown() override { nx::boot_trace_enabled = 0; }

    // Returns just what one hook call printed. The hook runs on the calling thread, so per-thread
    // limits apply to whoever calls this. Captures cannot nest or overlap, which is why the
    // concurrent test further down captures once around all its threads instead.
    static std::string traced(uint64_t entry, uint64_t caller_lr, uint64_t x0) {
        testing::internal::CaptureStderr();
        nx::trace_guest_call(entry, caller_lr, x0);
        return testing::internal::GetCapturedStderr();
    }
};

// A fresh thread takes slot 7, leaving the main thread's state alone. Its last_guest_function is
// checked inside the thread, while the trace words are shared arrays indexed by slot and can still
// be read after the join. The zero in slot 0 shows that the thread's slot chose the place.
TEST(EntryTrace, StoresTheCallInTheThreadsSlot) {
    std::thread([] {
        nx::host_thread_state().slot = 7;
        nx::trace_guest_call(0x7000001230, 0x7000004564, 0x99);
        EXPECT_EQ(0x7000001230u, nx::host_thread_state().last_guest_function);
    }).join();
    nx::CallTrace& trace = nx::call_trace();
    EXPECT_EQ(0x7000001230u, trace.entry[7].load());
    EXPECT_EQ(0x7000004564u, trace.caller_lr[7].load());
    EXPECT_EQ(0x99u, trace.x0[7].load());
    EXPECT_EQ(0u, trace.entry[0].load());

    nx::clear_call_trace_slot(7);
    EXPECT_EQ(0u, trace.entry[7].load());
    EXPECT_EQ(0u, trace.caller_lr[7].load());
    EXPECT_EQ(0u, trace.x0[7].load());
}

// Both entries print once the switch is on, as the cases of FixedLines show. The boot_logo_seen
// check needs this test to run before FixedLines in a shared process, because that test leaves the
// value at 1.
TEST(EntryTrace, PrintsNothingWhileTheBootTraceIsOff) {
    testing::internal::CaptureStderr();
    nx::trace_guest_call(0x70000f5780, 1, 2);
    nx::trace_guest_call(0x700028ff40, 1, 2);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(0u, nx::boot_logo_seen.load());
}

TEST_F(BootTrace, FixedLines) {
    struct Case {
        uint64_t entry;
        uint64_t caller_lr;
        uint64_t x0;
        const char* line;
    };
    // An x0 of zero prints as plain 0, without the 0x prefix. Logo lines leave x0 out, and an
    // entry the hook does not list gives an empty string.
    const Case cases[] = {
        {0x70000f5780, 0x7000000104, 0x1234,
         "Movie call 0x70000f5780 from 0x7000000104 x0=0x1234\n"},
        {0x700034cef0, 0x7000000108, 0, "Movie call 0x700034cef0 from 0x7000000108 x0=0\n"},
        {0x700033c550, 0x700000010c, 1, "Movie call 0x700033c550 from 0x700000010c x0=0x1\n"},
        {0x7000290b60, 0x7000000110, 2, "Movie call 0x7000290b60 from 0x7000000110 x0=0x2\n"},
        {0x700028ff40, 0x7000000114, 0, "Boot logo routine 0x700028ff40 from 0x7000000114\n"},
        {0x7000296ba0, 0x7000000118, 0, "Boot logo routine 0x7000296ba0 from 0x7000000118\n"},
        {0x7000001000, 0x7000000118, 0, ""},
        // The story-movie routine and the converter count only from their callers.
        {0x70000f6360, 0x7000000118, 0, ""},
        {0x7000344e10, 0x7000000118, 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.line, traced(c.entry, c.caller_lr, c.x0));
    // Two logo routines were traced, yet the value is 1: it is a flag, not a count.
    EXPECT_EQ(1u, nx::boot_logo_seen.load());
}

TEST_F(BootTrace, StoryMoviePairPrintsOnlyWhenItChanges) {
    // The hook reads the pair from fixed guest addresses, so the pages must sit exactly here;
    // 0x7000d0637c and 0x7000d06380 both fall inside this 0x10000-byte range.
    nx::test::FixedGuestPages image(0x7000d00000, 0x10000);
    ASSERT_TRUE(image.ok());
    auto set_pair = [](uint32_t movie, uint32_t state) {
        store<uint32_t>(0x7000d06380, movie);
        store<uint32_t>(0x7000d0637c, state);
    };
    // The caller address 0x70002361fc makes the call count; the same entry from another caller
    // prints nothing in FixedLines.
    auto update = [] { return traced(0x70000f6360, 0x70002361fc, 0); };

    set_pair(3, 1);
    EXPECT_EQ("Story movie 3 state 1\n", update());
    EXPECT_EQ("", update());
    // Changing one half of the pair is enough for a new line: here the state, below the movie.
    set_pair(3, 2);
    EXPECT_EQ("Story movie 3 state 2\n", update());
    set_pair(4, 2);
    EXPECT_EQ("Story movie 4 state 2\n", update());
    EXPECT_EQ("", update());
}

TEST_F(BootTrace, MovieConverterPrintsFourTimesPerThread) {
    alignas(8) uint8_t frame[256] = {};
    // The routine's fields lie on both sides of x0, from x0 - 144 up to x0 + 51. Starting 160
    // bytes in puts them at offsets 16 to 211 of the 256-byte frame.
    const uint64_t x0 = reinterpret_cast<uint64_t>(frame) + 160;
    store<uint32_t>(x0 + 16, 1280);
    store<uint32_t>(x0 + 20, 720);
    store<uint64_t>(x0 + 8, 0x1000000000);
    store<uint32_t>(x0 + 24, 1280);
    store<uint64_t>(x0 + 32, 0x1000100000);
    store<uint32_t>(x0 + 48, 640);
    // The fields below x0 describe the destination: address, width, height and stride, in the
    // order the end of the line prints them.
    store<uint64_t>(x0 - 144, 0x1000200000);
    store<uint32_t>(x0 - 136, 1920);
    store<uint32_t>(x0 - 132, 1080);
    store<uint32_t>(x0 - 128, 7680);
    const std::string line = "Movie converter 1280x720 Y=0x1000000000 stride=1280 UV=0x1000100000 "
                             "stride=640 to 0x1000200000 1920x1080 stride=7680\n";

    auto convert_six_times = [&] {
        std::string out;
        for (int i = 0; i < 6; ++i) out += traced(0x7000344e10, 0x7000344b00, x0);
        return out;
    };
    EXPECT_EQ(line + line + line + line, convert_six_times());
    std::string other;
    // The new thread gets its own four lines although the main thread has used up its share, and
    // the main thread stays silent afterwards. Joining at once keeps the two captures apart.
    std::thread([&] { other = convert_six_times(); }).join();
    EXPECT_EQ(line + line + line + line, other);
    EXPECT_EQ("", convert_six_times());
}

// The hook follows a chain: the word at x0 + 8 gives p, the word at p + 16 gives q, and phase and
// step are at q + 8 and q + 12.
TEST_F(BootTrace, BootTaskProgressWithQuietReads) {
    alignas(8) uint8_t task[16] = {}, p[32] = {}, q[16] = {};
    const auto x0 = reinterpret_cast<uint64_t>(task);
    store<uint64_t>(x0 + 8, reinterpret_cast<uint64_t>(p));
    store<uint64_t>(reinterpret_cast<uint64_t>(p) + 16, reinterpret_cast<uint64_t>(q));
    auto progress = [&](uint32_t phase, uint32_t step) {
        store<uint32_t>(reinterpret_cast<uint64_t>(q) + 8, phase);
        store<uint32_t>(reinterpret_cast<uint64_t>(q) + 12, step);
    };
    constexpr uint64_t init_read = 0x70000733a0, introduced = 0x7000073c60;

    progress(1, 0);
    EXPECT_EQ("Boot init read task phase 1 step 0\n", traced(init_read, 0, x0));
    EXPECT_EQ("", traced(init_read, 0, x0));
    // Each task keeps its own memo.
    EXPECT_EQ("Boot introduced task phase 1 step 0\n", traced(introduced, 0, x0));
    progress(1, 1);
    EXPECT_EQ("Boot init read task phase 1 step 1\n", traced(init_read, 0, x0));

    // Any unreadable link of the chain prints nothing.
    EXPECT_EQ("", traced(init_read, 0, 0));
    // Small non-null addresses such as 0x10 and 0x8 are not mapped, so these cases need a read
    // that survives a fault, not just a null check.
    EXPECT_EQ("", traced(init_read, 0, 0x10));
    store<uint64_t>(x0 + 8, 0x8);
    EXPECT_EQ("", traced(init_read, 0, x0));
    store<uint64_t>(x0 + 8, reinterpret_cast<uint64_t>(p));
    store<uint64_t>(reinterpret_cast<uint64_t>(p) + 16, 0x8);
    // This task last printed step 0 and q now holds step 1, so the silence comes from the broken
    // link and not from the memo.
    EXPECT_EQ("", traced(introduced, 0, x0));
}

TEST_F(BootTrace, BootCallLinesStopAt200PerProcess) {
    // A string that runs to the end of its memory region is cut there.
    nx::test::FixedGuestPages text(0x7000e00000, 0x1000);
    ASSERT_TRUE(text.ok());
    // The five letters fill the last five bytes of the region with no terminator, so reading on
    // for one would leave the region.
    const uint64_t tail = text.address() + 0x1000 - 5;
    std::memcpy(reinterpret_cast<void*>(tail), "abcde", 5);
    // Ten bytes are the nine characters and their terminator; likewise 151 below covers 150
    // characters and a terminator.
    std::memcpy(reinterpret_cast<void*>(text.address()), "heap init", 10);
    std::string long_text(150, 'x');
    std::memcpy(reinterpret_cast<void*>(text.address() + 0x100), long_text.c_str(), 151);

    EXPECT_EQ("Boot call 0x700009ec60 from 0x7000000200: heap init\n",
              traced(0x700009ec60, 0x7000000200, text.address()));
    EXPECT_EQ("Boot call 0x70002f0460 from 0x7000000204: abcde\n",
              traced(0x70002f0460, 0x7000000204, tail));
    // Of the 150 characters the line keeps the first 100.
    EXPECT_EQ("Boot call 0x70002f0460 from 0x7000000208: " + std::string(100, 'x') + "\n",
              traced(0x70002f0460, 0x7000000208, text.address() + 0x100));
    // Uncommitted text prints nothing, but the call still counts.
    EXPECT_EQ("", traced(0x700009ec60, 0x7000000200, 0));
    EXPECT_EQ("", traced(0x700009ec60, 0x7000000200, text.address() + 0x1000));

    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    // Four threads make 400 calls at once, far past the limit, so a counter that lost updates
    // between threads would let extra lines through.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) nx::trace_guest_call(0x700009ec60, 0, text.address());
        });
    for (auto& thread : threads) thread.join();
    const std::string out = testing::internal::GetCapturedStderr();
    // The five calls above, two of them silent, already used 5 of the 200, which leaves 195 lines.
    // Another test that traces these boot call entries in the same process would change this
    // number.
    EXPECT_EQ(200u - 5u, count_of(out, "Boot call "));
}

} // namespace
