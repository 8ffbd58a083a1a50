/*
 * Sends memory calls through call_svc with a register context built by hand and checks each
 * outcome on two sides: in the registers that come back, and in the page state and protection the
 * host itself reports. The heap supplies the source pages for most mappings, and the window at
 * kWindow takes them. Guest state is reached through guest_memory() and outlives a single test, so
 * each test has to leave the window and the alias region as it found them. Refused calls are
 * checked for side effects as well as for their result code.
 */
#include "svc_test_space.h"

#include "nx/core/guest_layout.h"
#include "nx/core/guest_memory.h"
#include "nx/core/svc.h"
#include "nx/core/svc_memory.h"
#include "nx/core/svc_numbers.h"
#include "nx/core/svc_result.h"
#include "nx/core/system_tick.h"

#include <gtest/gtest.h>

#include <cstring>

#include <windows.h>

namespace nx::test {
namespace {

constexpr uint64_t MiB = 0x100000;
constexpr uint64_t kHeap = layout::kHeapBase;

// The fixture itself resets only the heap size. Tests undo their own window and alias mappings,
// because kWindow is used again from test to test and must be free when the next one starts.
class SvcMemory : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_guest_space();
        set_heap(0);
    }
    void TearDown() override { set_heap(0); }

    // The size goes in X1, and on success X1 comes back as the heap base, for size zero too.
    // ASSERT needs a void function and returns only from this helper, so a test body that called
    // it goes on after a failure.
    static void set_heap(uint64_t size) {
        GuestContext out = call_svc(svc::kSetHeapSize, make_context(0, size));
        ASSERT_EQ(out.x[0], kResultSuccess) << std::hex << size;
        ASSERT_EQ(out.x[1], kHeap);
    }
    static uint8_t* heap() { return static_cast<uint8_t*>(at(kHeap)); }
};

TEST_F(SvcMemory, HeapSizeRejectsBadSizes) {
    // Sizes accepted in the other tests are multiples of 2 MiB, which 0x1000 and 3 MiB are not.
    // 0x100000000 + 2 MiB is such a multiple but lies above 4 GiB; cut to 32 bits it would pass
    // for a plain 2 MiB. ~0 would wrap to a small number if it were rounded up.
    const uint64_t bad[] = {0x1000, 3 * MiB, 0x100000000 + 2 * MiB, 0x100000001, ~0ULL};
    for (uint64_t size : bad) {
        GuestContext out = call_svc(svc::kSetHeapSize, make_context(0, size));
        EXPECT_EQ(out.x[0], kResultInvalidSize) << std::hex << size;
        EXPECT_EQ(out.x[1], size) << "X1 unchanged";
    }
    // SetUp left the heap at zero, so a refused size that still changed something would show here.
    EXPECT_EQ(guest_memory().heap_size.load(), 0u);
}

TEST_F(SvcMemory, HeapGrowthAndShrinkKeepDataBelowTheNewSize) {
    set_heap(4 * MiB);
    // Marks the first byte of each page with the low eight bits of its page number: offset 0x5000
    // gets 5, offset 0x101000 gets 1. The pattern repeats every 256 pages, that is every 1 MiB.
    for (uint64_t offset = 0; offset < 4 * MiB; offset += 0x1000)
        heap()[offset] = uint8_t(offset >> 12);
    // The last byte below the old size is no page start, so the pattern leaves it free for its own
    // mark. It shows whether the old last page is kept to its end.
    heap()[4 * MiB - 1] = 0x5A;

    // Growth has to happen in place: the base stays the same, the old 4 MiB keep their marks and
    // only the pages above them are new.
    set_heap(8 * MiB);
    EXPECT_EQ(host_state(kHeap + 8 * MiB - 1), MEM_COMMIT);
    EXPECT_EQ(heap()[8 * MiB - 1], 0) << "fresh heap pages are zero";
    for (uint64_t offset = 0; offset < 4 * MiB; offset += 0x1000)
        ASSERT_EQ(heap()[offset], uint8_t(offset >> 12)) << std::hex << offset;
    EXPECT_EQ(heap()[4 * MiB - 1], 0x5A);

    // The two host checks sit on either side of the new end: the byte at 2 MiB must be back to
    // reserved, the byte just below it still committed.
    set_heap(2 * MiB);
    EXPECT_EQ(guest_memory().heap_size.load(), 2 * MiB);
    EXPECT_EQ(host_state(kHeap + 2 * MiB), MEM_RESERVE);
    EXPECT_EQ(host_state(kHeap + 2 * MiB - 1), MEM_COMMIT);
    for (uint64_t offset = 0; offset < 2 * MiB; offset += 0x1000)
        ASSERT_EQ(heap()[offset], uint8_t(offset >> 12)) << std::hex << offset;

    set_heap(0);
    EXPECT_EQ(host_state(kHeap), MEM_RESERVE);
}

