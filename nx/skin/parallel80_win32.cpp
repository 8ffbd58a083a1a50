#include "nx/skin/parallel80_win32.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/skin/parallel80_pool.h"

#include <algorithm>
#include <vector>

// Windows 10 thread calls that mingw's headers do not declare; the import
// library has them. SetThreadInformation and its class are declared, the
// power-throttling record is not.
extern "C" {
__declspec(dllimport) HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);
__declspec(dllimport) BOOL WINAPI
    GetSystemCpuSetInformation(void* information, ULONG length, PULONG returned, HANDLE process,
                               ULONG flags);
__declspec(dllimport) BOOL WINAPI
    SetThreadSelectedCpuSets(HANDLE thread, const ULONG* ids, ULONG count);
}

namespace nx::nvn::replay {

namespace {

struct ThreadPowerThrottlingState {
    ULONG Version;
    ULONG ControlMask;
    ULONG StateMask;
};
constexpr ULONG kThrottlingVersion = 1;
constexpr ULONG kThrottlingExecutionSpeed = 1;

BOOL power_throttling_off() {
    ThreadPowerThrottlingState state{kThrottlingVersion, kThrottlingExecutionSpeed, 0};
    return SetThreadInformation(GetCurrentThread(), ThreadPowerThrottling, &state, sizeof state);
}

BOOL cpu_set_information(void* buffer, ULONG bytes, ULONG* returned) {
    return GetSystemCpuSetInformation(buffer, bytes, returned, GetCurrentProcess(), 0);
}

BOOL select_cpu_sets(const ULONG* ids, ULONG count) {
    return SetThreadSelectedCpuSets(GetCurrentThread(), ids, count);
}

DWORD WINAPI helper_thread(void* pool) {
    Parallel80Pool::helper_main(static_cast<Parallel80Pool*>(pool));
}

bool start_thread(Parallel80Pool* pool, unsigned long* error) {
    HANDLE thread = CreateThread(nullptr, 0, &helper_thread, pool, 0, nullptr);
    if (!thread) {
        *error = GetLastError();
        return false;
    }
    CloseHandle(thread);
    return true;
}

void wait_while_equal(std::atomic<uint64_t>* word, uint64_t seen) {
    WaitOnAddress(word, &seen, sizeof seen, INFINITE);
}

void wake_all(std::atomic<uint64_t>* word) {
    WakeByAddressAll(word);
}

void name_thread(const char* name) {
    wchar_t wide[64];
    size_t i = 0;
    for (; name[i] && i + 1 < std::size(wide); ++i) wide[i] = static_cast<wchar_t>(name[i]);
    wide[i] = L'\0';
    // Wine answers a success code other than S_OK; a name is only a help to
    // debuggers, so a failure changes nothing either.
    (void)SetThreadDescription(GetCurrentThread(), wide);
}

void set_priority(int priority) {
    // The pool's -2..2 are THREAD_PRIORITY_LOWEST..THREAD_PRIORITY_HIGHEST.
    SetThreadPriority(GetCurrentThread(), priority);
}

void prefer_performance_cores_here() {
    prefer_performance_cores(win32_cpu_set_calls());
}

void log_line(const char* line) {
    nx::nvn::render_log("%s", line);
}

std::optional<std::string> read_switch(const char* name) {
    return nx::env::value(name);
}

} // namespace

CpuSetCalls win32_cpu_set_calls() {
    return CpuSetCalls{&power_throttling_off, &cpu_set_information, &select_cpu_sets};
}

void prefer_performance_cores(const CpuSetCalls& calls) {
    calls.power_throttling_off();
    ULONG bytes = 0;
    // The size query answers ERROR_INSUFFICIENT_BUFFER by design: that is
    // its success; any other failure ends the choice.
    if (!calls.cpu_set_information(nullptr, 0, &bytes) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return;
    if (bytes == 0) return;
    std::vector<uint64_t> storage((bytes + 7) / 8);
    ULONG returned = 0;
    if (!calls.cpu_set_information(storage.data(), bytes, &returned) || returned == 0) return;
    const auto* base = reinterpret_cast<const BYTE*>(storage.data());
    returned = std::min(returned, bytes);
    // Entries are walked by their own size; one too short to hold its
    // efficiency class, or running past the answer, ends the walk.
    auto for_each_cpu_set = [&](auto visit) {
        for (ULONG at = 0; at + sizeof(SystemCpuSetInformation) <= returned;) {
            const auto* entry = reinterpret_cast<const SystemCpuSetInformation*>(base + at);
            if (entry->Size < offsetof(SystemCpuSetInformation, CpuSet.AllFlags) ||
                entry->Size > returned - at)
                return;
            if (entry->Type == 0) visit(*entry);
            at += entry->Size;
        }
    };
    int highest = -1;
    int lowest = 256;
    for_each_cpu_set([&](const SystemCpuSetInformation& e) {
        highest = std::max<int>(highest, e.CpuSet.EfficiencyClass);
        lowest = std::min<int>(lowest, e.CpuSet.EfficiencyClass);
    });
    if (highest < 0 || highest == lowest) return;
    ULONG ids[256];
    ULONG count = 0;
    for_each_cpu_set([&](const SystemCpuSetInformation& e) {
        if (e.CpuSet.EfficiencyClass == highest && count < std::size(ids))
            ids[count++] = e.CpuSet.Id;
    });
    calls.select_cpu_sets(ids, count);
}

Parallel80Platform win32_parallel80_platform() {
    Parallel80Platform platform;
    platform.hardware_threads = static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    platform.read_switch = &read_switch;
    platform.start_thread = &start_thread;
    platform.wait_while_equal = &wait_while_equal;
    platform.wake_all = &wake_all;
    platform.name_thread = &name_thread;
    platform.set_priority = &set_priority;
    platform.prefer_performance_cores = &prefer_performance_cores_here;
    platform.log_line = &log_line;
    return platform;
}

Parallel80Pool& parallel80_pool() {
    // Never destroyed: its helpers run until the process ends.
    static Parallel80Pool* pool = new Parallel80Pool(win32_parallel80_platform());
    return *pool;
}

} // namespace nx::nvn::replay
