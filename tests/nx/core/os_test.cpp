/*
 * Checks the nx::os layer against real Windows calls: sleeping and its per-thread timer, the
 * clock, file helpers, the data folder, thread names, the present count and the settings hooks.
 * Much of that state outlives a single call, so the timer tests run on threads of their own, the
 * present count is compared as a difference, and the environment variable and hooks are put back
 * at the end. The file tests share a fixture that gives them a scratch folder in both wide and
 * UTF-8 spelling. Where possible a result is confirmed through Windows directly rather than
 * through the layer itself.
 */
#include "nx/core/os.h"

#include "tests/support/scratch_folder.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

// A Windows waitable timer takes a negative due time as a relative wait, counted in units of 100
// ns.
struct DueTimeCase {
    int64_t ns;
    int64_t due;
};

TEST(OsSleep, DueTimeRoundsUpToWholeHundredNanoseconds) {
    // Rounding is upwards so that a sleep never ends early: 101 ns needs two units, giving -2. The
    // last two rows guard the overflow: INT64_MAX - 99 is the largest value to which 99 can still
    // be added before dividing, and INT64_MAX itself would wrap.
    const DueTimeCase cases[] = {{1, -1},
                                 {99, -1},
                                 {100, -1},
                                 {101, -2},
                                 {150, -2},
                                 {200, -2},
                                 {1000000, -10000},
                                 {1000001, -10001},
                                 {INT64_MAX - 99, -(INT64_MAX / 100)},
                                 {INT64_MAX, -(INT64_MAX / 100) - 1}};
    for (const DueTimeCase& c : cases)
        EXPECT_EQ(nx::os::sleep_due_time_100ns(c.ns), c.due) << c.ns << " ns";
}

TEST(OsSleep, SleepsAtLeastTheAskedTimeAndReturnsAtOnceForNothing) {
    const uint64_t before = nx::os::monotonic_ns();
    nx::os::sleep_ns(0);
    // A negative length read as unsigned would sleep for centuries, so that mistake shows as a
    // hang.
    nx::os::sleep_ns(-5);
    nx::os::sleep_ns(2000000);
    const uint64_t after = nx::os::monotonic_ns();
    // There is no upper bound, because the scheduler may wake the thread late.
    EXPECT_GE(after - before, 2000000u);
}

TEST(OsSleep, FallsBackToAnOrdinarySleepOnceTheTimerIsGone) {
    // Closing the timer affects the calling thread, so a separate thread keeps the test runner's
    // own timer out of it. The first sleep makes sure there is a timer to close.
    std::thread sleeper([] {
        nx::os::sleep_ns(1000);
        nx::os::close_sleep_timer();
        const uint64_t before = nx::os::monotonic_ns();
        nx::os::sleep_ns(1000000);
        EXPECT_GE(nx::os::monotonic_ns() - before, 1000000u);
    });
    sleeper.join();
}

// Guest and render threads are plain Windows threads; each one that sleeps
// must give its timer back when it ends, or long sessions leak a handle per
// thread.
TEST(OsSleep, ANativeThreadClosesItsTimerWhenItEnds) {
    // Static, because a lambda passed to CreateThread must convert to a plain function pointer and
    // so cannot capture a local.
    static HANDLE seen_timer;
    seen_timer = nullptr;
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void*) -> DWORD {
            nx::os::sleep_ns(1000);
            seen_timer = nx::os::current_sleep_timer();
            return 0;
        },
        nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // The handle is signalled only once the thread has ended, so its cleanup has run and
    // seen_timer can be read without a race. The limit turns a hang into a failure.
    ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    ASSERT_NE(seen_timer, nullptr) << "the sleep made a timer";
    // Wine hands out a freed handle value again at once, so ask for a timer.
    EXPECT_FALSE(CancelWaitableTimer(seen_timer)) << "the timer outlived its thread";
    CloseHandle(thread);
}

// The timer belongs to the thread, not to the fiber that first slept: a
// thread that sleeps on a fiber of its own and then ends on its first flow
// still gives its one timer back.
TEST(OsSleep, OneTimerServesAThreadAcrossItsFibersAndEndsWithIt) {
    struct Seen {
        void* own_fiber = nullptr;
        HANDLE on_fiber = nullptr;
        HANDLE on_thread = nullptr;
    };
    static Seen seen;
    seen = {};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void*) -> DWORD {
            // A thread has to become a fiber before it can switch to one; the returned pointer is
            // the way back to its first flow.
            seen.own_fiber = ConvertThreadToFiber(nullptr);
            void* fiber = CreateFiber(
                0,
                [](void*) {
                    nx::os::sleep_ns(1000);
                    seen.on_fiber = nx::os::current_sleep_timer();
                    // Switches back instead of returning, since a fiber function that returns ends
                    // the whole thread.
                    SwitchToFiber(seen.own_fiber);
                },
                nullptr);
            SwitchToFiber(fiber);
            // Deleted from the first flow, as deleting the running fiber would end the thread. The
            // timer has to outlast the fiber that first used it.
            DeleteFiber(fiber);
            nx::os::sleep_ns(1000);
            seen.on_thread = nx::os::current_sleep_timer();
            return 0;
        },
        nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    CloseHandle(thread);
    ASSERT_NE(seen.on_fiber, nullptr);
    EXPECT_EQ(seen.on_thread, seen.on_fiber) << "one timer per thread";
    EXPECT_FALSE(CancelWaitableTimer(seen.on_fiber)) << "the timer outlived its thread";
}

