#include "nx/pace/guarded_access.h"

#include "nx/core/boot.h"
#include "nx/core/host_thread_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <xmmintrin.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using nx::pace::guarded_guest_read;
using nx::pace::guarded_guest_read_any;
using nx::pace::guarded_guest_write;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

constexpr size_t kPage = 0x1000;

// Two pages: the first committed and filled, the second only reserved.
class PagePair {
public:
    PagePair() {
        base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE, PAGE_NOACCESS));
        VirtualAlloc(base_, kPage, MEM_COMMIT, PAGE_READWRITE);
        for (size_t i = 0; i < kPage; ++i) base_[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    ~PagePair() { VirtualFree(base_, 0, MEM_RELEASE); }
    uint8_t* first() const { return base_; }
    uint64_t at(size_t offset) const { return reinterpret_cast<uint64_t>(base_) + offset; }

private:
    uint8_t* base_;
};

bool guarded(const void* page) {
    MEMORY_BASIC_INFORMATION info{};
    return VirtualQuery(page, &info, sizeof info) == sizeof info && info.State == MEM_COMMIT &&
           (info.Protect & PAGE_GUARD) != 0;
}

// A read's two roads: a length known at the call is copied in place, any
// other by the general copy. Both must answer alike.
template <size_t N> bool read_in_place(uint64_t at, void* out) {
    return guarded_guest_read(at, out, N);
}
template <size_t N> bool read_general(uint64_t at, void* out) {
    return guarded_guest_read_any(at, out, N);
}

struct Road {
    const char* name;
    bool (*read)(uint64_t, void*);
};
template <size_t N> std::vector<Road> roads() {
    return {{"in place", read_in_place<N>}, {"general copy", read_general<N>}};
}

TEST(GuardedAccess, ArgumentsRefusedOrEmpty) {
    PagePair pages;
    uint8_t out[16];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_TRUE(guarded_guest_read(pages.at(0), out, 0));
    EXPECT_EQ(out[0], 0xEE) << "zero bytes touch nothing";
    EXPECT_TRUE(guarded_guest_write(pages.at(0), out, 0));

    struct Case {
        const char* what;
        uint64_t guest;
        void* host;
        size_t size;
    } const cases[] = {
        {"guest address 0", 0, out, 4},
        {"guest address 0, zero bytes", 0, out, 0},
        {"guest range wraps", ~uint64_t{0} - 2, out, 4},
        {"host range wraps", pages.at(0), reinterpret_cast<void*>(~uintptr_t{0} - 2), 4},
        {"null host pointer", pages.at(0), nullptr, 4},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(guarded_guest_read(c.guest, c.host, c.size)) << c.what;
        EXPECT_FALSE(guarded_guest_write(c.guest, c.host, c.size)) << c.what;
    }
    EXPECT_EQ(out[0], 0xEE);
}

TEST(GuardedAccess, ReadsCommittedBytesAndFailsIntoAnUnmappedPage) {
    PagePair pages;
    uint8_t out[16] = {};
    ASSERT_TRUE(guarded_guest_read(pages.at(kPage - 16), out, sizeof out));
    EXPECT_EQ(std::memcmp(out, pages.first() + kPage - 16, sizeof out), 0);
    // Crossing into the reserved page: false, and the process goes on.
    EXPECT_FALSE(guarded_guest_read(pages.at(kPage - 8), out, sizeof out));
    EXPECT_FALSE(guarded_guest_read(pages.at(kPage + 8), out, sizeof out));
    ASSERT_TRUE(guarded_guest_read(pages.at(100), out, 4));
    EXPECT_EQ(out[0], pages.first()[100]);
}

// Every way the copy moves bytes (eight at a time, the tail one at a time,
// and a long copy) fails at the page's end and copies exactly up to it.
TEST(GuardedAccess, EachCopyPathStopsAtTheUnmappedPage) {
    PagePair pages;
    struct Case {
        const char* what;
        size_t before_end; // bytes of the committed page the read starts within
        size_t size;
    };
    const Case cases[] = {
        {"sixteen-byte moves", 20, 40}, {"eight-byte moves", 5, 13},
        {"the tail's bytes", 1, 3},     {"a whole short read", 64, 64},
        {"a long copy", 100, 200},      {"a long copy to the end", 300, 300},
    };
    for (const Case& c : cases) {
        uint8_t out[512];
        const uint64_t at = pages.at(kPage - c.before_end);
        const bool inside = c.size <= c.before_end;
        EXPECT_EQ(guarded_guest_read(at, out, c.size), inside) << c.what;
        if (inside) {
            EXPECT_EQ(std::memcmp(out, pages.first() + kPage - c.before_end, c.size), 0) << c.what;
        }
    }
}

