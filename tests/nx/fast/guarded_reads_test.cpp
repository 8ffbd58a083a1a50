/*
 * Checks that reads of guest memory answer false where the memory cannot be read, instead of
 * faulting. The verdict on working-set flags is tested first from hand-built words, then through
 * working_set_guest_read on real pages, where the status tells which road decided.
 * guarded_instance_read follows, with an environment variable choosing its road, and last both
 * kinds of read race a thread that releases the page. The tests commit a page, touch it and only
 * then protect it, because touching writes to the page and needs it writable.
 */
#include "nx/fast/guarded_reads.h"
#include "nx/pace/guarded_access.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <xmmintrin.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using nx::fast::guarded_instance_read;
using nx::fast::judge_working_set;
using nx::fast::working_set_guest_read;
using nx::fast::WorkingSetVerdict;

constexpr size_t kPage = 0x1000;

// Pages reserved together, each committed and protected as a test asks.
class Pages {
public:
    explicit Pages(size_t count) : count_(count) {
        base_ =
            static_cast<uint8_t*>(VirtualAlloc(nullptr, count * kPage, MEM_RESERVE, PAGE_NOACCESS));
    }
    ~Pages() { VirtualFree(base_, 0, MEM_RELEASE); }
    // Committing does not yet place the page in the working set; the first access does, and the
    // untouched-page cases rest on that.
    void commit(size_t page, DWORD protection = PAGE_READWRITE) {
        VirtualAlloc(base_ + page * kPage, kPage, MEM_COMMIT, protection);
    }
    // Byte i becomes i + 1 cut to eight bits: byte 0 holds 1, byte 8 holds 9, byte 255 holds 0.
    // The writes also make the page resident.
    void touch(size_t page) {
        for (size_t i = 0; i < kPage; ++i) base_[page * kPage + i] = static_cast<uint8_t>(i + 1);
    }
    void protect(size_t page, DWORD protection) {
        DWORD old = 0;
        ASSERT_TRUE(VirtualProtect(base_ + page * kPage, kPage, protection, &old));
    }
    DWORD protection(size_t page) const {
        MEMORY_BASIC_INFORMATION info{};
        VirtualQuery(base_ + page * kPage, &info, sizeof info);
        return info.Protect;
    }
    uint64_t at(size_t offset) const { return reinterpret_cast<uint64_t>(base_) + offset; }
    size_t count() const { return count_; }

private:
    size_t count_;
    uint8_t* base_;
};

// The working-set flag words as the query reports them.
constexpr uint64_t resident(uint32_t protection) {
    // The value is widened before the shift, and the shift binds tighter than the or:
    // PAGE_READWRITE is 4, giving 1 | 0x40 = 0x41. Bit 0 is the valid flag and the protection
    // starts at bit 4.
    return 1 | uint64_t{protection} << 4;
}
constexpr uint64_t kBad = uint64_t{1} << 31;
constexpr uint64_t kNotResident = 0;

TEST(WorkingSetJudgement, DecidesFromTheAttributesAlone) {
    struct Case {
        const char* what;
        std::vector<uint64_t> pages;
        WorkingSetVerdict verdict;
    };
    // Across two pages the strongest answer wins: a refused page outweighs an undecided or
    // readable one, and an undecided page outweighs a readable one. PAGE_READONLY | PAGE_READWRITE
    // is 2 | 4 = 6, which is no single protection, so it goes to the walk.
    const Case cases[] = {
        {"resident read-write", {resident(PAGE_READWRITE)}, WorkingSetVerdict::copy},
        {"resident read-only", {resident(PAGE_READONLY)}, WorkingSetVerdict::copy},
        {"resident execute-read", {resident(PAGE_EXECUTE_READ)}, WorkingSetVerdict::copy},
        {"resident but bad", {resident(PAGE_READWRITE) | kBad}, WorkingSetVerdict::refuse},
        {"resident execute-only", {resident(PAGE_EXECUTE)}, WorkingSetVerdict::refuse},
        {"resident guarded", {resident(PAGE_READWRITE | PAGE_GUARD)}, WorkingSetVerdict::refuse},
        {"resident no access", {resident(PAGE_NOACCESS)}, WorkingSetVerdict::refuse},
        {"two protection bits",
         {resident(PAGE_READONLY | PAGE_READWRITE)},
         WorkingSetVerdict::walk},
        {"no protection bit", {resident(0)}, WorkingSetVerdict::walk},
        {"not resident", {kNotResident}, WorkingSetVerdict::walk},
        {"not resident and bad", {kBad}, WorkingSetVerdict::refuse},
        {"readable then undecided",
         {resident(PAGE_READWRITE), kNotResident},
         WorkingSetVerdict::walk},
        {"undecided then readable",
         {kNotResident, resident(PAGE_READWRITE)},
         WorkingSetVerdict::walk},
        {"both readable",
         {resident(PAGE_READWRITE), resident(PAGE_READONLY)},
         WorkingSetVerdict::copy},
        {"readable then refused",
         {resident(PAGE_READWRITE), resident(PAGE_NOACCESS)},
         WorkingSetVerdict::refuse},
        {"refused then readable",
         {resident(PAGE_EXECUTE), resident(PAGE_READWRITE)},
         WorkingSetVerdict::refuse},
        {"undecided then refused", {kNotResident, kBad}, WorkingSetVerdict::refuse},
    };
    for (const Case& c : cases) EXPECT_EQ(judge_working_set(c.pages), c.verdict) << c.what;
}