TEST(OsClock, IsMonotonicAndCountsNanoseconds) {
    uint64_t previous = nx::os::monotonic_ns();
    for (int i = 0; i < 1000; ++i) {
        const uint64_t now = nx::os::monotonic_ns();
        // Two readings may be equal when the clock's step is coarser than the loop, so only going
        // backwards is a failure.
        ASSERT_GE(now, previous);
        previous = now;
    }
    const uint64_t start = nx::os::monotonic_ns();
    Sleep(20);
    // The bounds catch a wrong unit: 20 ms counted in microseconds would read about 20000, far
    // below the lower one. The upper one is wide enough for a busy machine.
    const uint64_t elapsed = nx::os::monotonic_ns() - start;
    EXPECT_GE(elapsed, 15000000u);    // the millisecond sleep may end a little early
    EXPECT_LT(elapsed, 20000000000u); // and never reads as seconds
}

class OsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = scratch_.path();
        // A UTF-16 unit takes at most three bytes in UTF-8, so this holds any path that fits in
        // MAX_PATH.
        char narrow[MAX_PATH * 3];
        WideCharToMultiByte(CP_UTF8, 0, folder_.c_str(), -1, narrow, sizeof narrow, nullptr,
                            nullptr);
        root_ = narrow;
    }
    static bool is_directory(const std::string& utf8) {
        wchar_t wide[MAX_PATH * 2];
        MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide, MAX_PATH * 2);
        const DWORD attributes = GetFileAttributesW(wide);
        // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so a missing path
        // must be ruled out first.
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    }
    nx::test::ScratchFolder scratch_{L"os-test"};
    std::wstring folder_;
    std::string root_;
};

TEST_F(OsFiles, CreateDirectoriesMakesEveryMissingParent) {
    // Mixes both separators and ends in one, with three levels missing at once.
    const std::string deep = root_ + "\\a/b\\c/";
    EXPECT_TRUE(nx::os::create_directories(deep));
    EXPECT_TRUE(is_directory(root_ + "\\a\\b\\c"));
    EXPECT_TRUE(nx::os::create_directories(deep)) << "an existing folder is no error";
    EXPECT_TRUE(nx::os::create_directories(root_));
}

TEST_F(OsFiles, CreateDirectoriesFailsUnderARegularFile) {
    const std::string file = root_ + "\\plain.txt";
    std::FILE* stream = nx::os::open_file_utf8(file, "wb");
    ASSERT_NE(stream, nullptr);
    std::fputs("x", stream);
    std::fclose(stream);
    // The blocking file is tried as the direct parent, as a more distant ancestor and as the
    // target itself, so "already exists" alone must not count as success.
    EXPECT_FALSE(nx::os::create_directories(file + "\\sub"));
    EXPECT_FALSE(nx::os::create_directories(file + "\\sub\\deeper"));
    EXPECT_FALSE(nx::os::create_directories(file)) << "a file is not a folder";
    EXPECT_FALSE(nx::os::create_directories(""));
}