TEST_F(SvcMemory, HeapGenerationCountsOnlyChangesWhileWatched) {
    GuestMemoryState& memory = guest_memory();
    // SetUp left the heap at zero, so going to 2 MiB counts once, the repeated size not at all and
    // the return to zero once more, which gives before + 2. With the watch off, the last growth
    // must leave the counter there.
    memory.write_watch.store(true);
    const uint64_t before = memory.heap_generation.load();
    set_heap(2 * MiB);
    set_heap(2 * MiB); // same size: nothing changes
    EXPECT_EQ(memory.heap_generation.load(), before + 1);
    set_heap(0);
    EXPECT_EQ(memory.heap_generation.load(), before + 2);
    memory.write_watch.store(false);
    set_heap(2 * MiB);
    EXPECT_EQ(memory.heap_generation.load(), before + 2);
}

// Lies 1 MiB past the end of the main stack, which takes 0x3000000000 to 0x30000FFFFF, and inside
// the range that MapMemory accepts as a destination.
constexpr uint64_t kWindow = 0x3000200000;

TEST_F(SvcMemory, MapMemoryCopiesIntoTheWindowAndHidesTheSource) {
    set_heap(2 * MiB);
    const uint64_t source = kHeap + 0x10000;
    // Both pages are filled, then "second" with its terminating zero goes to the start of the
    // second page, so a copy that stopped after one page would be noticed.
    std::memset(at(source), 0xA5, 0x2000);
    std::memcpy(at(source + 0x1000), "second", 7);

    // The registers carry destination, source and size in that order. While the mapping lives, the
    // data can be reached only through the window, since the source pages allow no access at all.
    GuestContext out = call_svc(svc::kMapMemory, make_context(kWindow, source, 0x2000));
    ASSERT_EQ(out.x[0], kResultSuccess);
    EXPECT_EQ(host_protect(source), PAGE_NOACCESS);
    EXPECT_EQ(*static_cast<uint8_t*>(at(kWindow)), 0xA5);
    EXPECT_STREQ(static_cast<char*>(at(kWindow + 0x1000)), "second");

    // The window page is taken now.
    EXPECT_EQ(call_svc(svc::kMapMemory, make_context(kWindow, kHeap, 0x1000)).x[0],
              kResultInvalidMemory);

    // The guest works in the window; unmapping brings its writes home.
    std::memcpy(at(kWindow + 0x1000), "changed", 8);
    out = call_svc(svc::kUnmapMemory, make_context(kWindow, source, 0x2000));
    ASSERT_EQ(out.x[0], kResultSuccess);
    // Both sides must be back as they were before the mapping, or neither range could be used for
    // the next one. The 0xA5 byte shows that the page not written in the window came home intact
    // too.
    EXPECT_EQ(host_protect(source), PAGE_READWRITE);
    EXPECT_EQ(host_state(kWindow), MEM_RESERVE);
    EXPECT_STREQ(static_cast<char*>(at(source + 0x1000)), "changed");
    EXPECT_EQ(*static_cast<uint8_t*>(at(source)), 0xA5);
}