TEST(WorkingSetRead, ArgumentsDecideBeforeAnyPage) {
    Pages pages(1);
    pages.commit(0);
    pages.touch(0);
    uint8_t out[8] = {};
    int32_t status = -1;
    EXPECT_TRUE(working_set_guest_read(pages.at(0), out, 0, &status));
    EXPECT_EQ(status, nx::fast::kRegionWalk);
    // Reset before the next call, so a status left from the last one cannot pass the check.
    status = -1;
    EXPECT_FALSE(working_set_guest_read(0, out, sizeof out, &status));
    EXPECT_EQ(status, nx::fast::kRefusedBeforeWalk);
    status = -1;
    // Eight bytes from UINT64_MAX - 3 wrap past zero and end at 4, so the range itself is refused.
    EXPECT_FALSE(working_set_guest_read(UINT64_MAX - 3, out, sizeof out, &status));
    EXPECT_EQ(status, nx::fast::kRefusedBeforeWalk);
    EXPECT_FALSE(guarded_instance_read(0, out, sizeof out));
    EXPECT_TRUE(guarded_instance_read(pages.at(0), out, 0));
}

// Real pages under each protection: which road decided, and what it answered.
TEST(WorkingSetRead, RealPagesTakeTheRoadTheirAttributesSay) {
    Pages pages(7);
    for (size_t p = 0; p < 6; ++p) pages.commit(p);
    for (size_t p : {0, 1, 3, 5}) pages.touch(p);
    pages.protect(5, PAGE_EXECUTE);
    // Pages 2 and 4 are committed and never touched (before a case reads
    // them); page 6 is only reserved.
    struct Case {
        const char* what;
        size_t offset, length;
        bool copied;
        int32_t status;
    };
    // Some offsets put a 16-byte read across a boundary: kPage - 8 covers 0xFF8 to 0x1007, half in
    // page 0 and half in page 1. Order matters: the case on page 2 stands before the three-page
    // case, which reads that page too and would otherwise touch it first.
    const Case cases[] = {
        {"touched page", 16, 64, true, nx::fast::kWorkingSetAllowed},
        {"two touched pages", kPage - 8, 16, true, nx::fast::kWorkingSetAllowed},
        {"committed untouched page", 2 * kPage + 16, 64, true, nx::fast::kRegionWalk},
        {"touched then untouched", 4 * kPage - 8, 16, true, nx::fast::kRegionWalk},
        {"three pages", 16, 2 * kPage + 16, true, nx::fast::kRegionWalk},
        {"touched execute-only", 5 * kPage, 64, false, nx::fast::kRefusedBeforeWalk},
        {"reserved page", 6 * kPage, 64, false, nx::fast::kRegionWalk},
        {"execute-only then reserved", 6 * kPage - 8, 16, false, nx::fast::kRefusedBeforeWalk},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.length, 0xEE);
        int32_t status = -1;
        EXPECT_EQ(working_set_guest_read(pages.at(c.offset), out.data(), c.length, &status),
                  c.copied)
            << c.what;
        EXPECT_EQ(status, c.status) << c.what;
        // The comparison reads the source directly, so it runs only for ranges expected to be
        // copied; on the reserved page it would fault itself.
        if (c.copied)
            EXPECT_EQ(std::memcmp(out.data(), reinterpret_cast<const void*>(pages.at(c.offset)),
                                  c.length),
                      0)
                << c.what;
        else
            EXPECT_EQ(out, std::vector<uint8_t>(c.length, 0xEE)) << c.what;
    }
}