TEST_F(OsFiles, Utf8PathsReachTheSameFileAsWidePaths) {
    // Written as bytes so that the source encoding does not matter. It is the same name as the
    // wide one below: c3 a9 is U+00E9, e6 97 a5 is U+65E5 and e6 9c ac is U+672C.
    const std::string name = "\xc3\xa9t\xc3\xa9_\xe6\x97\xa5\xe6\x9c\xac";
    ASSERT_TRUE(nx::os::create_directories(root_ + "\\" + name));
    std::FILE* stream = nx::os::open_file_utf8(root_ + "\\" + name + "\\f.bin", "wb");
    ASSERT_NE(stream, nullptr);
    std::fputs("hello", stream);
    std::fclose(stream);
    const std::wstring wide = folder_ + L"\\\u00e9t\u00e9_\u65e5\u672c\\f.bin";
    EXPECT_NE(GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(nx::os::open_file_utf8(root_ + "\\missing\\f.bin", "rb"), nullptr);
}

TEST_F(OsFiles, SeekAndTellUseSixtyFourBitPositions) {
    std::FILE* stream = nx::os::open_file_utf8(root_ + "\\sparse.bin", "w+b");
    ASSERT_NE(stream, nullptr);
    // This is 4294967313. Windows has a 32-bit long, so a position passed through one would come
    // back as 17.
    const int64_t beyond_4g = (int64_t{1} << 32) + 17;
    ASSERT_EQ(nx::os::seek64(stream, beyond_4g, SEEK_SET), 0);
    EXPECT_EQ(nx::os::tell64(stream), beyond_4g);
    std::fclose(stream);
}

TEST_F(OsFiles, ThreadsSharingOneStreamReadTheirOwnBytes) {
    constexpr uint64_t kSize = 1 << 16;
    std::vector<unsigned char> content(kSize);
    // i * 7 alone repeats every 256 bytes; adding i >> 8 shifts each block, so a read that is off
    // by a multiple of 256 is noticed too.
    for (uint64_t i = 0; i < kSize; ++i) content[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
    const std::string path = root_ + "\\shared.bin";
    std::FILE* out = nx::os::open_file_utf8(path, "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(content.data(), 1, kSize, out);
    std::fclose(out);

    std::FILE* stream = nx::os::open_file_utf8(path, "rb");
    ASSERT_NE(stream, nullptr);
    std::atomic<int> mismatches{0};
    // Both threads use one stream, so a seek by one between the other's seek and read would
    // deliver the wrong bytes.
    auto reader = [&](uint64_t first_offset) {
        unsigned char buffer[61];
        for (int round = 0; round < 2000; ++round) {
            // The modulus keeps the whole read inside the file: the highest offset is 65474, and
            // 61 bytes from there end at 65535. From offset 0, round 66 gives 65802 % 65475 = 327.
            const uint64_t offset = (first_offset + round * 997) % (kSize - sizeof buffer);
            if (nx::os::read_at(stream, offset, buffer, sizeof buffer) != sizeof buffer ||
                std::memcmp(buffer, content.data() + offset, sizeof buffer) != 0)
                mismatches.fetch_add(1);
        }
    };
    std::thread a(reader, 0), b(reader, kSize / 2 + 3);
    a.join();
    b.join();
    EXPECT_EQ(mismatches.load(), 0);

    unsigned char tail[16];
    EXPECT_EQ(nx::os::read_at(stream, kSize - 4, tail, sizeof tail), 4u) << "short at the end";
    EXPECT_EQ(nx::os::read_at(stream, kSize + 100, tail, sizeof tail), 0u);
    std::fclose(stream);
}

TEST(OsDataRoot, IsDotWhenUnsetOrEmptyAndTheExactValueOtherwise) {
    SetEnvironmentVariableW(L"NX_DATA_ROOT", nullptr);
    EXPECT_EQ(nx::os::data_root(), ".");
    SetEnvironmentVariableW(L"NX_DATA_ROOT", L"D:\\data\\vorelin \u00e9");
    EXPECT_EQ(nx::os::data_root(), "D:\\data\\vorelin \xc3\xa9");
    // Longer than MAX_PATH, so a fixed buffer of that size would cut it short or fail.
    const std::wstring long_value(600, L'x');
    SetEnvironmentVariableW(L"NX_DATA_ROOT", long_value.c_str());
    EXPECT_EQ(nx::os::data_root(), std::string(600, 'x'));
    // Empty, the paths under it would start at the drive's root folder.
    SetEnvironmentVariableW(L"NX_DATA_ROOT", L"");
    EXPECT_EQ(nx::os::data_root(), ".");
    SetEnvironmentVariableW(L"NX_DATA_ROOT", nullptr);
    EXPECT_EQ(nx::os::data_root(), ".");
}

TEST(OsConstants, AnswerTheSameOnThisPlatform) {
    EXPECT_STREQ(nx::os::thread_name(), "");
    nx::os::set_thread_name("nvn replay");
    EXPECT_STREQ(nx::os::thread_name(), "nvn replay");
    // Kept per thread, at most 31 bytes.
    std::string other = "unread";
    // The starting text "unread" shows that the thread really fetched its own empty name, although
    // the calling thread has one set.
    std::thread([&] { other = nx::os::thread_name(); }).join();
    EXPECT_EQ(other, "");
    nx::os::set_thread_name("a name longer than the thirty-one bytes kept");
    EXPECT_STREQ(nx::os::thread_name(), "a name longer than the thirty-o");
    nx::os::set_thread_name(nullptr);
    EXPECT_STREQ(nx::os::thread_name(), "");
    nx::os::release_native_window(nullptr);
    EXPECT_EQ(nx::os::window_generation(), 1u);
    // Only the difference is checked, since presents may have been counted earlier in the process.
    const uint64_t before = nx::os::present_count();
    nx::os::count_present();
    nx::os::count_present();
    EXPECT_EQ(nx::os::present_count() - before, 2u);
}

TEST(OsSettings, ForwardsWhatItsHooksRead) {
    // The hooks are shared by the whole process, so they are cleared first to test the defaults
    // and again at the end for later tests.
    nx::os::set_os_settings_hooks({});
    EXPECT_EQ(nx::os::anti_aliasing(), 0) << "off without a settings store";
    EXPECT_EQ(nx::os::gamepad_map(), 0u);
    // The gamepad value has its top bit set and differs in both halves, so a narrowed result would
    // not match.
    nx::os::set_os_settings_hooks(
        {[] { return int32_t{4}; }, [] { return uint64_t{0xFEDCBA9876543210}; }});
    EXPECT_EQ(nx::os::anti_aliasing(), 4);
    EXPECT_EQ(nx::os::gamepad_map(), 0xFEDCBA9876543210u);
    nx::os::set_os_settings_hooks({});
}

} // namespace
