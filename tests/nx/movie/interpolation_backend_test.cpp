// The interpolation backend as the program runs it: tweenbridge.dll loaded
// from the program's own folder on a thread of its own. The backend loads
// once per process, so each folder is a scratch folder holding a copy of
// this executable, run as a child there.
#include "nx/movie/interpolation_backend.h"
#include "nx/movie/nv12_bgra.h"
#include "tests/nx/movie/fake_bridge.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace nx::movie;

// The copy's name is fixed, but its folder differs from run to run, and the files beside it decide
// which library the child finds.
constexpr wchar_t kProgram[] = L"nx_movie_interpolation_backend_test.exe";

// A thread snapshot covers the whole system whatever process id is passed, hence the filter by
// owner. A failed snapshot gives an empty set, which new_threads_ended reads as nothing left to
// wait for.
std::set<DWORD> own_threads() {
    std::set<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is filled in first.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
    CloseHandle(snapshot);
    return ids;
}

// Waits (bounded) for the threads started since `before` to end.
bool new_threads_ended(const std::set<DWORD>& before) {
    for (DWORD id : own_threads()) {
        if (before.count(id) || id == GetCurrentThreadId()) continue;
        // A thread that is gone by now fails to open and counts as ended. The 60 seconds apply to
        // each thread, not to the whole loop.
        HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
        if (!thread) continue;
        const DWORD waited = WaitForSingleObject(thread, 60000);
        CloseHandle(thread);
        if (waited != WAIT_OBJECT_0) return false;
    }
    return true;
}

// Polls for at least two minutes (12000 sleeps of 10 ms). Any nonzero state ends the loop but only
// 1 counts as ready, so another nonzero value fails at once instead of using up the wait.
bool wait_until_ready() {
    for (int i = 0; i < 12000 && !interpolation_backend_ready(); ++i) Sleep(10);
    return interpolation_backend_ready() == 1;
}

bool wait_for_frame(uint64_t generation, uint64_t pair, uint32_t count, uint32_t phase) {
    for (int i = 0; i < 12000 && !interpolation_frame_ready(generation, pair, count, phase); ++i)
        Sleep(10);
    return interpolation_frame_ready(generation, pair, count, phase) == 1;
}

// ---- the children, each run from its own folder ----

TEST(BackendChild, DISABLED_NeverReady) {
    // Taken before the first start: a backend thread already in this set would be skipped by
    // new_threads_ended, and the checks below could run too early.
    const std::set<DWORD> before = own_threads();
    start_interpolation_backend();
    // The repeated starts, here and at the end, must print nothing more, because the parent
    // expects a single message in the whole output.
    start_interpolation_backend();
    ASSERT_TRUE(new_threads_ended(before)) << "the backend thread did not end";
    EXPECT_EQ(interpolation_backend_ready(), 0);
    EXPECT_EQ(GetModuleHandleW(L"tweenbridge.dll"), nullptr) << "left loaded";
    // A well-formed 64x64 NV12 picture (6144 bytes), so the refusal comes from the backend's state
    // and not from the arguments.
    const std::vector<uint8_t> picture(64 * 64 * 3 / 2, 0x80);
    EXPECT_EQ(interpolation_submit_pair(1, 1, 64, 64, picture.data(), picture.data(), 2, 0), 0);
    start_interpolation_backend();
    ASSERT_TRUE(new_threads_ended(before));
}