// Pages nobody may read are refused whichever road decides (this platform
// reports them not resident, so the region walk does); the guard stays set,
// since no road touches the page.
TEST(WorkingSetRead, NoAccessAndGuardPagesAreRefused) {
    Pages pages(2);
    pages.commit(0);
    pages.commit(1);
    pages.touch(0);
    pages.touch(1);
    pages.protect(0, PAGE_NOACCESS);
    pages.protect(1, PAGE_READWRITE | PAGE_GUARD);
    for (size_t page : {0, 1}) {
        uint8_t out[32] = {};
        int32_t status = -1;
        EXPECT_FALSE(working_set_guest_read(pages.at(page * kPage), out, sizeof out, &status))
            << page;
        EXPECT_NE(status, nx::fast::kWorkingSetAllowed) << page;
    }
    // A guard is one-shot: the first access clears PAGE_GUARD, so finding it still set shows that
    // nothing touched the page.
    EXPECT_NE(pages.protection(1) & PAGE_GUARD, 0u);
}

bool guarded_road() {
    const char* v = std::getenv("VORELIN_ROOT9_GUARDED_READ");
    // An unset or empty variable, or one starting with another character, counts as on; "0" and
    // "01" both turn it off.
    return !(v && v[0] == '0');
}

// Whichever road the switch picks, a guard page answers false and is guarded
// again afterwards, a read running into a reserved page answers false, and
// the caller's rounding mode survives.
TEST(GuardedInstanceRead, RefusesFaultingRangesOnTheSwitchedRoad) {
    Pages pages(3);
    pages.commit(0);
    pages.commit(1);
    pages.touch(0);
    pages.touch(1);
    pages.protect(1, PAGE_READWRITE | PAGE_GUARD);
    const unsigned before = _mm_getcsr();
    // Bits 13 and 14 hold the rounding mode: clearing 0x6000 and setting 0x4000 turns a default
    // 0x1F80 into 0x5F80. The later comparison covers the whole register, so the sticky exception
    // flags must survive as well.
    _mm_setcsr((before & ~0x6000u) | 0x4000u); // round toward +infinity
    const unsigned asked = _mm_getcsr();
    uint8_t out[64] = {};
    // The first range starts in the guard page, the second has 16 readable bytes and then 48 in
    // the guard page, and the third starts in page 2, which is reserved but not committed.
    EXPECT_FALSE(guarded_instance_read(pages.at(kPage), out, sizeof out));
    EXPECT_FALSE(guarded_instance_read(pages.at(kPage - 16), out, sizeof out));
    EXPECT_FALSE(guarded_instance_read(pages.at(3 * kPage - 16), out, sizeof out));
    EXPECT_EQ(_mm_getcsr(), asked);
    // Reached even when a check above fails, since EXPECT does not leave the test, so the changed
    // mode does not leak into later tests.
    _mm_setcsr(before);
    EXPECT_NE(pages.protection(1) & PAGE_GUARD, 0u);
    EXPECT_TRUE(guarded_instance_read(pages.at(8), out, sizeof out));
    EXPECT_EQ(out[0], 9);
}

// Only the decide-first road refuses an execute-only page it sees resident;
// the guarded copy reads it, since the processor lets it.
TEST(GuardedInstanceRead, TheSwitchPicksTheRoad) {
    Pages pages(1);
    pages.commit(0);
    pages.touch(0);
    pages.protect(0, PAGE_EXECUTE);
    uint8_t out[16] = {};
    EXPECT_EQ(guarded_instance_read(pages.at(0), out, sizeof out), guarded_road());
    EXPECT_EQ(out[0], guarded_road() ? 1 : 0);
}

// Another thread decommits and recommits the page a reader keeps reading:
// between a road's decision and its copy the page may vanish, which must be
// a false answer, never the end of the process.
TEST(GuardedReads, APageReleasedUnderTheReaderNeverFaults) {
    Pages pages(1);
    pages.commit(0);
    pages.touch(0);
    for (bool decide_first : {true, false}) {
        std::atomic<bool> done{false};
        std::thread toggler([&] {
            while (!done.load(std::memory_order_relaxed)) {
                VirtualFree(reinterpret_cast<void*>(pages.at(0)), kPage, MEM_DECOMMIT);
                VirtualAlloc(reinterpret_cast<void*>(pages.at(0)), kPage, MEM_COMMIT,
                             PAGE_READWRITE);
                pages.touch(0);
            }
        });
        int copied = 0, refused = 0;
        for (int k = 0; k < 100000; ++k) {
            // The bytes are not compared: a recommitted page starts as zeros until touch has
            // filled it again, so their values depend on timing.
            uint8_t out[64];
            const bool ok = decide_first
                                ? working_set_guest_read(pages.at(128), out, sizeof out)
                                : nx::pace::guarded_guest_read(pages.at(128), out, sizeof out);
            ++(ok ? copied : refused);
        }
        // Set before the join, or the toggler would loop on and join would never return. A relaxed
        // load is enough there because the flag carries no other data.
        done = true;
        toggler.join();
        EXPECT_EQ(copied + refused, 100000) << decide_first;
    }
}

} // namespace