TEST_F(SvcMemory, AWindowRangeGivenBackIsOneFreeBlockAgain) {
    set_heap(2 * MiB);
    const uint64_t source = kHeap + 0x10000;
    ASSERT_EQ(call_svc(svc::kMapMemory, make_context(kWindow, source, 0x1000)).x[0],
              kResultSuccess);
    ASSERT_EQ(call_svc(svc::kUnmapMemory, make_context(kWindow, source, 0x1000)).x[0],
              kResultSuccess);
    // The host may now describe the given-back page apart from its neighbours.
    MemoryInfo info{};
    // X0 holds the host address that receives the answer and X2 the address asked about, here in
    // the middle of the page given back. The same context serves the later query with only X2
    // changed.
    GuestContext query = make_context(uint64_t(uintptr_t(&info)), 0, kWindow + 0x800);
    ASSERT_EQ(call_svc(svc::kQueryMemory, query).x[0], kResultSuccess);
    EXPECT_EQ(info.type, kMemoryTypeFree);
    // The answer has to span the whole window range from kStackAliasBegin to kStackAliasEnd. An
    // answer cut at the borders of the returned page would fail one of these two lines.
    EXPECT_EQ(info.base, layout::kStackAliasBegin);
    EXPECT_EQ(info.base + info.size, layout::kStackAliasEnd);
    // A larger mapping over the same place, and over the source's given-back
    // protection, works as the first did.
    ASSERT_EQ(call_svc(svc::kMapMemory, make_context(kWindow, source, 0x3000)).x[0],
              kResultSuccess);
    // 0x2800 lies in the third page, so an answer that starts at kWindow with size 0x3000 proves
    // the three pages are reported as one block.
    query.x[2] = kWindow + 0x2800;
    ASSERT_EQ(call_svc(svc::kQueryMemory, query).x[0], kResultSuccess);
    EXPECT_EQ(info.base, kWindow);
    EXPECT_EQ(info.size, 0x3000u);
    EXPECT_EQ(info.type, kMemoryTypeStack);
    EXPECT_EQ(call_svc(svc::kUnmapMemory, make_context(kWindow, source, 0x3000)).x[0],
              kResultSuccess);
}

// One set of arguments for a map or unmap call. The expected result is not part of it, because a
// whole table shares kResultInvalidMemory.
struct MapCase {
    const char* name;
    uint64_t destination;
    uint64_t source;
    uint64_t size;
};

TEST_F(SvcMemory, MapMemoryRefusesBadRanges) {
    set_heap(2 * MiB);
    // Each case breaks one rule and keeps the others. For example 0x303FFFF000 is a valid start,
    // but with 0x2000 bytes the range ends at 0x3040001000, one page beyond the window. The last
    // case starts on the last committed heap page and needs one more.
    const MapCase cases[] = {
        {"size zero", kWindow, kHeap, 0},
        {"destination misaligned", kWindow + 8, kHeap, 0x1000},
        {"source misaligned", kWindow, kHeap + 8, 0x1000},
        {"size misaligned", kWindow, kHeap, 0x1800},
        {"destination is the main stack", 0x3000000000, kHeap, 0x1000},
        {"destination past the window", 0x3040000000, kHeap, 0x1000},
        {"range runs out of the window", 0x303FFFF000, kHeap, 0x2000},
        {"source not committed", kWindow, kHeap + 2 * MiB, 0x1000},
        {"source shorter than size", kWindow, kHeap + 2 * MiB - 0x1000, 0x2000},
    };
    for (const MapCase& c : cases) {
        GuestContext out = call_svc(svc::kMapMemory, make_context(c.destination, c.source, c.size));
        EXPECT_EQ(out.x[0], kResultInvalidMemory) << c.name;
        // Checked after every case, so the name printed is that of the refused call that committed
        // the window or hid the source.
        EXPECT_EQ(host_state(kWindow), MEM_RESERVE) << c.name;
        EXPECT_EQ(host_protect(kHeap), PAGE_READWRITE) << c.name;
    }
}

