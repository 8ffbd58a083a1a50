// Which presents are dump frames: NX_DUMP_FRAMES, and request files dropped
// into the data root while presents run, read by the watcher thread or, in
// the synchronous mode, by the present path itself. The switches are read
// once per process, so each setting is a run of its own (see diag.cmake).
#include "nx/core/env_switch.h"
#include "nx/nvn/diag/frame_dump_watcher.h"
#include "nx/nvn/diag/frame_dumps.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace nx::nvn {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// One scratch data root for the process: the watcher keeps the path it
// started with.
const nx::test::ScratchFolder& root() {
    static const nx::test::ScratchFolder* folder = [] {
        auto* f = new nx::test::ScratchFolder(L"dumps");
        SetEnvironmentVariableW(L"NX_DATA_ROOT", f->path().c_str());
        return f;
    }();
    return *folder;
}

std::filesystem::path request_file() {
    return std::filesystem::path(root().path()) / L"dump_frames";
}

// Whole files only, as a developer's editor saves them: the watcher may look
// at any moment, and a file caught half-written reads as the defaults.
void drop_request(const char* text) {
    const std::filesystem::path staging = std::filesystem::path(root().path()) / L"staging";
    std::FILE* f = _wfopen(staging.c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
    ASSERT_TRUE(MoveFileExW(staging.c_str(), request_file().c_str(), MOVEFILE_REPLACE_EXISTING));
}

uint64_t g_present = 0;

// Presents until the request is taken (a window line appears), at most 2,000
// presents, 1 ms apart; answers the line and the dump frames that followed
// among the next `after` presents.
struct Taken {
    std::string line;
    std::vector<uint64_t> due;
};
Taken present_until_taken(int after) {
    Taken t;
    CaptureStderr();
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; ++i) {
        const bool due = frame_dump_due(++g_present);
        // The window starts inside this call when the line appears.
        fflush(stderr);
        Sleep(1);
        (void)due;
        seen = !std::filesystem::exists(request_file());
        if (seen) {
            // The file is gone once read; the flag is taken at a later present.
            for (int k = 0; k < 200; ++k) {
                const std::string so_far = GetCapturedStderr();
                t.line += so_far;
                if (t.line.find("dump_frames:") != std::string::npos) break;
                CaptureStderr();
                frame_dump_due(++g_present);
                Sleep(1);
            }
        }
    }
    if (!seen) t.line += GetCapturedStderr();
    for (int k = 0; k < after; ++k)
        if (frame_dump_due(++g_present)) t.due.push_back(g_present);
    return t;
}

bool sync_mode() {
    const auto v = nx::env::value("NX_FRAME_DUMP_REQUEST_SYNC");
    return v && v->starts_with("1");
}

TEST(FrameDumpRequests, AFileAsksForTheNextFramesAndIsDeletedOnceRead) {
    root();
    start_frame_dump_request_watcher();
    start_frame_dump_request_watcher();
    EXPECT_EQ(frame_dump_watcher_start_calls(), 1u);
    EXPECT_EQ(frame_dump_watcher_running(), !sync_mode());
    if (dump_frames_period() != 0) GTEST_SKIP() << "NX_DUMP_FRAMES makes its own dump frames";

    // Without a request nothing is due.
    for (int i = 0; i < 130; ++i) EXPECT_FALSE(frame_dump_due(++g_present));

    // Two zeros: the defaults, 40 frames every 2.
    drop_request("0 0");
    Taken t = present_until_taken(100);
    EXPECT_NE(t.line.find("dump_frames: the next 40 frames, every 2 (from present "),
              std::string::npos)
        << t.line;
    EXPECT_FALSE(std::filesystem::exists(request_file()));
    ASSERT_FALSE(t.due.empty());
    // The window may have begun a few presents before the ones counted here.
    for (uint64_t p : t.due) EXPECT_EQ(p % 2, 0u) << p;
    EXPECT_LE(t.due.size(), 40u);

    // One number: that many frames, every 2. Taken at an odd present, the next
    // even one is the first dump.
    drop_request("10");
    t = present_until_taken(0);
    EXPECT_NE(t.line.find("dump_frames: the next 10 frames, every 2"), std::string::npos) << t.line;
    unsigned long long from = 0;
    ASSERT_EQ(
        std::sscanf(t.line.c_str() + t.line.find("(from present"), "(from present %llu", &from), 1);
    std::vector<uint64_t> due;
    // The window started inside the present `from`; later presents count.
    if (from % 2 == 0) due.push_back(from); // its own present was even and due
    for (int k = 0; k < 40; ++k)
        if (frame_dump_due(++g_present)) due.push_back(g_present);
    ASSERT_GE(due.size(), 9u);
    for (uint64_t p : due) EXPECT_EQ(p % 2, 0u);
    EXPECT_EQ(due.size(), 10u);

    // An empty file still starts the default window; a second one replaces it.
    drop_request("");
    t = present_until_taken(0);
    EXPECT_NE(t.line.find("the next 40 frames, every 2"), std::string::npos) << t.line;
    drop_request("3 5");
    t = present_until_taken(100);
    EXPECT_NE(t.line.find("the next 3 frames, every 5"), std::string::npos) << t.line;
    EXPECT_LE(t.due.size(), 3u);
    for (uint64_t p : t.due) EXPECT_EQ(p % 5, 0u);
}

