/*
 * Checks that the fixed address ranges of the guest can be reserved, committed and written in a
 * real Windows process. The tests call the reserving functions, ask the system through
 * VirtualQuery what was set up, and touch memory at the edges. They share one address space, so
 * each hands its ranges back at its end; a range still held would make the next reservation at
 * that address fail.
 */
#include "nx/core/address_space.h"
#include "nx/core/guest_layout.h"
#include "nx/core/guest_memory.h"
#include "nx/core/quiet_read.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

namespace {

using namespace nx;

void* at(uint64_t address) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

// MEM_RELEASE requires a size of 0 and the base address of the original reservation, and it frees
// the whole reservation at once.
void release(uint64_t address) {
    VirtualFree(at(address), 0, MEM_RELEASE);
}

// RegionSize counts only the run of pages from this address that share one state, so a partly
// committed reservation shows up as several regions.
MEMORY_BASIC_INFORMATION query(uint64_t address) {
    MEMORY_BASIC_INFORMATION info{};
    VirtualQuery(at(address), &info, sizeof info);
    return info;
}

// Every fixed range the guest expects can be had in one process, at once.
TEST(GuestAddressSpace, EveryFixedRangeCanBeReserved) {
    unsigned long error = 0;
    ASSERT_TRUE(reserve_heap(false, &error)) << error;
    EXPECT_EQ(query(layout::kHeapBase).AllocationBase, at(layout::kHeapBase));
    EXPECT_EQ(query(layout::kHeapBase).RegionSize, layout::kHeapReserveSize);

    uint64_t alias = reserve_alias_region();
    ASSERT_EQ(alias, layout::kAliasCandidates[0]);
    EXPECT_EQ(query(alias).RegionSize, layout::kAliasSize);

    ASSERT_TRUE(reserve_stack_region());
    auto stack = query(layout::kStackRegionBase);
    EXPECT_EQ(stack.State, static_cast<DWORD>(MEM_COMMIT));
    EXPECT_EQ(stack.RegionSize, layout::kMainStackSize);
    // The address just above the main stack is reserved but not committed, yet it belongs to the
    // same allocation.
    auto above = query(layout::kMainStackTop);
    EXPECT_EQ(above.State, static_cast<DWORD>(MEM_RESERVE));
    EXPECT_EQ(above.AllocationBase, at(layout::kStackRegionBase));

    ASSERT_TRUE(commit_main_tls_page());
    auto* tls = static_cast<uint64_t*>(at(layout::kMainTlsPage));
    // Index 0x1F8 / 8 is 63, the last 8-byte slot below offset 0x200. It must hold the address of
    // that offset.
    EXPECT_EQ(tls[0x1F8 / 8], layout::kMainTlsPage + 0x200);
    for (unsigned i = 0; i < layout::kGuestThreadRecords; ++i) {
        ASSERT_TRUE(commit_thread_tls_page(i)) << i;
        EXPECT_EQ(*static_cast<uint64_t*>(at(layout::thread_tls_page(i) + 0x1F8)),
                  layout::thread_tls_page(i) + 0x200);
    }
    EXPECT_FALSE(commit_thread_tls_page(64));

    for (const auto& image : layout::kModuleImages) {
        ASSERT_TRUE(commit_guest_range(image.address, image.size)) << image.path;
        auto* bytes = static_cast<unsigned char*>(at(image.address));
        bytes[0] = 1;
        bytes[image.size - 1] = 2;
        unsigned char last = 0;
        EXPECT_TRUE(read_guest_quietly(image.address + image.size - 1, &last, 1));
        EXPECT_EQ(last, 2);
        EXPECT_FALSE(read_guest_quietly(image.address + image.size - 1, &last, 0x100002));
    }

    // Heap commits grow from the base.
    ASSERT_TRUE(commit_guest_range(layout::kHeapBase, layout::kHeapGranule));
    // Filling the granule would fault on a page left uncommitted.
    std::memset(at(layout::kHeapBase), 0x5A, layout::kHeapGranule);

    for (const auto& image : layout::kModuleImages) release(image.address);
    for (unsigned i = 0; i < layout::kGuestThreadRecords; ++i) release(layout::thread_tls_page(i));
    release(layout::kMainTlsPage);
    release(layout::kStackRegionBase);
    release(alias);
    release(layout::kHeapBase);
}

TEST(GuestAddressSpace, WriteWatchedHeapCanBeReserved) {
    unsigned long error = 0;
    ASSERT_TRUE(reserve_heap(true, &error)) << error;
    ASSERT_TRUE(commit_guest_range(layout::kHeapBase, layout::kHeapGranule));
    // Clears the record of earlier writes, so that the single write below is the only one
    // reported.
    ResetWriteWatch(at(layout::kHeapBase), layout::kHeapGranule);
    static_cast<unsigned char*>(at(layout::kHeapBase))[0x3000] = 7;
    void* pages[8];
    // Goes in as the capacity of the array and comes back as the number of written pages.
    ULONG_PTR count = 8;
    DWORD granularity = 0;
    ASSERT_EQ(
        GetWriteWatch(0, at(layout::kHeapBase), layout::kHeapGranule, pages, &count, &granularity),
        0u);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(pages[0], at(layout::kHeapBase + 0x3000));
    release(layout::kHeapBase);
}

TEST(GuestAddressSpace, AliasTakesTheFirstFreeCandidate) {
    // Occupying 64 KiB at the first candidate is enough to stop the full region from fitting
    // there.
    void* taken =
        VirtualAlloc(at(layout::kAliasCandidates[0]), 0x10000, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_EQ(taken, at(layout::kAliasCandidates[0]));
    uint64_t alias = reserve_alias_region();
    EXPECT_EQ(alias, layout::kAliasCandidates[1]);
    release(alias);
    release(layout::kAliasCandidates[0]);
}

} // namespace
