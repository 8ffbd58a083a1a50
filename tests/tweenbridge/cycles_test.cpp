// Open, begin, frame and close many times over: the process's handle count
// and private memory settle instead of growing with every cycle. The pictures
// are large enough that a lost pair copy or frame per cycle would add tens of
// megabytes over the run.
#include "tests/tweenbridge/bridge_library.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>
#include <windows.h>

#include <cstdint>
#include <vector>

namespace {

using tweenbridge_test::bridge;

constexpr uint32_t width = 640, height = 360;

struct ProcessCounts {
    size_t threads = 0;
    size_t committed_private = 0;
};

// Counted by walking the address space and the thread list: the handle and
// memory counters of the process-information calls read 0 under Wine.
ProcessCounts process_counts() {
    ProcessCounts counts;
    MEMORY_BASIC_INFORMATION region;
    const uint8_t* address = nullptr;
    while (VirtualQuery(address, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
            counts.committed_private += region.RegionSize;
        const uint8_t* next = static_cast<const uint8_t*>(region.BaseAddress) + region.RegionSize;
        if (next <= address) break;
        address = next;
    }
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Thread32First(snapshot, &entry); more;
             more = Thread32Next(snapshot, &entry))
            if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++counts.threads;
        CloseHandle(snapshot);
    }
    return counts;
}

// One whole life of a handle: two pairs, every in-between picture of each,
// and a refused begin in between.
void cycle(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
           std::vector<uint8_t>& out) {
    TweenbridgeHandle* handle = bridge().open();
    ASSERT_NE(handle, nullptr);
    for (uint32_t factor : {3u, 2u}) {
        ASSERT_EQ(bridge().begin(handle, a.data(), b.data(), width, height, factor), 1);
        for (uint32_t index = 1; index < factor; ++index)
            ASSERT_EQ(bridge().frame(handle, index, out.data()), 1);
        EXPECT_EQ(bridge().begin(handle, a.data(), b.data(), width + 1, height, factor), 0);
    }
    bridge().close(handle);
}

TEST(BridgeCycles, LeaveNoHandlesOrMemoryBehind) {
    ASSERT_TRUE(bridge().bound());
    const size_t size = size_t{width} * height * 3 / 2;
    std::vector<uint8_t> a(size), b(size), out(size);
    for (size_t i = 0; i < size; ++i) {
        a[i] = static_cast<uint8_t>(i * 13);
        b[i] = static_cast<uint8_t>(i * 29 + 3);
    }
    for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(cycle(a, b, out));
    const ProcessCounts before = process_counts();
    constexpr int cycles = 60;
    for (int i = 0; i < cycles; ++i) ASSERT_NO_FATAL_FAILURE(cycle(a, b, out));
    const ProcessCounts after = process_counts();

    // One lost pair per cycle alone would be 60 x 2 x 345,600 bytes, about
    // 41 MB; the allowance covers heap slack and thread start-up.
    constexpr size_t memory_allowance = 12u << 20;
    EXPECT_LT(after.committed_private, before.committed_private + memory_allowance)
        << "before " << before.committed_private << ", after " << after.committed_private;
    // Every close ends tweenmill's workers, so no cycle leaves a thread.
    EXPECT_EQ(after.threads, before.threads);
}

} // namespace
