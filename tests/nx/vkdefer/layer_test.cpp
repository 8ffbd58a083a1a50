// The process's ring with its real recorder thread, WaitOnAddress and all: a
// million records of random sizes, drained at random points, each run once
// and in order, on the recorder or on the draining thread.
#include "nx/vkdefer/layer.h"

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

using nx::vkdefer::DeferralRing;
using nx::vkdefer::RecordHeader;

// What the records saw. Only the executor that holds the ring touches it, and
// the drain hands it back to the producer, so plain fields do.
struct Tally {
    uint64_t next_seq = 0;
    uint64_t out_of_order = 0;
    uint64_t damaged = 0;
    uint64_t on_recorder = 0;
    uint64_t on_drainer = 0;
    uint64_t elsewhere = 0;
    DWORD drainer = 0;
};
Tally tally;

// The payload: the sequence number, then words that depend on it and their
// place, so that a record overwritten before it ran shows.
uint64_t word_for(uint64_t seq, uint32_t i) {
    return (seq * 0x9E3779B97F4A7C15ull) ^ (uint64_t{i} << 48) ^ i;
}

void checking_thunk(void* payload, uint32_t) {
    const auto* bytes = static_cast<const std::byte*>(payload);
    uint64_t seq;
    uint32_t words;
    std::memcpy(&seq, bytes, 8);
    std::memcpy(&words, bytes + 8, 4);
    if (seq != tally.next_seq) ++tally.out_of_order;
    tally.next_seq = seq + 1;
    for (uint32_t i = 0; i < words; ++i) {
        uint64_t w;
        std::memcpy(&w, bytes + 16 + 8 * i, 8);
        if (w != word_for(seq, i)) {
            ++tally.damaged;
            break;
        }
    }
    const DWORD self = GetCurrentThreadId();
    if (self == nx::vkdefer::recorder_thread_id())
        ++tally.on_recorder;
    else if (self == tally.drainer)
        ++tally.on_drainer;
    else
        ++tally.elsewhere;
}

void defer(DeferralRing& ring, uint32_t size, uint64_t seq) {
    const nx::vkdefer::Reservation r = ring.reserve(size);
    const RecordHeader header{checking_thunk, size, 0};
    std::memcpy(r.record, &header, sizeof header);
    const uint32_t words = (size - 32) / 8;
    std::memcpy(r.record + 16, &seq, 8);
    std::memcpy(r.record + 24, &words, 4);
    for (uint32_t i = 0; i < words; ++i) {
        const uint64_t w = word_for(seq, i);
        std::memcpy(r.record + 32 + 8 * i, &w, 8);
    }
    ring.commit(r.end);
}

std::wstring thread_description(DWORD id) {
    using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto get = reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (!get) return L"(no GetThreadDescription)";
    const HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (!thread) return L"(cannot open the thread)";
    PWSTR text = nullptr;
    std::wstring description = L"(no description)";
    if (SUCCEEDED(get(thread, &text)) && text) {
        description = text;
        LocalFree(text);
    }
    CloseHandle(thread);
    return description;
}

uint64_t expected_decimal(const wchar_t* name, uint64_t fallback) {
    const std::wstring v = nx::test::environment_variable(name);
    return v.empty() ? fallback : std::wcstoull(v.c_str(), nullptr, 10);
}

