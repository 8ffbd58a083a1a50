// Threads that leave a per-thread text or a timer behind and then end. Run
// under Wine's heap checking (every free validated, freed blocks filled with
// 0xFEEE), where per-thread state destroyed after its storage was freed shows
// as a "warn:heap" line, which fails the run. Each case also checks that a
// thread reads back only its own text, while the other threads write theirs.
#include "nx/assets/pack.h"
#include "nx/core/os.h"
#include "nx/settings/settings_file.h"
#include "tests/nx/assets/pack_test_support.h"
#include "tests/support/scratch_folder.h"
#include "tests/tweenmill/interface_support.h"
#include "tweenmill/tmx.h"

#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

constexpr int kThreads = 6;

// Runs `body(i)` on kThreads fresh threads at once and returns what each
// reported; the threads have ended when it returns.
std::vector<std::string> on_threads(const std::function<std::string(int)>& body) {
    std::vector<std::string> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { seen[i] = body(i); });
    for (std::thread& t : threads) t.join();
    return seen;
}

TEST(ThreadExit, TweenmillErrorTexts) {
    TmxCore* core = tmx_create(tmx_test::plugin_folder(L"hooks").c_str());
    ASSERT_NE(core, nullptr) << tmx_error();
    // The sources outlive the core: its pool may still hold their nodes.
    std::vector<tmx_test::PatternSource> sources(kThreads);
    std::barrier all_failed(kThreads);
    const std::vector<std::string> seen = on_threads([&](int i) {
        std::string got;
        if (i % 2 == 0) {
            // A frame the source refuses, fetched by a worker of the pool: the
            // text reaches the thread that asked.
            sources[i].fail_frame = 1;
            TmxClip* clip = sources[i].make(core);
            if (tmx_get_frame(clip, 1) != nullptr) got = "frame served: ";
            all_failed.arrive_and_wait();
            got += tmx_error();
            tmx_clip_free(clip);
        } else {
            TmxClipInfo info{99, 64, 32, 0, 30, 1, 2, 0}; // no such format
            if (tmx_source(core, &info, &tmx_test::PatternSource::fill,
                           &tmx_test::PatternSource::release, &sources[i]) != nullptr)
                got = "source made: ";
            all_failed.arrive_and_wait();
            got += tmx_error();
        }
        return got;
    });
    tmx_destroy(core);
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(seen[i], i % 2 == 0 ? "the source callback failed" : "unknown format")
            << "thread " << i;
}

TEST(ThreadExit, PackErrorTexts) {
    using namespace nx::assets::test;
    ScratchFolder folder("thread-exit");
    WorkingFolder working(folder.path());
    const std::wstring pack = folder.file("assets.pak");
    write_sample(pack, sample_input(4096));
    ASSERT_EQ(nx::assets::open_pack_at(pack.c_str()), 1) << nx::assets::last_error();
    std::barrier all_failed(kThreads);
    const std::vector<std::string> seen = on_threads([&](int i) {
        const std::string name = "missing/entry-of-thread-" + std::to_string(i);
        char byte;
        std::string got = nx::assets::read_entry(name.c_str(), &byte, 1) ? "read" : "";
        all_failed.arrive_and_wait();
        return got + nx::assets::last_error();
    });
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(seen[i], "Package entry missing: missing/entry-of-thread-" + std::to_string(i));
}

TEST(ThreadExit, SettingsSaveErrorTexts) {
    nx::test::ScratchFolder folder(L"thread-exit");
    std::barrier all_failed(kThreads);
    const std::vector<std::string> seen = on_threads([&](int i) {
        // Odd threads have no path at all; even ones a folder that is not there.
        const std::wstring path =
            i % 2 ? L"" : folder.file(L"absent-" + std::to_wstring(i) + L"\\vorelin-settings.ini");
        std::string got = nx::settings::replace_file(path, "[Vorelin]\n") ? "saved" : "";
        all_failed.arrive_and_wait();
        return got + nx::settings::last_error();
    });
    for (int i = 0; i < kThreads; ++i) {
        if (i % 2)
            EXPECT_EQ(seen[i], "no settings path") << "thread " << i;
        else
            EXPECT_NE(seen[i].find("(Windows error 3)"), std::string::npos)
                << "thread " << i << ": " << seen[i];
    }
}

TEST(ThreadExit, SleepTimersAreClosedOncePerThread) {
    std::vector<HANDLE> timers(kThreads);
    std::barrier all_slept(kThreads);
    on_threads([&](int i) {
        nx::os::sleep_ns(50000);
        timers[i] = nx::os::current_sleep_timer();
        all_slept.arrive_and_wait(); // every timer exists at once: no handle value reused
        return std::string();
    });
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_NE(timers[i], nullptr) << "thread " << i << " made no timer";
        for (int j = 0; j < i; ++j) EXPECT_NE(timers[i], timers[j]);
        EXPECT_FALSE(CancelWaitableTimer(timers[i])) << "thread " << i << "'s timer outlived it";
    }
}

} // namespace
