/*
 * Checks what the memory query reports for an address: base, size, type and permission of the
 * block that holds it. Tables cover areas whose place is known, and a walk from answer to answer
 * covers the space below the modules under each candidate alias base. Heap, window, alias and TLS
 * pages are set up first and queried afterwards, so the answers have to follow the current
 * commits. The alias base lives in shared guest state, which is why the fixture saves and restores
 * it.
 */
#include "svc_test_space.h"

#include "nx/core/address_space.h"
#include "nx/core/guest_layout.h"
#include "nx/core/guest_memory.h"
#include "nx/core/svc.h"
#include "nx/core/svc_memory.h"
#include "nx/core/svc_numbers.h"
#include "nx/core/svc_result.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <windows.h>

namespace nx::test {
namespace {

constexpr uint64_t MiB = 0x100000;
constexpr uint64_t kHeap = layout::kHeapBase;

// An address to ask about and the full answer expected. The tables write type and permission as
// plain numbers, so a changed constant would fail here instead of changing the expectation with
// it.
struct QueryCase {
    uint64_t address;
    uint64_t base;
    uint64_t size;
    uint32_t type;
    uint32_t permission;
};

class SvcQuery : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_guest_space();
        ASSERT_EQ(call_svc(svc::kSetHeapSize, make_context(0, 0)).x[0], kResultSuccess);
        original_alias_ = guest_memory().alias_base;
    }
    // Runs even when a fatal assertion ends a test in the middle of the candidate loop, so the
    // switched alias base does not leak into the next test.
    void TearDown() override {
        guest_memory().alias_base = original_alias_;
        call_svc(svc::kSetHeapSize, make_context(0, 0));
    }

    static MemoryInfo query(uint64_t address) {
        MemoryInfo info{};
        // Filled with 0xEE so that a field the call does not write fails its check. The 0x77
        // passed in X1 does the same for the zero expected there.
        std::memset(&info, 0xEE, sizeof info);
        GuestContext out =
            call_svc(svc::kQueryMemory, make_context(uint64_t(uintptr_t(&info)), 0x77, address));
        EXPECT_EQ(out.x[0], kResultSuccess);
        EXPECT_EQ(out.x[1], 0u);
        EXPECT_EQ(info.attribute, 0u);
        EXPECT_EQ(info.ipc_refcount, 0u);
        EXPECT_EQ(info.device_refcount, 0u);
        EXPECT_EQ(info.padding, 0u);
        return info;
    }

    template <size_t N> static void expect_answers(const QueryCase (&cases)[N]) {
        for (const QueryCase& c : cases) {
            MemoryInfo info = query(c.address);
            EXPECT_EQ(info.base, c.base) << std::hex << c.address;
            EXPECT_EQ(info.size, c.size) << std::hex << c.address;
            EXPECT_EQ(info.type, c.type) << std::hex << c.address;
            EXPECT_EQ(info.permission, c.permission) << std::hex << c.address;
        }
    }

    uint64_t original_alias_ = 0;
};

TEST_F(SvcQuery, ModuleSpaceAnswersImagesAndFreeGaps) {
    // The rows ask at first bytes, last bytes and points inside. The first image ends at
    // 0x7000000000 + 0x3cce000 = 0x7003cce000, and the gap behind it runs to the next image at
    // 0x7003e00000. The block from 0x8000000000 reaches the top of the 64-bit space, so its base
    // plus size wraps to zero.
    const QueryCase cases[] = {
        {0x7000000000, 0x7000000000, 0x3cce000, 4, 3},
        {0x7003ccdfff, 0x7000000000, 0x3cce000, 4, 3},
        {0x7003cce000, 0x7003cce000, 0x7003e00000 - 0x7003cce000, 0, 0},
        {0x7003e00000, 0x7003e00000, 0x944000, 4, 3},
        {0x7004750000, 0x7004744000, 0x7004800000 - 0x7004744000, 0, 0},
        {0x7004800000, 0x7004800000, 0x715000, 4, 3},
        {0x7004f15000, 0x7004f15000, 0x7005000000 - 0x7004f15000, 0, 0},
        {0x7005cfafff, 0x7005000000, 0xcfb000, 4, 3},
        {0x7200000000, 0x7005cfb000, 0x8000000000 - 0x7005cfb000, 0, 0},
        {0x8000000000, 0x8000000000, 0xFFFFFF8000000000, 0x10, 0},
        {~0ULL, 0x8000000000, 0xFFFFFF8000000000, 0x10, 0},
        {0, 0, 0x8000000, 0, 0},
        {0x7FFFFFF, 0, 0x8000000, 0, 0},
    };
    expect_answers(cases);
}