// A developer keeps dropping requests while presents run: every window line
// carries the two numbers of one file.
TEST(FrameDumpRequests, RequestsDroppedDuringPresentsAreNeverTorn) {
    root();
    start_frame_dump_request_watcher();
    std::atomic<bool> stop{false};
    std::thread dropper([&] {
        const std::filesystem::path staging = std::filesystem::path(root().path()) / L"staging";
        for (unsigned k = 1; !stop.load(); ++k) {
            if (std::FILE* f = _wfopen(staging.c_str(), L"wb")) {
                std::fprintf(f, "%u %u", k, k + 7);
                std::fclose(f);
                // Whole files only: the reader sees the old one or the new one.
                MoveFileExW(staging.c_str(), request_file().c_str(), MOVEFILE_REPLACE_EXISTING);
            }
            Sleep(2);
        }
    });
    CaptureStderr();
    for (int i = 0; i < 2000; ++i) {
        frame_dump_due(++g_present);
        if (i % 8 == 0) Sleep(1);
    }
    stop = true;
    dropper.join();
    const std::string err = GetCapturedStderr();
    int lines = 0;
    for (size_t at = err.find("dump_frames: the next "); at != std::string::npos;
         at = err.find("dump_frames: the next ", at + 1)) {
        unsigned long long frames = 0, period = 0;
        ASSERT_EQ(std::sscanf(err.c_str() + at, "dump_frames: the next %llu frames, every %llu",
                              &frames, &period),
                  2);
        EXPECT_EQ(period, frames + 7) << err.substr(at, 80);
        ++lines;
    }
    EXPECT_GT(lines, 0);
    // The watcher may be reading the last file right now (a sharing
    // violation under Windows): retry until it lets go.
    std::error_code failed;
    for (int i = 0; i < 200 && (std::filesystem::remove(request_file(), failed), failed); ++i)
        Sleep(10);
    EXPECT_FALSE(failed) << failed.message();
}

TEST(FrameDumpRequests, NxDumpFramesMakesEveryNthPresentADumpFrame) {
    const uint32_t n = dump_frames_period();
    if (n == 0) GTEST_SKIP() << "needs NX_DUMP_FRAMES";
    for (uint64_t p = 1; p <= 10; ++p) EXPECT_EQ(frame_dump_due(p), p % n == 0) << p;
}

TEST(FrameDumpRequests, TheTargetPeriodFollowsItsOwnSwitchElseTheFramePeriod) {
    const auto own = nx::env::value("NX_DUMP_TARGET_EVERY");
    EXPECT_EQ(dump_target_period(), own ? std::stoull(*own) : dump_frames_period());
}

TEST(DumpTextureList, HexadecimalItemsUpToTheFirstThatIsNotANumber) {
    EXPECT_EQ(parse_dump_texture_list("1a0,0x2b0 3c0"),
              (std::vector<uint64_t>{0x1a0, 0x2b0, 0x3c0}));
    EXPECT_EQ(parse_dump_texture_list("1a0,zz,3c0"), (std::vector<uint64_t>{0x1a0}));
    EXPECT_EQ(parse_dump_texture_list("  ,0X7000123450\t"), (std::vector<uint64_t>{0x7000123450}));
    EXPECT_EQ(parse_dump_texture_list("12g 34"), (std::vector<uint64_t>{}));
    EXPECT_EQ(parse_dump_texture_list(""), (std::vector<uint64_t>{}));
}

} // namespace
} // namespace nx::nvn