// Every length the in-place road takes, up to its largest, read from each
// start around the page's end: true with the bytes only when the whole range
// is committed, false otherwise (the fault of whichever load reaches the
// reserved page resumes at the read's failure exit).
template <size_t N> void expect_in_place_stops_at_the_page(const PagePair& pages) {
    for (size_t before_end = 0; before_end <= N + 1; ++before_end) {
        uint8_t out[N];
        std::memset(out, 0xEE, N);
        const uint64_t at = pages.at(kPage - before_end);
        const bool inside = N <= before_end;
        EXPECT_EQ(guarded_guest_read(at, out, N), inside) << N << " bytes, " << before_end;
        if (inside) {
            EXPECT_EQ(std::memcmp(out, pages.first() + kPage - before_end, N), 0) << N << " bytes";
        }
    }
}

TEST(GuardedAccess, InPlaceReadsStopAtTheUnmappedPage) {
    PagePair pages;
    expect_in_place_stops_at_the_page<1>(pages);
    expect_in_place_stops_at_the_page<2>(pages);
    expect_in_place_stops_at_the_page<3>(pages);
    expect_in_place_stops_at_the_page<4>(pages);
    expect_in_place_stops_at_the_page<8>(pages);
    expect_in_place_stops_at_the_page<12>(pages);
    expect_in_place_stops_at_the_page<15>(pages);
    expect_in_place_stops_at_the_page<16>(pages);
    expect_in_place_stops_at_the_page<40>(pages);
    expect_in_place_stops_at_the_page<63>(pages);
    expect_in_place_stops_at_the_page<64>(pages);
    uint64_t word = 0;
    EXPECT_FALSE(guarded_guest_read(0, word)) << "a null source";
    EXPECT_FALSE(guarded_guest_read(~uint64_t{0} - 3, word)) << "a wrapping range";
}

// A pass may load a word only to learn that its page is readable, and never
// look at the word.
TEST(GuardedAccess, ALoadWhoseWordIsUnusedStillFails) {
    PagePair pages;
    const nx::pace::GuardedLoads loads;
    uint64_t word;
    alignas(16) uint8_t block[16];
    EXPECT_TRUE(loads.load_8(pages.at(kPage - 8), &word));
    EXPECT_FALSE(loads.load_8(pages.at(kPage - 4), &word));
    EXPECT_FALSE(loads.load_8(pages.at(kPage), &word));
    EXPECT_FALSE(loads.load_16(pages.at(kPage - 8), block));
    EXPECT_TRUE(loads.load_16(pages.at(kPage - 16), block));
}

TEST(GuardedAccess, AGuardPageFailsAndStaysGuarded) {
    PagePair pages;
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(pages.first(), kPage, PAGE_READWRITE | PAGE_GUARD, &old));
    uint8_t out[8] = {};
    for (const Road& road : roads<sizeof out>()) {
        EXPECT_FALSE(road.read(pages.at(64), out)) << road.name;
        EXPECT_TRUE(guarded(pages.first())) << road.name << ": the read put the guard back";
        EXPECT_FALSE(road.read(pages.at(64), out)) << road.name << ": and it trips again";
        EXPECT_TRUE(guarded(pages.first())) << road.name;
    }
    EXPECT_FALSE(guarded_guest_write(pages.at(64), out, sizeof out));
    EXPECT_TRUE(guarded(pages.first())) << "a write re-arms it too";
    VirtualProtect(pages.first(), kPage, PAGE_READWRITE, &old);
}