TEST_F(SvcQuery, StackHeapAndAliasFollowTheirCommits) {
    const uint64_t alias = guest_memory().alias_base;
    ASSERT_EQ(call_svc(svc::kSetHeapSize, make_context(0, 4 * MiB)).x[0], kResultSuccess);
    // Committing at an offset of 0x10000 leaves a free piece at the start of the alias region,
    // which the table asks for as well.
    ASSERT_EQ(call_svc(svc::kMapPhysicalMemory, make_context(alias + 0x10000, 0x4000)).x[0],
              kResultSuccess);
    ASSERT_EQ(call_svc(svc::kMapMemory, make_context(0x3000400000, kHeap, 0x2000)).x[0],
              kResultSuccess);

    // Free answers must stop at the next commit: from the stack's end at 0x3000100000 there are
    // 0x300000 bytes up to the window mapping at 0x3000400000.
    const QueryCase cases[] = {
        {0x3000000000, 0x3000000000, MiB, 0xB, 3},
        {0x30000fffff, 0x3000000000, MiB, 0xB, 3},
        {0x3000400000, 0x3000400000, 0x2000, 0xB, 3},
        {0x3000100000, 0x3000100000, 0x300000, 0, 0},
        // The first two heap pages are the mapping's hidden source.
        {kHeap + 0x123456, kHeap + 0x2000, 4 * MiB - 0x2000, 5, 3},
        {alias + 0x11000, alias + 0x10000, 0x4000, 5, 3},
        {alias, alias, 0x10000, 0, 0},
        {0x3100000000, 0x3100000000, 0x1000, 0xC, 3},
    };
    expect_answers(cases);
    // The hidden source of a live mapping is still heap, but not accessible.
    MemoryInfo hidden = query(kHeap + 0x1000);
    // The heap is therefore reported as two blocks of the same type: 0x2000 bytes without
    // permission, then the rest readable and writable.
    EXPECT_EQ(hidden.base, kHeap);
    EXPECT_EQ(hidden.size, 0x2000u);
    EXPECT_EQ(hidden.type, 5u);
    EXPECT_EQ(hidden.permission, 0u);

    // Undone here because TearDown puts back only the alias base and the heap size.
    ASSERT_EQ(call_svc(svc::kUnmapMemory, make_context(0x3000400000, kHeap, 0x2000)).x[0],
              kResultSuccess);
    ASSERT_EQ(call_svc(svc::kUnmapPhysicalMemory, make_context(alias + 0x10000, 0x4000)).x[0],
              kResultSuccess);
}

// Committed areas a free answer must never reach into.
struct InUse {
    // The range is half open: end is the first address past the area.
    uint64_t begin;
    uint64_t end;
};

// Walks the guest address space below the modules answer by answer: every
// answer holds the address it was asked for, answers tile the space without
// gaps or overlaps, and no free answer covers memory in use.
void walk_and_check(const std::vector<InUse>& in_use) {
    uint64_t address = layout::kNeverMappedEnd;
    int answers = 0;
    // Each answer must reach past the address asked for, so the walk moves forward every time. The
    // limit ends a walk through very many tiny answers, and the check after the loop then fails.
    while (address < 0x7000000000 && answers < 10000) {
        MemoryInfo info{};
        ASSERT_TRUE(query_guest_memory(address, info));
        ASSERT_LE(info.base, address) << std::hex << address;
        ASSERT_GT(info.base + info.size, address) << std::hex << address;
        ASSERT_EQ(info.base, address) << "answers must tile: " << std::hex << address;
        if (info.type == kMemoryTypeFree) {
            // Two half-open ranges overlap when each begins before the other ends. A free block
            // that ends at 0x3000000000, where the stack begins, only touches it and passes.
            for (const InUse& area : in_use)
                ASSERT_FALSE(info.base < area.end && area.begin < info.base + info.size)
                    << std::hex << "free [" << info.base << ", " << info.base + info.size
                    << ") overlaps [" << area.begin << ", " << area.end << ")";
        }
        address = info.base + info.size;
        ++answers;
    }
    // Exact equality also catches a last answer that runs on into the module space.
    EXPECT_EQ(address, 0x7000000000u);
}