TEST_F(SvcMemory, UnmapMemoryOfAnUnmappedRangeFailsWithoutTouchingMemory) {
    set_heap(2 * MiB);
    std::memcpy(at(kHeap), "keep", 5);
    // Only the first case is well formed; it is refused just because nothing is mapped there. The
    // others have a bad size, alignment or window range.
    const MapCase cases[] = {
        {"nothing mapped", kWindow, kHeap, 0x1000},
        {"size zero", kWindow, kHeap, 0},
        {"misaligned", kWindow, kHeap + 4, 0x1000},
        {"below the window", 0x3000000000, kHeap, 0x1000},
        {"past the window", 0x303FFFF000, kHeap, 0x2000},
    };
    for (const MapCase& c : cases) {
        GuestContext out =
            call_svc(svc::kUnmapMemory, make_context(c.destination, c.source, c.size));
        EXPECT_EQ(out.x[0], kResultInvalidMemory) << c.name;
    }
    // A live mapping unmapped against the wrong source is refused too, and
    // both sides stay as they were.
    ASSERT_EQ(call_svc(svc::kMapMemory, make_context(kWindow, kHeap + 0x4000, 0x1000)).x[0],
              kResultSuccess);
    EXPECT_EQ(call_svc(svc::kUnmapMemory, make_context(kWindow, kHeap, 0x1000)).x[0],
              kResultInvalidMemory);
    // Had the refused call copied the window page to the wrong source, "keep" would be gone. The
    // window must still be committed for the matching unmap to succeed.
    EXPECT_STREQ(static_cast<char*>(at(kHeap)), "keep");
    EXPECT_EQ(host_state(kWindow), MEM_COMMIT);
    EXPECT_EQ(call_svc(svc::kUnmapMemory, make_context(kWindow, kHeap + 0x4000, 0x1000)).x[0],
              kResultSuccess);
    EXPECT_EQ(call_svc(svc::kUnmapMemory, make_context(kWindow, kHeap + 0x4000, 0x1000)).x[0],
              kResultInvalidMemory)
        << "a second unmap";
}

TEST_F(SvcMemory, UnmapMemoryTakesBackOnlyWhatEachMappingHid) {
    set_heap(2 * MiB);
    const uint64_t first = kHeap + 0x10000;
    const uint64_t second = kHeap + 0x20000;
    const uint64_t other_window = kWindow + 0x10000;
    std::memcpy(at(first), "first", 6);
    std::memcpy(at(second), "second", 7);
    // Three pages go to one window and a single page to another, so the crossed cases below pair
    // ranges that are all live but do not belong together.
    ASSERT_EQ(call_svc(svc::kMapMemory, make_context(kWindow, first, 0x3000)).x[0], kResultSuccess);
    ASSERT_EQ(call_svc(svc::kMapMemory, make_context(other_window, second, 0x1000)).x[0],
              kResultSuccess);

    // Each window against the other's hidden source, or off by a page.
    const MapCase refused[] = {
        {"crossed", other_window, first, 0x1000},
        {"crossed back", kWindow, second, 0x1000},
        {"source off by a page", kWindow + 0x1000, first, 0x1000},
        {"longer than the mapping", kWindow, first, 0x4000},
    };
    // In the off-by-a-page case the window page kWindow + 0x1000 belongs to first + 0x1000, not to
    // first. The last case asks for four pages where only three were mapped. None of these may
    // take anything back, not even the part that would match.
    for (const MapCase& c : refused)
        EXPECT_EQ(call_svc(svc::kUnmapMemory, make_context(c.destination, c.source, c.size)).x[0],
                  kResultInvalidMemory)
            << c.name;
    EXPECT_EQ(host_protect(first), PAGE_NOACCESS);
    EXPECT_EQ(host_protect(second), PAGE_NOACCESS);

    // A page out of the middle, then the two ends one by one.
    std::memcpy(at(kWindow + 0x1000), "middle", 7);
    // The same offset on both sides names the middle page. What was one mapping of three pages is
    // left as two of one page each, at offsets 0 and 0x2000.
    ASSERT_EQ(
        call_svc(svc::kUnmapMemory, make_context(kWindow + 0x1000, first + 0x1000, 0x1000)).x[0],
        kResultSuccess);
    EXPECT_STREQ(static_cast<char*>(at(first + 0x1000)), "middle");
    EXPECT_EQ(host_protect(first), PAGE_NOACCESS) << "the ends stay mapped";
    EXPECT_EQ(host_state(kWindow + 0x2000), MEM_COMMIT);
    EXPECT_EQ(call_svc(svc::kUnmapMemory, make_context(kWindow, first, 0x3000)).x[0],
              kResultInvalidMemory)
        << "the whole range is no longer one mapping";
    EXPECT_EQ(
        call_svc(svc::kUnmapMemory, make_context(kWindow + 0x2000, first + 0x2000, 0x1000)).x[0],
        kResultSuccess);
    EXPECT_EQ(call_svc(svc::kUnmapMemory, make_context(kWindow, first, 0x1000)).x[0],
              kResultSuccess);
    EXPECT_STREQ(static_cast<char*>(at(first)), "first");
    // A window page mapped on again is hidden; it comes back only after the
    // later mapping is undone.
    const uint64_t third_window = kWindow + 0x20000;
    // Here a window page is itself the source, so the data moves from second to other_window to
    // third_window and has to come back in the opposite order.
    ASSERT_EQ(call_svc(svc::kMapMemory, make_context(third_window, other_window, 0x1000)).x[0],
              kResultSuccess);
    EXPECT_EQ(call_svc(svc::kUnmapMemory, make_context(other_window, second, 0x1000)).x[0],
              kResultInvalidMemory);
    EXPECT_EQ(call_svc(svc::kUnmapMemory, make_context(third_window, other_window, 0x1000)).x[0],
              kResultSuccess);
    EXPECT_EQ(call_svc(svc::kUnmapMemory, make_context(other_window, second, 0x1000)).x[0],
              kResultSuccess);
    EXPECT_STREQ(static_cast<char*>(at(second)), "second");
    // The three windows end up reserved and empty, which other tests that map at kWindow depend
    // on.
    EXPECT_EQ(host_state(third_window), MEM_RESERVE);
    EXPECT_EQ(host_state(kWindow), MEM_RESERVE);
    EXPECT_EQ(host_state(other_window), MEM_RESERVE);
}

