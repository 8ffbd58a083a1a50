/*
 * Drives handle_svc with hand-built registers and checks which stage answers a kernel call, what
 * it leaves in X0 to X3, and what is printed when the process ends. Calls that return go through
 * call_svc, which works on a copy of the context. Calls that must end the process run inside
 * EXPECT_EXIT, where a child process repeats the test up to that statement and its exit code and
 * error output are compared. The fixture sets the stage hooks before a test body runs. The guest
 * space, handed-out handles and frame area are process-wide, so they carry over between tests run
 * in one process.
 */
#include "svc_test_space.h"

#include "nx/core/guest_layout.h"
#include "nx/core/guest_memory.h"
#include "nx/core/svc.h"
#include "nx/core/svc_info.h"
#include "nx/core/svc_memory.h"
#include "nx/core/svc_numbers.h"
#include "nx/core/svc_result.h"
#include "nx/hle/ipc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

namespace nx::test {
namespace {

using ::testing::ExitedWithCode;

// The router as the program wires it: with the services' stages.
class SvcRouter : public ::testing::Test {
protected:
    // The space is made on the first call only, but the hooks are set again for each test, so a
    // test that cleared them cannot change the outcome of the next one.
    void SetUp() override {
        ensure_guest_space();
        set_svc_stage_hooks(hle::svc_stages());
    }
};

TEST_F(SvcRouter, WithoutTheServicesTheirCallsAreUnhandled) {
    static const char port[12] = "sm:";
    // The hooks are global to the process; the last line of this test puts them back.
    set_svc_stage_hooks({});
    GuestContext ctx = make_context(0, uint64_t(uintptr_t(port)));
    // Address 0 prints as a bare 0, and the space after it keeps the text from matching an address
    // such as 0x7000001000.
    EXPECT_EXIT(handle_svc(&ctx, svc::kConnectToNamedPort, 0), ExitedWithCode(4),
                ::testing::HasSubstr("Unhandled SVC 0x1f at 0 "));
    // Handle 100 is one that ClearEvent accepts while the hooks are set (see the routing table
    // below), so only the removed stage can explain this exit.
    GuestContext event = make_context(100);
    EXPECT_EXIT(handle_svc(&event, svc::kClearEvent, 0), ExitedWithCode(4),
                ::testing::HasSubstr("Unhandled SVC 0x12 at 0 "));
    set_svc_stage_hooks(hle::svc_stages());
}

struct InfoCase {
    uint32_t type;
    uint64_t value;
};

TEST_F(SvcRouter, GetInfoAnswersEveryServedType) {
    // The alias region can land on one of several bases, so the expected answer for type 2 is read
    // at run time rather than written as a constant.
    const uint64_t alias = guest_memory().alias_base;
    // Type 11 is missing because its answer is random and has its own test; 9, 10, 19 and 20 are
    // missing because they are not served.
    const InfoCase cases[] = {
        {0, 7},
        {1, 0x0FFFFFFFF0000000},
        {2, alias},
        {3, 0x1000000000},
        {4, 0x1000000000},
        {5, 0x100000000},
        {6, 0x100000000},
        {7, 0x8000000},
        {8, 0},
        {12, 0x8000000},
        {13, 0x7FF8000000},
        {14, 0x3000000000},
        {15, 0x40000000},
        {16, 0x2000000},
        {17, 0},
        {18, guest_program_id()},
        {21, 0x100000000},
        {22, 0x8000000},
    };
    for (const InfoCase& c : cases) {
        // The handle and sub-type are not examined; the upper half of X1 is
        // not part of the type.
        GuestContext out = call_svc(
            svc::kGetInfo, make_context(0x55, 0xABCD00000000ULL | c.type, 0xFFFF8001, 0x1234));
        EXPECT_EQ(out.x[0], kResultSuccess) << "type " << c.type;
        EXPECT_EQ(out.x[1], c.value) << "type " << c.type;
        // X2 and X3 go in with recognisable values and must come back untouched: the call writes
        // its result to X0 and X1 only.
        EXPECT_EQ(out.x[2], 0xFFFF8001u) << "type " << c.type;
        EXPECT_EQ(out.x[3], 0x1234u) << "type " << c.type;
    }
}

TEST_F(SvcRouter, GetInfoRandomDiffersAndProgramIdIsStable) {
    uint64_t seen[4];
    for (uint64_t& value : seen) {
        GuestContext out = call_svc(svc::kGetInfo, make_context(0, 11));
        // Stops at the first failed call, since X1 would then hold the type number 11 and not a
        // random draw.
        ASSERT_EQ(out.x[0], kResultSuccess);
        value = out.x[1];
    }
    // Four equal 64-bit draws from a working generator do not happen.
    EXPECT_FALSE(seen[0] == seen[1] && seen[1] == seen[2] && seen[2] == seen[3]);
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_EQ(call_svc(svc::kGetInfo, make_context(0, 18)).x[1],
              call_svc(svc::kGetInfo, make_context(0, 18)).x[1]);
}

// Inherits the fixture, so the service stages are in place here too and an unhandled type is one
// that no stage answers.
class SvcUnservedInfo : public SvcRouter, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SvcUnservedInfo, EndsTheProcessWithTheUnhandledLine) {
    const uint32_t type = GetParam();
    char expected[160];
    // Builds the whole expected line, with X1 as the part that varies: type 9 gives x1=0x9 and
    // type 0x100 gives x1=0x100. The address 0x7000001000 is the one call_svc passes for its
    // calls.
    std::snprintf(expected, sizeof expected,
                  "Unhandled SVC 0x29 at 0x7000001000 x0=0x77 x1=%#x x2=0x3 x3=0x4\n", type);
    EXPECT_EXIT(call_svc(svc::kGetInfo, make_context(0x77, type, 3, 4)), ExitedWithCode(4),
                ::testing::HasSubstr(expected));
}

// The first five are gaps in the served table and the number just past its end. 0x100 would turn
// into the served type 0 if only the low byte were looked at.
INSTANTIATE_TEST_SUITE_P(Types, SvcUnservedInfo, ::testing::Values(9u, 10u, 19u, 20u, 23u, 0x100u));

TEST_F(SvcRouter, UnknownNumberEndsTheProcessWithItsRegisters) {
    // Four different values, so registers printed in the wrong order would fail the match.
    GuestContext ctx = make_context(0x11, 0x22, 0x33, 0x44);
    EXPECT_EXIT(handle_svc(&ctx, 0x02, 0x7000123450), ExitedWithCode(4),
                ::testing::HasSubstr(
                    "Unhandled SVC 0x2 at 0x7000123450 x0=0x11 x1=0x22 x2=0x33 x3=0x44\n"));
}

struct RouteCase {
    uint32_t number;
    GuestContext ctx;
    uint64_t x0;     // the result only the serving stage gives
    // Signed so that a negative value can mean "do not check X1"; an expected X1 with its top bit
    // set cannot be written here.
    int64_t x1 = -1; // X1 afterwards, when the call sets it
};

// Every call of the served table, on registers its stage answers without
// ending the process or blocking. Left out: ExitThread, Break (both end the
// process on the main thread), CreateThread and StartThread of a live thread
// (they start guest code), SendSyncRequest and MapSharedMemory (their own
// tests) and GetInfo (above).
TEST_F(SvcRouter, EveryServedCallReachesItsStage) {
    static MemoryInfo info;
    // Shared by several cases, which makes their order matter: ArbitrateLock with tag 1 takes the
    // free word, and the ArbitrateUnlock after it brings it back to 0.
    static uint32_t lock_word = 0;
    // Starts away from 0 so that the 0 checked at the end proves that SignalProcessWideKey wrote
    // it.
    static uint32_t key = 7;
    static uint32_t many_handles[65];
    static const char port[12] = "sm:";
    const uint64_t info_at = uint64_t(uintptr_t(&info));
    const uint64_t lock_at = uint64_t(uintptr_t(&lock_word));
    // Many cases are refused on purpose, because a specific error shows the stage was reached
    // without changing much state. Where success is 0, the input helps: GetCurrentProcessorNumber
    // gets 0x99 in X0, so a 0 afterwards must have been written. SetHeapSize expects its rejected
    // size 0x300000 still in X1.
    const RouteCase cases[] = {
        {svc::kSetHeapSize, make_context(0, 0x300000), kResultInvalidSize, 0x300000},
        {svc::kMapMemory, make_context(0x3000200000, 0x1000000000, 0), kResultInvalidMemory},
        {svc::kUnmapMemory, make_context(0x3000200000, 0x1000000000, 0), kResultInvalidMemory},
        {svc::kQueryMemory, make_context(info_at, 0, 0x10), kResultSuccess, 0},
        {svc::kQueryMemory, make_context(info_at, 0, 0x7000000010), kResultSuccess, 0},
        {svc::kStartThread, make_context(263), kResultInvalidHandle},
        {svc::kSleepThread, make_context(0), 0},
        {svc::kGetThreadPriority, make_context(0, 1), kResultSuccess},
        {svc::kGetThreadPriority, make_context(0, 263), kResultInvalidHandle},
        {svc::kSetThreadPriority, make_context(263, 44), kResultInvalidHandle},
        {svc::kGetThreadCoreMask, make_context(0, 0, 1), kResultSuccess},
        // Keeps the main thread's ideal core and mask as they are.
        {svc::kSetThreadCoreMask, make_context(1, 0xFFFFFFFE, 0), kResultSuccess},
        {svc::kGetCurrentProcessorNumber, make_context(0x99), 0},
        {svc::kClearEvent, make_context(100), kResultSuccess},
        {svc::kCreateTransferMemory, make_context(0, 0x1000000010, 0x1000), kResultInvalidSize},
        {svc::kCloseHandle, make_context(100), kResultSuccess},
        {svc::kCloseHandle, make_context(263), kResultInvalidHandle},
        {svc::kResetSignal, make_context(100), kResultSuccess},
        {svc::kWaitSynchronization, make_context(0, uint64_t(uintptr_t(many_handles)), 65),
         kResultTooManyHandles},
        {svc::kCancelSynchronization, make_context(263), kResultInvalidHandle},
        {svc::kArbitrateLock, make_context(1, lock_at, 1), kResultSuccess},
        {svc::kArbitrateUnlock, make_context(lock_at), kResultSuccess},
        {svc::kWaitProcessWideKeyAtomic, make_context(lock_at, 0, 201, 0), kResultInvalidHandle},
        {svc::kSignalProcessWideKey, make_context(uint64_t(uintptr_t(&key)), 1), kResultSuccess},
        {svc::kConnectToNamedPort, make_context(0, uint64_t(uintptr_t(port))), kResultSuccess, 2},
        {svc::kGetThreadId, make_context(0, 1), kResultSuccess, 1},
        {svc::kMapPhysicalMemory, make_context(0, 0), kResultInvalidSize},
        {svc::kUnmapPhysicalMemory, make_context(0, 0), kResultInvalidSize},
        {svc::kWaitForAddress, make_context(lock_at, 4), kResultInvalidCombination},
        {svc::kSignalToAddress, make_context(lock_at, 4), kResultInvalidCombination},
    };
    for (const RouteCase& c : cases) {
        // call_svc copies the registers, so the table stays as written; only memory the registers
        // point to and kernel state carry over to the next case.
        const GuestContext out = call_svc(c.number, c.ctx);
        EXPECT_EQ(out.x[0], c.x0) << "call " << std::hex << c.number;
        if (c.x1 >= 0) {
            EXPECT_EQ(out.x[1], uint64_t(c.x1)) << "call " << std::hex << c.number;
        }
    }
    EXPECT_EQ(lock_word, 0u) << "the lock was taken and given back";
    EXPECT_EQ(key, 0u) << "no waiters left on the key";
}

TEST_F(SvcRouter, MainThreadContextIsHandleOne) {
    // A zeroed context, with nothing set up by thread creation, must count as the main thread.
    EXPECT_EQ(current_thread_handle(make_context()), 1u);
}

// Frame records for Break live in guest memory inside the frame window.
constexpr uint64_t kFrameArea = 0x6800000000;

// The block is allocated on the first call and kept for the life of the process, so records
// written by one test are still there for the next. Returns null when the fixed address cannot be
// had, which callers must check.
uint64_t* frame_area() {
    static void* area =
        VirtualAlloc(at(kFrameArea), 0x10000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    return static_cast<uint64_t*>(area);
}

TEST_F(SvcRouter, BreakWalksFrameRecordsAndPrintsTheDetail) {
    uint64_t* words = frame_area();
    ASSERT_NE(words, nullptr);
    // Three records; the third links downwards, which ends the walk.
    words[0] = kFrameArea + 0x100; // frame 0 -> frame 1
    words[1] = 0x7000000aa0;
    words[0x100 / 8] = kFrameArea + 0x200;
    words[0x100 / 8 + 1] = 0x7000000bb0;
    // This link points below the record's own address 0x6800000200. Frame 2 is still printed,
    // since the link is only judged after it.
    words[0x200 / 8] = kFrameArea;
    words[0x200 / 8 + 1] = 0x7000000cc0;
    words[0x800 / 8] = 0xDEADBEEF;
    // X1 is the address of the detail word and X2 its size; with 4 bytes there, the printed value
    // is 0xdeadbeef.
    GuestContext ctx = make_context(0, kFrameArea + 0x800, 4);
    ctx.x[29] = kFrameArea;
    // Differs from the three return addresses in the records, which shows that lr on the detail
    // line comes from X30.
    ctx.x[30] = 0x7000000999;
    ctx.sp = 0x30000ff000;
    EXPECT_EXIT(handle_svc(&ctx, svc::kBreak, 0x7000004440), ExitedWithCode(4),
                ::testing::HasSubstr(
                    "frame 0 fp=0x6800000000 lr=0x7000000aa0\n"
                    "frame 1 fp=0x6800000100 lr=0x7000000bb0\n"
                    "frame 2 fp=0x6800000200 lr=0x7000000cc0\n"
                    "Break detail value=0xdeadbeef lr=0x7000000999 sp=0x30000ff000\n"
                    "Unhandled SVC 0x26 at 0x7000004440 x0=0 x1=0x6800000800 x2=0x4 x3=0\n"));
}

TEST_F(SvcRouter, BreakStopsAtSixteenFrames) {
    uint64_t* words = frame_area();
    ASSERT_NE(words, nullptr);
    for (int i = 0; i < 40; ++i) {
        // Each link goes 16 bytes up to the next of 40 valid records, so only the frame limit can
        // end the walk. The last one printed is frame 15, at offset 15 * 16 = 0xf0 with return
        // address 0x700000000f.
        words[i * 2] = kFrameArea + (i + 1) * 16;
        words[i * 2 + 1] = 0x7000000000 + i;
    }
    GuestContext ctx = make_context();
    ctx.x[29] = kFrameArea;
    EXPECT_EXIT(handle_svc(&ctx, svc::kBreak, 0), ExitedWithCode(4),
                ::testing::AllOf(::testing::HasSubstr("frame 15 fp=0x68000000f0 lr=0x700000000f\n"
                                                      "Break detail value=0 "),
                                 ::testing::Not(::testing::HasSubstr("frame 16"))));
}

struct BreakCase {
    const char* name;
    uint64_t fp;
    uint64_t x1;
    uint64_t x2;
};

TEST_F(SvcRouter, BreakWithoutFramesOrDetailStillPrintsTheDetailLine) {
    // Each case starts the walk at an address that must yield no frame at all, and gives a detail
    // that must read as 0. The first frame pointer lies just 16 bytes, one record, below
    // 0x1000000000.
    const BreakCase cases[] = {
        {"frame pointer below the window, no detail", 0x0FFFFFFFF0, 0, 8},
        {"frame pointer in module space, detail too short", 0x7000000000, kFrameArea, 3},
        {"unreadable frame and detail", 0x6900000000, 0x6900000000, 4},
    };
    for (const BreakCase& c : cases) {
        GuestContext ctx = make_context(0, c.x1, c.x2);
        ctx.x[29] = c.fp;
        // The detail line must appear even so; lr and sp are 0 because make_context clears the
        // registers it is not given.
        EXPECT_EXIT(handle_svc(&ctx, svc::kBreak, 0), ExitedWithCode(4),
                    ::testing::AllOf(::testing::HasSubstr("Break detail value=0 lr=0 sp=0\n"),
                                     ::testing::Not(::testing::HasSubstr("frame "))))
            << c.name;
    }
}

TEST_F(SvcRouter, TransferMemoryHandsOutThirtyTwoHandlesThenRunsOut) {
    // Misaligned requests fail without using up a handle.
    const GuestContext misaligned[] = {make_context(0, 0x1000000010, 0x1000),
                                       make_context(0, 0x1000000000, 0x10),
                                       make_context(0, 0xFFFFFFFFFFFFF000, 0x2000)};
    for (const GuestContext& ctx : misaligned)
        EXPECT_EQ(call_svc(svc::kCreateTransferMemory, ctx).x[0], kResultInvalidSize);

    for (uint32_t i = 0; i < 32; ++i) {
        GuestContext out =
            call_svc(svc::kCreateTransferMemory, make_context(0, 0x1000000000, 0x4000, 3));
        ASSERT_EQ(out.x[0], kResultSuccess) << i;
        // Handles count up from 400 to 431. Had the three refused requests used any, the first
        // would be 403; a successful call earlier in the process would shift the numbers as well.
        EXPECT_EQ(out.x[1], 400u + i);
    }
    // Repeated to show that running out is lasting and that a failed call does not free or advance
    // anything.
    for (int i = 0; i < 3; ++i) {
        GuestContext out =
            call_svc(svc::kCreateTransferMemory, make_context(0, 0x1000000000, 0x4000, 3));
        EXPECT_EQ(out.x[0], kResultOutOfResource);
        EXPECT_EQ(out.x[1], 0x1000000000u) << "a failed call leaves X1 alone";
    }
    // Checks both ends of the range, the first handle and the last.
    EXPECT_EQ(call_svc(svc::kCloseHandle, make_context(400)).x[0], kResultSuccess);
    EXPECT_EQ(call_svc(svc::kCloseHandle, make_context(431)).x[0], kResultSuccess);
    // Beyond the handed-out range CloseHandle is not a transfer-memory close.
    GuestContext beyond = make_context(432);
    EXPECT_EXIT(handle_svc(&beyond, svc::kCloseHandle, 0), ExitedWithCode(4),
                ::testing::HasSubstr("Unhandled SVC 0x16"));
}

TEST_F(SvcRouter, SharedMemoryOtherThanTheTimePageIsNotServedHere) {
    struct Case {
        const char* name;
        GuestContext ctx;
    };
    // The cases after the first two each change one thing from handle 300, a page-aligned address,
    // size 0x1000 and permission 1, so each condition is shown to matter by itself.
    const Case cases[] = {
        // The input shared memory has no server yet.
        {"the input shared memory", make_context(301, 0x6A00010000, 0x1000, 1)},
        {"another handle", make_context(302, 0x6A00010000, 0x1000, 1)},
        {"a larger size", make_context(300, 0x6A00010000, 0x2000, 1)},
        {"write permission", make_context(300, 0x6A00010000, 0x1000, 3)},
        {"a misaligned address", make_context(300, 0x6A00010010, 0x1000, 1)},
    };
    for (const Case& c : cases) {
        GuestContext ctx = c.ctx;
        EXPECT_EXIT(handle_svc(&ctx, svc::kMapSharedMemory, 0), ExitedWithCode(4),
                    ::testing::HasSubstr("Unhandled SVC 0x13 at 0 "))
            << c.name;
    }
}

} // namespace
} // namespace nx::test
