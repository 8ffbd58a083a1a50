// The process-wide pool as the program makes it, from the environment of the
// run (one run per setting: the switches are read once).
#include "nx/skin/block_copy.h"
#include "nx/skin/parallel80_pool.h"
#include "nx/skin/parallel80_win32.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <string>
#include <vector>

extern "C" {
__declspec(dllimport) HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);
__declspec(dllimport) HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);
}

namespace nx::nvn::replay {
namespace {

// The names of this process's threads, through the system's own listing.
std::vector<std::wstring> thread_names() {
    std::vector<std::wstring> names;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return names;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (!thread) continue;
        PWSTR name = nullptr;
        if (SUCCEEDED(GetThreadDescription(thread, &name)) && name) {
            names.emplace_back(name);
            LocalFree(name);
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return names;
}

size_t helper_threads() {
    size_t n = 0;
    for (const std::wstring& name : thread_names()) n += name == L"nvn parallel80";
    return n;
}

// The listing sees names at all: the test's own thread, named here, is in it.
void expect_listing_sees_names() {
    ASSERT_TRUE(SUCCEEDED(SetThreadDescription(GetCurrentThread(), L"parallel80 test")));
    bool found = false;
    for (const std::wstring& name : thread_names()) found = found || name == L"parallel80 test";
    ASSERT_TRUE(found);
}

void add_one(void* arg, uint32_t index) {
    static_cast<std::vector<int>*>(arg)->at(index) += 1;
}

// Run with VORELIN_PARALLEL80=0.
TEST(Parallel80Process, SwitchedOffStartsNoHelperThread) {
    expect_listing_sees_names();
    Parallel80Pool& pool = parallel80_pool();
    EXPECT_EQ(pool.helper_count(), 0);
    EXPECT_EQ(pool.spin(), 0);
    EXPECT_EQ(pool.priority(), 0);
    EXPECT_EQ(helper_threads(), 0u);
    std::vector<int> hits(8);
    pool.run_chunks(&add_one, &hits, 8);
    EXPECT_EQ(hits, std::vector<int>(8, 1));
    EXPECT_EQ(pool.stats().serial_jobs.load(), 1u);
    // A large copy is then one direct copy: nothing reaches the pool.
    std::vector<char> from(300000, 'v'), to(300000);
    copy_blocks_parallel(to.data(), from.data(), from.size());
    EXPECT_EQ(to, from);
    EXPECT_EQ(pool.stats().jobs.load(), 1u);
}

// Run with VORELIN_PARALLEL80_HELPERS=2 and VORELIN_PARALLEL80_PCORE=1.
TEST(Parallel80Process, HelpersAreNamedThreadsAndKeepToOneClass) {
    expect_listing_sees_names();
    Parallel80Pool& pool = parallel80_pool();
    const int expected = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS) >= 6 ? 2 : 0;
    EXPECT_EQ(pool.helper_count(), expected);
    EXPECT_TRUE(pool.prefers_performance_cores());
    // Helpers name themselves as they start; wait for them to get there.
    while (helper_threads() < static_cast<size_t>(expected)) Sleep(1);
    EXPECT_EQ(helper_threads(), static_cast<size_t>(expected));
    std::vector<int> hits(64);
    pool.run_chunks(&add_one, &hits, 64);
    EXPECT_EQ(hits, std::vector<int>(64, 1));
}

// The real CPU-set calls: throttling switches off, and a machine whose CPU
// sets share one efficiency class gets no selection.
std::vector<int> g_classes;
bool g_throttled_off = false;
bool g_selected = false;
BOOL record_throttling_off() {
    g_throttled_off = win32_cpu_set_calls().power_throttling_off() != FALSE;
    return g_throttled_off;
}
BOOL record_cpu_sets(void* buffer, ULONG bytes, ULONG* returned) {
    const BOOL ok = win32_cpu_set_calls().cpu_set_information(buffer, bytes, returned);
    if (ok && buffer) {
        for (ULONG at = 0; at + sizeof(SystemCpuSetInformation) <= *returned;) {
            const auto* e = reinterpret_cast<const SystemCpuSetInformation*>(
                static_cast<const char*>(buffer) + at);
            if (e->Size == 0) break;
            g_classes.push_back(e->CpuSet.EfficiencyClass);
            at += e->Size;
        }
    }
    return ok;
}
BOOL record_select(const ULONG* ids, ULONG count) {
    g_selected = true;
    return win32_cpu_set_calls().select_cpu_sets(ids, count);
}

TEST(Parallel80Process, RealCpuSetsOfOneClassSelectNothing) {
    prefer_performance_cores(CpuSetCalls{&record_throttling_off, &record_cpu_sets, &record_select});
    EXPECT_TRUE(g_throttled_off);
    ASSERT_FALSE(g_classes.empty());
    bool one_class = true;
    for (int c : g_classes) one_class = one_class && c == g_classes[0];
    EXPECT_EQ(g_selected, !one_class);
}

} // namespace
} // namespace nx::nvn::replay