TEST_F(SvcMemory, AliasRegionCommitsAndReleases) {
    // Read at run time, since the alias region can lie at any one of several candidate bases.
    const uint64_t alias = guest_memory().alias_base;
    const uint64_t end = alias + layout::kAliasSize;
    struct Case {
        const char* name;
        uint64_t address;
        uint64_t size;
        uint32_t result;
    };
    // A size of zero or a misaligned size gives kResultInvalidSize, but an aligned size larger
    // than the region counts as a range error and gives kResultInvalidAddress. Map and unmap must
    // agree on every row, so one table serves both.
    const Case cases[] = {
        {"size zero", alias, 0, kResultInvalidSize},
        {"size misaligned", alias, 0x800, kResultInvalidSize},
        {"address misaligned", alias + 0x10, 0x1000, kResultInvalidAddress},
        {"below the alias base", alias - 0x1000, 0x1000, kResultInvalidAddress},
        {"past the end", end - 0x1000, 0x2000, kResultInvalidAddress},
        {"larger than the region", alias, layout::kAliasSize + 0x1000, kResultInvalidAddress},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call_svc(svc::kMapPhysicalMemory, make_context(c.address, c.size)).x[0], c.result)
            << c.name;
        EXPECT_EQ(call_svc(svc::kUnmapPhysicalMemory, make_context(c.address, c.size)).x[0],
                  c.result)
            << c.name;
    }
    // The last three pages end exactly at the region's end, which must still be allowed. The write
    // to the last eight bytes would fault if the final page were not committed.
    const uint64_t last = end - 0x3000;
    ASSERT_EQ(call_svc(svc::kMapPhysicalMemory, make_context(last, 0x3000)).x[0], kResultSuccess);
    *static_cast<uint64_t*>(at(end - 8)) = 42;
    EXPECT_EQ(host_state(last), MEM_COMMIT);
    ASSERT_EQ(call_svc(svc::kUnmapPhysicalMemory, make_context(last, 0x3000)).x[0], kResultSuccess);
    EXPECT_EQ(host_state(last), MEM_RESERVE);
}

