// The Win32 side of the helper pool: what mingw's headers lack is declared
// here from the documented ABI, and the calls that keep a helper on the
// machine's fastest cores are kept apart so that their choice can be tested
// against made-up CPU sets.
#pragma once

#include <windows.h>

#include <cstdint>

namespace nx::nvn::replay {

// One record of GetSystemCpuSetInformation (Windows 10), walked by Size.
struct SystemCpuSetInformation {
    DWORD Size;
    DWORD Type; // 0: a CPU set
    struct {
        DWORD Id;
        WORD Group;
        BYTE LogicalProcessorIndex;
        BYTE CoreIndex;
        BYTE LastLevelCacheIndex;
        BYTE NumaNodeIndex;
        BYTE EfficiencyClass;
        BYTE AllFlags;
        DWORD Reserved;
        DWORD64 AllocationTag;
    } CpuSet;
};
static_assert(sizeof(SystemCpuSetInformation) == 32);
static_assert(offsetof(SystemCpuSetInformation, CpuSet.EfficiencyClass) == 18);

// What prefer_performance_cores asks of the system, on the calling thread.
struct CpuSetCalls {
    BOOL (*power_throttling_off)();
    BOOL (*cpu_set_information)(void* buffer, ULONG bytes, ULONG* returned);
    BOOL (*select_cpu_sets)(const ULONG* ids, ULONG count);
};
CpuSetCalls win32_cpu_set_calls();

// Switches power throttling off, then, when the CPU sets come in more than
// one efficiency class, keeps the thread to those of the highest (at most
// 256 of them).
void prefer_performance_cores(const CpuSetCalls& calls);

} // namespace nx::nvn::replay