TEST_F(SvcQuery, AnswersAreTruthfulWhicheverAliasBaseWasTaken) {
    ASSERT_EQ(call_svc(svc::kSetHeapSize, make_context(0, 6 * MiB)).x[0], kResultSuccess);
    // Two guest threads' TLS pages besides the main one.
    ASSERT_TRUE(commit_thread_tls_page(0));
    ASSERT_TRUE(commit_thread_tls_page(63));
    std::vector<InUse> in_use = {
        {kHeap, kHeap + 6 * MiB},
        {0x3000000000, 0x3000100000},
        {0x3100000000, 0x3100001000},
        {layout::thread_tls_page(0), layout::thread_tls_page(0) + 0x1000},
        {layout::thread_tls_page(63), layout::thread_tls_page(63) + 0x1000},
    };
    for (uint64_t base : layout::kAliasCandidates) {
        SCOPED_TRACE(::testing::Message() << "alias base " << std::hex << base);
        // The candidate range is reserved on the host before the base is switched to it, and the
        // list of areas in use holds for every candidate.
        ASSERT_TRUE(reserve_alias_candidate(base));
        guest_memory().alias_base = base;
        walk_and_check(in_use);

        // Spot checks where a fixed answer would have gone wrong.
        MemoryInfo tls = query(layout::thread_tls_page(63) + 0x800);
        EXPECT_EQ(tls.base, layout::thread_tls_page(63));
        EXPECT_EQ(tls.size, 0x1000u);
        EXPECT_EQ(tls.type, kMemoryTypeThreadLocal);
        EXPECT_EQ(tls.permission, kPermissionReadWrite);
        // Page 1 was not committed, so the free block around it has to stretch from the end of
        // page 0 to the start of page 63.
        MemoryInfo between = query(layout::thread_tls_page(1));
        EXPECT_EQ(between.type, kMemoryTypeFree);
        EXPECT_EQ(between.base, layout::thread_tls_page(0) + 0x1000);
        EXPECT_EQ(between.base + between.size, layout::thread_tls_page(63));
        // This is the first address past the window, and the free block from there must stop at
        // the main TLS page at 0x3100000000.
        MemoryInfo past_stack = query(0x3040000000);
        EXPECT_EQ(past_stack.base, 0x3040000000u);
        EXPECT_EQ(past_stack.base + past_stack.size, 0x3100000000u);
    }
    // The fixture does not handle TLS pages, so they are given back here; decommitting keeps their
    // addresses reserved.
    VirtualFree(at(layout::thread_tls_page(0)), 0x1000, MEM_DECOMMIT);
    VirtualFree(at(layout::thread_tls_page(63)), 0x1000, MEM_DECOMMIT);
}

TEST_F(SvcQuery, FreeSpaceBetweenHeapAndAliasUsesBothBounds) {
    const uint64_t alias = guest_memory().alias_base;
    ASSERT_EQ(call_svc(svc::kSetHeapSize, make_context(0, 2 * MiB)).x[0], kResultSuccess);
    MemoryInfo info = query(kHeap + 2 * MiB);
    EXPECT_EQ(info.type, kMemoryTypeFree);
    EXPECT_EQ(info.base, kHeap + 2 * MiB);
    // The alias region may lie below or above the stack, so the free block ends at whichever of
    // the two comes first.
    EXPECT_EQ(info.base + info.size, alias < 0x3000000000 ? alias : 0x3000000000);
    // With no heap, the space below the heap base runs up to the alias or the stack.
    ASSERT_EQ(call_svc(svc::kSetHeapSize, make_context(0, 0)).x[0], kResultSuccess);
    // 0x8000000 is where the fixed block at the bottom of the address space ends, so the answer
    // has to start exactly there.
    info = query(0x8000000);
    EXPECT_EQ(info.base, 0x8000000u);
    EXPECT_EQ(info.base + info.size, alias < 0x3000000000 ? alias : 0x3000000000);
}

} // namespace
} // namespace nx::test
