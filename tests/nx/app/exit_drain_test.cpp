// The program's end while the renderer works: a child (this executable,
// copied beside the sample's loose assets) boots the sample and, once its
// frames are under way, ends through finish_process while the replay thread
// replays the guest's draws on lavapipe: from the guest thread (with a long
// job queued behind the draws, which must finish before the static
// destructors run), from a job on the replay thread, from a guest thread holding the Vulkan lock,
// and from both threads at once. The test runs under Wine's heap checking, which the child
// inherits: it fills what the static destructors free, so a thread still using it faults, or a
// "warn:heap" line on the Unix standard error fails the run.
#include "nx/app/default_switches.h"
#include "nx/core/boot.h"
#include "nx/core/process_exit.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/queue/queue.h"
#include "nx/nvn/queue/replay_queue.h"
#include "nx/nvn/queue/submission.h"
#include "nx/plat/audio_link.h"
#include "nx/plat/controller_sources.h"
#include "nx/plat/input_link.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// ---- the child ----------------------------------------------------------------------

std::atomic<int> g_submits{0};
std::wstring g_scenario;

// Stands for the renderer's function-local statics: its destructor runs with
// the others, and a replay job that sees it destroyed ends the process with a
// status of its own.
struct ReplayUsedState {
    std::atomic<bool> destroyed{false};
    ~ReplayUsedState() { destroyed.store(true); }
};

ReplayUsedState& replay_used_state() {
    static ReplayUsedState state;
    return state;
}

constexpr int kUsedAfterDestruction = 0x66;

// A job that uses that state for a while: the program's end must let it
// finish before the destructors run.
void queue_long_job() {
    replay_used_state();
    nx::nvn::enqueue_replay_job([] {
        const ULONGLONG until = GetTickCount64() + 300;
        while (GetTickCount64() < until) {
            if (replay_used_state().destroyed.load()) nx::end_process(kUsedAfterDestruction);
            Sleep(1);
        }
    });
}

void exit_from_replay_thread() {
    nx::nvn::enqueue_replay_job([] { nx::finish_process(0); });
}

// The guest's nvnQueueSubmitCommands: the real entry, then, a few frames in,
// with the submitted draws still replaying, the scenario's end.
void submit_then_exit(nx::CPU& cpu) {
    nx::nvn::QueueSubmitCommands(cpu);
    if (g_submits.fetch_add(1) != 4) return;
    std::printf("Ending: %ls\n", g_scenario.c_str());
    std::fflush(stdout);
    if (g_scenario == L"guest") {
        queue_long_job();
        nx::finish_process(0);
    }
    if (g_scenario == L"replay") {
        exit_from_replay_thread();
        return; // the guest goes on with its frames
    }
    if (g_scenario == L"locked") {
        // A job on the replay thread waits for this lock for ever. The end
        // begins once that job is in hand (a job still queued would just be
        // dropped), and the lock is taken only then, so the frames queued
        // before the job can replay.
        static std::atomic<bool> in_hand{false}, locked{false};
        nx::nvn::enqueue_replay_job([] {
            in_hand.store(true);
            while (!locked.load()) Sleep(1);
            nx::nvn::VulkanLock blocked;
        });
        while (!in_hand.load()) Sleep(1);
        nx::nvn::VulkanLock lock;
        locked.store(true);
        nx::finish_process(0);
    }
    if (g_scenario == L"both") {
        exit_from_replay_thread();
        nx::finish_process(0);
    }
}

TEST(ExitDrainChild, DISABLED_Run) {
    g_scenario = nx::test::environment_variable(L"NX_EXIT_SCENARIO");
    nx::nvn::graphics_entry_registry().register_entry("nvnQueueSubmitCommands", &submit_then_exit);
    nx::apply_default_switches();
    nx::plat::connect_audio_output();
    nx::plat::install_controller_sources();
    nx::plat::connect_input_feeder();
    const int status = nx::boot_guest();
    std::printf("Sample ended before the scenario (status %d, %d submits)\n", status,
                g_submits.load());
    std::fflush(stdout);
    nx::finish_process(1);
}

// ---- the parent ---------------------------------------------------------------------

fs::path sample_assets() {
    return nx::test::executable_folder().parent_path() / "sample" / "assets";
}

struct ExitCase {
    const wchar_t* scenario;
    int runs;
    bool bound_expected; // the hooks cannot finish: the exit goes on without them
};

class ExitDrain : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitDrain, EndsWithStatusZeroWhileTheReplayThreadDraws) {
    const ExitCase& c = GetParam();
    ASSERT_TRUE(fs::exists(sample_assets() / "main.image")) << sample_assets();
    nx::test::ScratchFolder folder(L"exit-drain");
    const fs::path root = folder.path();
    fs::copy(sample_assets(), root / "assets", fs::copy_options::recursive);
    const fs::path child = root / "exit-drain.exe";
    ASSERT_TRUE(CopyFileW(nx::test::executable_path().c_str(), child.c_str(), FALSE));
    fs::create_directories(root / "local");

    nx::test::ChildOptions options;
    options.folder = root.wstring();
    options.output = nx::test::ChildOutput::capture;
    options.timeout_ms = 120000;
    options.environment = {{L"NX_HEADLESS", L"1"},
                           {L"LOCALAPPDATA", (root / "local").wstring()},
                           {L"NX_DATA_ROOT", root.wstring()},
                           {L"NX_EXIT_SCENARIO", c.scenario}};
    for (int run = 0; run < c.runs; ++run) {
        const nx::test::ChildResult r = nx::test::run_child(
            child.wstring(), nx::test::gtest_child_arguments(L"ExitDrainChild.DISABLED_Run"),
            options);
        // Only the scenario ends with 0 (the sample's own end gives 1); its
        // "Ending" line may be cut by the other threads' lines.
        ASSERT_EQ(r.exit_code, 0u) << "run " << run << "\n" << r.output;
        const bool bound = r.output.find("were not stopped within") != std::string::npos;
        EXPECT_EQ(bound, c.bound_expected) << "run " << run << "\n" << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Sample, ExitDrain,
                         ::testing::Values(ExitCase{L"guest", 3, false},
                                           ExitCase{L"replay", 3, false},
                                           ExitCase{L"both", 3, false},
                                           ExitCase{L"locked", 1, true}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                             std::string name;
                             for (const wchar_t* p = info.param.scenario; *p; ++p)
                                 name += static_cast<char>(*p);
                             return name;
                         });

} // namespace