TEST(SvcTimePage, FillsTheFourBaseTimeSlots) {
    alignas(8) uint8_t page[0x1000];
    // Filled with a nonzero byte first, so that the zeros expected outside the four slots prove
    // the function clears the rest of the page.
    std::memset(page, 0xCC, sizeof page);
    // The tick count is 100 seconds and 5 ticks at 19.2 MHz. The odd ticks are dropped, so each
    // slot holds 1,700,000,000 - 100 = 1,699,999,900.
    fill_time_page(page, 1'700'000'000, 19'200'000ULL * 100 + 5);
    for (uint64_t offset = 0; offset < sizeof page; offset += 8) {
        uint64_t word;
        std::memcpy(&word, page + offset, 8);
        const bool slot = offset == 0x40 || offset == 0x60 || offset == 0x88 || offset == 0xA8;
        EXPECT_EQ(word, slot ? 1'699'999'900u : 0u) << std::hex << offset;
    }
}

// Computes the Unix second at which the system tick stood at zero. FILETIME counts 100 ns steps
// from 1601, so the distance to 1970 is taken off before dividing down to seconds. With a clock at
// 1,700,000,000 and 100 seconds of ticks the result is 1,699,999,900.
uint64_t expected_base_time() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    const uint64_t unix_now =
        (((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime) - 116444736000000000ULL) /
        10'000'000;
    return unix_now - read_system_tick() / kSystemTickFrequency;
}

TEST_F(SvcMemory, TimeSharedMemoryIsMappedReadOnlyAndQueriedWhereverItLies) {
    // Free pages away from every guest area: in the gap after the last image,
    // where a free answer must stop short of the page, and below the images.
    // The page mapped last is the one the guest sees from then on, and it must
    // not change the module-space answers other tests expect.
    const uint64_t pages[] = {0x7600003000, 0x6A00003000};
    for (uint64_t page : pages) {
        SCOPED_TRACE(::testing::Message() << "page " << std::hex << page);
        // The page must be free on the host, not merely reserved as the heap and window ranges
        // are, so it lies outside what the guest space holds.
        ASSERT_EQ(host_state(page), MEM_FREE);
        GuestContext out = call_svc(svc::kMapSharedMemory, make_context(300, page, 0x1000, 1));
        ASSERT_EQ(out.x[0], kResultSuccess);
        EXPECT_EQ(host_protect(page), PAGE_READONLY);
        uint64_t base_time = 0;
        std::memcpy(&base_time, at(page + 0x88), 8);
        const uint64_t expected = expected_base_time();
        // Clock and tick are read at slightly different moments and each is rounded down to
        // seconds, so the two results may differ a little. Adding 2 on either side avoids an
        // unsigned subtraction that could wrap.
        EXPECT_LE(base_time, expected + 2);
        EXPECT_GE(base_time + 2, expected);
        EXPECT_EQ(*static_cast<uint64_t*>(at(page)), 0u);

        GuestContext query = make_context(0, 0, page + 0x10);
        MemoryInfo info{};
        query.x[0] = uint64_t(uintptr_t(&info));
        ASSERT_EQ(call_svc(svc::kQueryMemory, query).x[0], kResultSuccess);
        EXPECT_EQ(info.base, page);
        EXPECT_EQ(info.size, 0x1000u);
        EXPECT_EQ(info.type, kMemoryTypeShared);
        EXPECT_EQ(info.permission, kPermissionRead);
        // The pages right before and after are asked for too. The free answer below must end
        // exactly at the page, and the one above must start right behind it.
        query.x[2] = page - 0x1000;
        ASSERT_EQ(call_svc(svc::kQueryMemory, query).x[0], kResultSuccess);
        EXPECT_EQ(info.type, kMemoryTypeFree);
        EXPECT_EQ(info.base + info.size, page);
        query.x[2] = page + 0x1000;
        ASSERT_EQ(call_svc(svc::kQueryMemory, query).x[0], kResultSuccess);
        EXPECT_EQ(info.type, kMemoryTypeFree);
        EXPECT_EQ(info.base, page + 0x1000);
    }
}

TEST_F(SvcMemory, TimeSharedMemoryIsNotMappedOverMemoryInUse) {
    set_heap(2 * MiB);
    std::memcpy(at(kHeap + 0x3000), "guest data", 11);
    // The target is a committed heap page, so the call has to refuse it before any time data is
    // written; the string and the page protection show that it did.
    GuestContext out =
        call_svc(svc::kMapSharedMemory, make_context(300, kHeap + 0x3000, 0x1000, 1));
    EXPECT_EQ(out.x[0], kResultInvalidMemory);
    EXPECT_EQ(out.x[1], kHeap + 0x3000) << "a failed call leaves X1 alone";
    EXPECT_STREQ(static_cast<char*>(at(kHeap + 0x3000)), "guest data");
    EXPECT_EQ(host_protect(kHeap + 0x3000), PAGE_READWRITE);
}

} // namespace
} // namespace nx::test