TEST(DeferralLayer, RecorderThreadRunsEveryRecordOnceInOrder) {
    ASSERT_TRUE(nx::vkdefer::make_ring());
    DeferralRing& ring = *nx::vkdefer::deferral_ring();
    EXPECT_TRUE(nx::vkdefer::make_ring()) << "a second call keeps the ring";
    EXPECT_EQ(nx::vkdefer::deferral_ring(), &ring);
    nx::vkdefer::start_recorder_thread();
    ASSERT_NE(nx::vkdefer::recorder_thread_id(), 0u);
    tally.drainer = GetCurrentThreadId();

    // Published without a drain: only the recorder runs these.
    uint64_t seq = 0;
    for (int i = 0; i < 32; ++i) defer(ring, 32, seq++);
    while (ring.pending()) Sleep(0);
    EXPECT_EQ(tally.on_recorder, 32u);
    EXPECT_EQ(thread_description(nx::vkdefer::recorder_thread_id()), L"vk record86");

    std::mt19937_64 random(20261219);
    std::uniform_int_distribution<uint32_t> size_units(2, 109); // 32 to 1,744 bytes
    std::uniform_int_distribution<uint32_t> run_length(1, 3000);
    std::uniform_int_distribution<int> pause_kind(0, 15);
    constexpr uint64_t kRecords = 1'000'000;
    uint64_t drains = 0;
    while (seq < kRecords) {
        const uint64_t run = std::min<uint64_t>(run_length(random), kRecords - seq);
        for (uint64_t i = 0; i < run; ++i) defer(ring, 16 * size_units(random), seq++);
        // Now and then the producer stops long enough for the recorder to
        // go to sleep, so that drains meet it asleep as well as busy.
        if (pause_kind(random) == 0) Sleep(3);
        nx::vkdefer::drain();
        ++drains;
        ASSERT_EQ(tally.next_seq, seq) << "a drain returned before its records ran";
        ASSERT_FALSE(ring.pending());
    }
    EXPECT_EQ(tally.next_seq, kRecords);
    EXPECT_EQ(tally.out_of_order, 0u);
    EXPECT_EQ(tally.damaged, 0u);
    EXPECT_EQ(tally.elsewhere, 0u);
    EXPECT_EQ(tally.on_recorder + tally.on_drainer, kRecords);
    EXPECT_EQ(ring.deferred_count.load(), kRecords);
    EXPECT_EQ(ring.drain_count.load(), drains);
    EXPECT_EQ(ring.read_pos.load(), ring.write_pos);
    EXPECT_GT(ring.write_pos, 20 * nx::vkdefer::kRingBytes) << "the ring went round many times";
    std::printf("%llu records: %llu on the recorder, %llu on the draining thread; %llu drains\n",
                static_cast<unsigned long long>(kRecords),
                static_cast<unsigned long long>(tally.on_recorder),
                static_cast<unsigned long long>(tally.on_drainer),
                static_cast<unsigned long long>(drains));

    // The layer's own answers follow the switches of this run.
    EXPECT_EQ(nx::vkdefer::wake_threshold_bytes(),
              expected_decimal(L"NX_TEST_EXPECT_WAKE_THRESHOLD", 16384));
    EXPECT_EQ(nx::vkdefer::recorder_spin_count(),
              static_cast<int32_t>(expected_decimal(L"NX_TEST_EXPECT_SPIN_COUNT", 256)));
    EXPECT_EQ(ring.wake_threshold_bytes(), nx::vkdefer::wake_threshold_bytes());
    EXPECT_EQ(ring.recorder_spin_count(), nx::vkdefer::recorder_spin_count());
    if (nx::test::environment_variable(L"NX_TEST_EXPECT_CALLER_EXECUTES") == L"0") {
        EXPECT_EQ(tally.on_drainer, 0u) << "drains only wait for the recorder";
    }
}

TEST(DeferralLayer, DISABLED_RecorderStartFailure) {
    nx::vkdefer::fail_recorder_start(ERROR_NOT_ENOUGH_MEMORY);
}

TEST(DeferralLayer, RecorderThatCannotStartEndsTheProcess) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    const nx::test::ChildResult r =
        nx::test::run_this_test(L"DeferralLayer.DISABLED_RecorderStartFailure", options);
    EXPECT_EQ(r.exit_code, 4u);
    EXPECT_NE(r.output.find("Vulkan call deferral: cannot start the recorder thread (error 8)\n"),
              std::string::npos)
        << r.output;
}

} // namespace