TEST(BackendChild, DISABLED_RealLibrary) {
    start_interpolation_backend();
    ASSERT_TRUE(wait_until_ready());
    constexpr uint32_t w = 64, h = 64;
    constexpr uint64_t bgra = uint64_t{w} * h * 4;
    const uint64_t g = 77;
    const std::vector<uint8_t> a = movie_test::busy_picture(w, h, 1);
    const std::vector<uint8_t> b = movie_test::busy_picture(w, h, 2);
    // Four phases ask for the three pictures between the originals, phases 1 to 3. A lower right
    // frame number in the same generation is then refused.
    ASSERT_EQ(interpolation_submit_pair(g, 5, w, h, a.data(), b.data(), 4, 0), 1);
    EXPECT_EQ(interpolation_submit_pair(g, 4, w, h, a.data(), b.data(), 4, 0), 0);
    for (uint32_t phase = 1; phase < 4; ++phase) ASSERT_TRUE(wait_for_frame(g, 5, 4, phase));
    // Near misses of a stored picture: phase 0, a count above the limit of 16, and the pair that
    // was refused.
    EXPECT_EQ(interpolation_frame_ready(g, 5, 4, 0), 0);
    EXPECT_EQ(interpolation_frame_ready(g, 5, 17, 1), 0);
    EXPECT_EQ(interpolation_frame_ready(g, 4, 4, 1), 0);

    std::vector<uint8_t> out(bgra);
    EXPECT_EQ(interpolation_take_frame(g, 5, 4, 1, out.data(), bgra - 4), 0);
    EXPECT_EQ(interpolation_frame_ready(g, 5, 4, 1), 1) << "kept after a take of another size";
    for (uint32_t phase = 1; phase < 4; ++phase) {
        ASSERT_EQ(interpolation_take_frame(g, 5, 4, phase, out.data(), bgra), 1);
        // Compared byte for byte, without tolerance: the library's result must equal the plain
        // blend the tests compute, converted to BGRA.
        EXPECT_EQ(out, movie_test::to_bgra(movie_test::blended(a, b, phase, 4), w, h)) << phase;
        EXPECT_EQ(interpolation_take_frame(g, 5, 4, phase, out.data(), bgra), 0) << "twice";
    }

    // c = a + 2: phases 1 and 2 are a + 1, phase 3 is c itself and is not
    // kept. Pair 7 runs only after pair 6 is done, so once its picture is
    // there pair 6 has been decided.
    std::vector<uint8_t> low(a.size()), high(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        // Kept below 200 so that adding 2 cannot wrap: 250 becomes 50 and 52.
        low[i] = static_cast<uint8_t>(a[i] % 200);
        high[i] = static_cast<uint8_t>(low[i] + 2);
    }
    ASSERT_EQ(interpolation_submit_pair(g, 6, w, h, low.data(), high.data(), 4, 0), 1);
    // Phase 2 is the last picture of this pair that will appear; a wait for phase 3 would only run
    // out.
    ASSERT_TRUE(wait_for_frame(g, 6, 4, 2));
    ASSERT_EQ(interpolation_submit_pair(g, 7, w, h, a.data(), b.data(), 2, 0), 1);
    ASSERT_TRUE(wait_for_frame(g, 7, 2, 1));
    EXPECT_EQ(interpolation_frame_ready(g, 6, 4, 1), 1);
    EXPECT_EQ(interpolation_frame_ready(g, 6, 4, 3), 0) << "equal to the right picture";

    // A new generation empties the old one's pictures.
    ASSERT_EQ(interpolation_submit_pair(g + 1, 1, w, h, b.data(), a.data(), 3, 0), 1);
    // Checked without a wait: accepting the submission is what empties the store, not the finished
    // job.
    EXPECT_EQ(interpolation_frame_ready(g, 6, 4, 1), 0);
    ASSERT_TRUE(wait_for_frame(g + 1, 1, 3, 2));
}

// ---- the parents ----

struct Shipped {
    std::wstring from; // a path under the build's output folder
    // Name of the copy beside the child; it differs from the source where a test library takes the
    // place of tweenbridge.dll.
    std::wstring as;
};

nx::test::ChildResult run_from(const nx::test::ScratchFolder& folder,
                               const std::vector<Shipped>& files, const wchar_t* child) {
    const std::wstring program = folder.file(kProgram);
    EXPECT_TRUE(CopyFileW(nx::test::executable_path().c_str(), program.c_str(), FALSE));
    const std::wstring bin = nx::test::executable_folder().wstring() + L"\\";
    for (const Shipped& f : files)
        EXPECT_TRUE(CopyFileW((bin + f.from).c_str(), folder.file(f.as).c_str(), FALSE))
            << std::string(f.from.begin(), f.from.end());
    nx::test::ChildOptions options;
    options.folder = folder.path();
    options.output = nx::test::ChildOutput::capture_stdout;
    // Longer than any single wait in the children, so a child can report its own failed wait
    // before this limit is reached.
    options.timeout_ms = 240000;
    return nx::test::run_child(program, nx::test::gtest_child_arguments(child), options);
}

size_t count_of(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

TEST(BackendLoading, EveryFailureIsSaidOnceAndMoviesPlayWithout) {
    struct Case {
        const char* what;
        std::vector<Shipped> files;
        const char* message;
    };
    // The cases fail at different steps: nothing to load (126 is the Windows code for a module not
    // found), a library with the wrong exports, and the real library without the two svpflow files
    // that the last test adds.
    const Case cases[] = {
        {"no library", {}, "Vorelin interpolation backend unavailable (126)\n"},
        {"three exports",
         {{L"nx_movie_three_export_bridge.dll", L"tweenbridge.dll"}},
         "Vorelin interpolation backend has an incompatible interface\n"},
        {"no plugins",
         {{L"tweenbridge_stage\\tweenbridge.dll", L"tweenbridge.dll"},
          {L"tweenbridge_stage\\tweenmill.dll", L"tweenmill.dll"}},
         "Vorelin interpolation backend could not initialize\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const nx::test::ScratchFolder folder(L"movie-backend");
        const nx::test::ChildResult r =
            run_from(folder, c.files, L"BackendChild.DISABLED_NeverReady");
        EXPECT_EQ(r.exit_code, 0u) << r.output;
        EXPECT_EQ(count_of(r.output, c.message), 1u) << r.output;
        // The shared prefix also appears just once, so no second message with other wording was
        // printed.
        EXPECT_EQ(count_of(r.output, "Vorelin interpolation backend"), 1u) << r.output;
    }
}

TEST(BackendLoading, TheRealLibraryInterpolatesPairs) {
    const nx::test::ScratchFolder folder(L"movie-backend");
    std::vector<Shipped> files;
    for (const wchar_t* name :
         {L"tweenbridge.dll", L"tweenmill.dll", L"svpflow1_vs.dll", L"svpflow2_vs.dll"})
        files.push_back({std::wstring(L"tweenbridge_stage\\") + name, name});
    const nx::test::ChildResult r = run_from(folder, files, L"BackendChild.DISABLED_RealLibrary");
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(count_of(r.output, "Vorelin interpolation backend ready\n"), 1u) << r.output;
}

} // namespace
