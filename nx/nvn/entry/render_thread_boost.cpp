/*
 * Raises the calling thread in three independent steps: priority, power throttling and CPU set
 * selection. boost_render_thread runs them once per thread and stores what succeeded in a
 * thread-local record. The CPU set list is computed once per process, from a system query that
 * preferred_cpu_sets_from parses. The newer system calls are looked up by name, and a missing one
 * skips only its own step.
 */
#include "nx/nvn/entry/render_thread_boost.h"

#include "nx/nvn/entry/switches.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include <windows.h>

namespace nx::nvn {
namespace {

// Windows 10 interfaces the cross compiler's headers lack, resolved at run
// time so that a system without them only loses the boost.
struct CpuSetRecord {
    DWORD size;
    DWORD type; // 0: a CPU set
    DWORD id;
    WORD group;
    BYTE logical_processor_index;
    BYTE core_index;
    BYTE last_level_cache_index;
    BYTE numa_node_index;
    BYTE efficiency_class;
    BYTE all_flags;
    DWORD scheduling_class;
    DWORD64 allocation_tag;
};
// The parser reads the system's records through this layout, so a shifted field would make it
// compare the wrong byte.
static_assert(sizeof(CpuSetRecord) == 32);
static_assert(offsetof(CpuSetRecord, id) == 8);
static_assert(offsetof(CpuSetRecord, efficiency_class) == 18);

struct PowerThrottlingState {
    ULONG version;
    ULONG control_mask;
    ULONG state_mask;
};
constexpr ULONG kThrottleExecutionSpeed = 1;

using GetSystemCpuSetInformationFn = BOOL(WINAPI*)(void*, ULONG, PULONG, HANDLE, ULONG);
using SetThreadSelectedCpuSetsFn = BOOL(WINAPI*)(HANDLE, const ULONG*, ULONG);
using SetThreadInformationFn = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);

// Null when neither loaded module exports the name, so callers test the result before calling it.
template <typename Fn> Fn kernel_entry(const char* name) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC entry = kernel ? GetProcAddress(kernel, name) : nullptr;
    if (!entry) {
        HMODULE base = GetModuleHandleW(L"kernelbase.dll");
        entry = base ? GetProcAddress(base, name) : nullptr;
    }
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(entry));
}

const std::vector<uint32_t>& preferred_cpu_sets() {
    static const std::vector<uint32_t> preferred = [] {
        auto query = kernel_entry<GetSystemCpuSetInformationFn>("GetSystemCpuSetInformation");
        if (!query) return std::vector<uint32_t>{};
        ULONG needed = 0;
        // This call passes no buffer and serves only to learn the size. The second call fills the
        // buffer and updates the length that bounds the parse.
        query(nullptr, 0, &needed, GetCurrentProcess(), 0);
        if (needed == 0) return std::vector<uint32_t>{};
        std::vector<unsigned char> buffer(needed);
        if (!query(buffer.data(), needed, &needed, GetCurrentProcess(), 0))
            return std::vector<uint32_t>{};
        return preferred_cpu_sets_from(buffer.data(), needed);
    }();
    return preferred;
}

thread_local RenderThreadBoostOutcome tls_outcome;
static_assert(std::is_trivially_destructible_v<decltype(tls_outcome)>);
thread_local bool tls_boost_done = false;
static_assert(std::is_trivially_destructible_v<decltype(tls_boost_done)>);

} // namespace

std::vector<uint32_t> preferred_cpu_sets_from(const void* records, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(records);
    auto for_each_cpu_set = [&](auto&& visit) {
        size_t offset = 0;
        while (offset + 8 <= size) {
            CpuSetRecord record{};
            // The copy is cut to the bytes left, and goes through memcpy because a record in the
            // buffer need not be aligned.
            std::memcpy(&record, bytes + offset, std::min<size_t>(sizeof record, size - offset));
            // A size of zero would loop forever and one past the end would leave the buffer.
            // Stopping at either keeps offset at or below size, so the subtraction cannot wrap.
            if (record.size < 8 || record.size > size - offset) break;
            // The efficiency class is the byte at offset 18, so a record shorter than 19 bytes is
            // passed over.
            if (record.type == 0 && record.size >= offsetof(CpuSetRecord, all_flags)) visit(record);
            offset += record.size;
        }
    };
    int lowest = 256, highest = -1;
    for_each_cpu_set([&](const CpuSetRecord& record) {
        lowest = std::min<int>(lowest, record.efficiency_class);
        highest = std::max<int>(highest, record.efficiency_class);
    });
    std::vector<uint32_t> preferred;
    // Ids 256, 257 and 258 with classes 0, 0 and 1 give {258}. Without a usable record highest is
    // still -1; the empty list then makes boost_render_thread skip the selection.
    if (highest < 0 || lowest == highest) return preferred;
    for_each_cpu_set([&](const CpuSetRecord& record) {
        if (record.efficiency_class == highest) preferred.push_back(record.id);
    });
    return preferred;
}

void boost_render_thread() {
    if (tls_boost_done) return;
    // Set before the switch is read, so a thread is tried once even when the boost is off or a
    // step fails.
    tls_boost_done = true;
    if (!render_thread_boost_enabled()) return;
    RenderThreadBoostOutcome outcome;
    outcome.attempted = true;
    HANDLE thread = GetCurrentThread();
    outcome.priority_raised = SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST) != 0;
    if (auto set_information = kernel_entry<SetThreadInformationFn>("SetThreadInformation")) {
        // The control mask names execution speed as the setting to override, and the zero state
        // mask turns its throttling off.
        PowerThrottlingState state{1, kThrottleExecutionSpeed, 0};
        outcome.throttling_off =
            set_information(thread, ThreadPowerThrottling, &state, sizeof state) != 0;
    }
    const std::vector<uint32_t>& preferred = preferred_cpu_sets();
    outcome.preferred_cpu_sets = preferred.size();
    if (!preferred.empty()) {
        if (auto select = kernel_entry<SetThreadSelectedCpuSetsFn>("SetThreadSelectedCpuSets")) {
            static_assert(sizeof(ULONG) == sizeof(uint32_t));
            outcome.cpu_sets_applied =
                select(thread, reinterpret_cast<const ULONG*>(preferred.data()),
                       static_cast<ULONG>(preferred.size())) != 0;
        }
    }
    tls_outcome = outcome;
}

RenderThreadBoostOutcome render_thread_boost_outcome() {
    return tls_outcome;
}

} // namespace nx::nvn