TEST(GuardedAccess, WritesRefuseOverlapAndReadOnlyPages) {
    PagePair pages;
    uint8_t before[64];
    std::memcpy(before, pages.first(), sizeof before);
    // The source is the guest range itself, shifted by 8.
    EXPECT_FALSE(guarded_guest_write(pages.at(8), pages.first(), 32));
    EXPECT_FALSE(guarded_guest_write(pages.at(0), pages.first() + 31, 32));
    EXPECT_EQ(std::memcmp(before, pages.first(), sizeof before), 0) << "nothing written";
    // Adjacent ranges do not overlap.
    EXPECT_TRUE(guarded_guest_write(pages.at(32), pages.first(), 32));

    const uint8_t bytes[4] = {1, 2, 3, 4};
    ASSERT_TRUE(guarded_guest_write(pages.at(200), bytes, sizeof bytes));
    EXPECT_EQ(std::memcmp(pages.first() + 200, bytes, sizeof bytes), 0);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(pages.first(), kPage, PAGE_READONLY, &old));
    const uint8_t other[4] = {9, 9, 9, 9};
    EXPECT_FALSE(guarded_guest_write(pages.at(200), other, sizeof other));
    EXPECT_EQ(std::memcmp(pages.first() + 200, bytes, sizeof bytes), 0);
    VirtualProtect(pages.first(), kPage, PAGE_READWRITE, &old);
}

// The copy's filter takes only its own faults: a null read elsewhere still
// ends the way every crash does.
TEST(GuardedAccess, OtherFaultsReachTheBootFaultFilter) {
    EXPECT_EXIT(
        {
            SetUnhandledExceptionFilter(nx::guest_fault_filter);
            nx::host_thread_state().last_guest_function = 0x7000004321;
            uint8_t out[4];
            guarded_guest_read(0x10, out, sizeof out); // installs the filter
            volatile uintptr_t where = 0x20;
            std::fprintf(stderr, "%d\n", *reinterpret_cast<volatile int*>(where));
        },
        ExitedWithCode(static_cast<int>(0xC0000005)),
        HasSubstr("Fault 0xc0000005 at guest 0x7000004321, address 0x20 "));
}

TEST(GuardedAccess, ControlRegisterSurvivesAFault) {
    PagePair pages;
    // Flush to zero, denormals are zero, round toward zero.
    const unsigned modes = 0x1F80 | 0x8000 | 0x0040 | 0x6000;
    uint8_t out[16];
    for (const Road& road : roads<sizeof out>()) {
        const unsigned saved = _mm_getcsr();
        _mm_setcsr(modes);
        const bool read = road.read(pages.at(kPage - 8), out);
        const unsigned after = _mm_getcsr();
        _mm_setcsr(saved);
        EXPECT_FALSE(read) << road.name;
        EXPECT_EQ(after, modes) << road.name;
    }
}

// Readers race a page that another thread commits, fills and decommits: the
// copies fail or succeed, and a success carries only what the page held.
TEST(GuardedAccess, ReadersSurviveAPageComingAndGoing) {
    uint8_t* page = static_cast<uint8_t*>(VirtualAlloc(nullptr, kPage, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(page, nullptr);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> successes{0}, failures{0}, foreign{0};
    std::vector<std::thread> readers;
    // Half the readers on each road.
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&, road = roads<64>()[t % 2]] {
            uint8_t out[64];
            while (!done.load(std::memory_order_relaxed)) {
                if (!road.read(reinterpret_cast<uint64_t>(page) + 512, out)) {
                    failures.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                successes.fetch_add(1, std::memory_order_relaxed);
                for (uint8_t b : out)
                    if (b != 0 && b != 0xA5) foreign.fetch_add(1, std::memory_order_relaxed);
            }
        });
    for (int i = 0; i < 100000; ++i) {
        VirtualAlloc(page, kPage, MEM_COMMIT, PAGE_READWRITE);
        std::memset(page, 0xA5, kPage);
        // Now and then the page stays until a reader has copied it, so the
        // successes are certain, not a matter of timing.
        if (i % 10000 == 0)
            for (const uint64_t seen = successes.load(); successes.load() == seen;)
                std::this_thread::yield();
        VirtualFree(page, kPage, MEM_DECOMMIT);
    }
    // Decommitted now: the next reads fail for sure.
    for (const uint64_t seen = failures.load(); failures.load() == seen;) std::this_thread::yield();
    done = true;
    for (std::thread& t : readers) t.join();
    VirtualFree(page, 0, MEM_RELEASE);
    EXPECT_EQ(foreign.load(), 0u);
    EXPECT_GE(successes.load(), 10u);
    EXPECT_GT(failures.load(), 0u) << "the page was gone for some reads";
}

} // namespace
