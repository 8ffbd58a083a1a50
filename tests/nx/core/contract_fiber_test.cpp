// Guest fibers on Windows fibers: creation, switching there and back, a fiber
// function naming its successor, re-initialisation, and the fatal misuses.
#include "contract_guest_memory.h"

#include "guest/guest_functions.h"
#include "nx/core/dispatch.h"
#include "nx/core/guest_addresses.h"
#include "nx/core/host_fiber.h"
#include "nx/core/host_thread_state.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using nx::GuestContext;
using nx::test::GuestTlsPage;

constexpr uint64_t kYieldingFiber = 0x7000005000; // records, switches back, records, returns 0
constexpr uint64_t kChainingFiber = 0x7000005100; // returns the fiber in x0's argument
constexpr uint64_t kLastFiber = 0x7000005200;     // records and returns 0
constexpr uint64_t kSelfReinit = 0x7000005300;    // re-initialises its own fiber object
constexpr uint64_t kSdkFiberInit = nx::kGuestFiberInitializer;

// A guest fiber object with the fields the dispatcher reads.
struct alignas(16) GuestFiberObject {
    uint8_t bytes[128] = {};
    // Writes the fields at the offsets the dispatcher reads, instead of declaring them as members,
    // so the object follows the shared constants. The rest stays zero.
    GuestFiberObject(uint64_t entry, uint64_t argument, uint64_t stack_base, uint64_t stack_size) {
        nx::test::store<uint64_t>(address() + nx::kFiberEntryOffset, entry);
        nx::test::store<uint64_t>(address() + nx::kFiberArgumentOffset, argument);
        nx::test::store<uint64_t>(address() + nx::kFiberStackBaseOffset, stack_base);
        nx::test::store<uint64_t>(address() + nx::kFiberStackSizeOffset, stack_size);
    }
    uint64_t address() const { return reinterpret_cast<uint64_t>(bytes); }
};

// What a fiber function saw when it called note: its address, its first argument or later x0, its
// stack pointer and the fiber word in TLS.
struct Seen {
    uint64_t function;
    uint64_t x0;
    uint64_t sp;
    uint64_t current_fiber;
};
std::vector<Seen> seen;

// Goes through TLS to the thread-type area and reads the fiber word there. This checks the guest's
// view, apart from the host's own current_fiber pointer.
uint64_t current_fiber_word(const GuestContext* ctx) {
    const uint64_t area = nx::test::load<uint64_t>(ctx->tpidrro_el0 + nx::kTlsThreadTypePointer);
    return nx::test::load<uint64_t>(area + nx::kThreadTypeCurrentFiber);
}

void note(const GuestContext* ctx, uint64_t function) {
    seen.push_back({function, ctx->x[0], ctx->sp, current_fiber_word(ctx)});
}

// Goes through an ordinary guest call to the switch address, so the dispatcher handles it. A zero
// fiber means going back to the thread's own fiber.
void switch_to(GuestContext* ctx, uint64_t guest_fiber) {
    ctx->x[0] = guest_fiber;
    nx::fixture::call_indirect(ctx, nx::kGuestFiberSwitch, ctx->pc + 4);
}

// The first switch to this fiber stops inside switch_to after one note. The next one continues
// from there, makes the second note and returns 0, which names no successor.
void yielding_fiber(GuestContext* ctx) {
    note(ctx, kYieldingFiber);
    switch_to(ctx, 0);
    note(ctx, kYieldingFiber);
    ctx->x[0] = 0;
}
void chaining_fiber(GuestContext* ctx) {
    note(ctx, kChainingFiber);
    // x0 holds the argument: the fiber to run next.
}
void last_fiber(GuestContext* ctx) {
    note(ctx, kLastFiber);
    // The returned x0 names the next fiber, so it must be zero to end the chain here.
    ctx->x[0] = 0;
}
// Set by the death test before it switches, because the fiber function has no other way to name
// its own object.
uint64_t self_object = 0;
void self_reinit(GuestContext* ctx) {
    ctx->x[0] = self_object;
    nx::fixture::call_indirect(ctx, kSdkFiberInit, 0x7000005304);
}
// Not reset between tests, so a test compares it with the value it read beforehand.
uint32_t sdk_fiber_inits = 0;
void sdk_fiber_init(GuestContext*) {
    ++sdk_fiber_inits;
}

const nx::fixture::GuestFunctions functions{
    {kYieldingFiber, &yielding_fiber}, {kChainingFiber, &chaining_fiber}, {kLastFiber, &last_fiber},
    {kSelfReinit, &self_reinit},       {kSdkFiberInit, &sdk_fiber_init},
};

class Fibers : public testing::Test {
protected:
    // The fiber checks read the TLS page through tpidrro_el0, so it must be set before a switch.
    // pc gives switch_to the base for its return address.
    void SetUp() override {
        seen.clear();
        ctx.tpidrro_el0 = tls.address();
        ctx.tpidr_el0 = tls.address();
        ctx.pc = 0x7000000100;
    }

    std::string switch_capturing(uint64_t guest_fiber) {
        testing::internal::CaptureStdout();
        switch_to(&ctx, guest_fiber);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    GuestTlsPage tls;
    GuestContext ctx{};
};

// Uses the same format as the messages under test, so the expected text matches them digit for
// digit.
std::string hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
    return text;
}

TEST_F(Fibers, SwitchThereAndBackReusesTheRecord) {
    // The odd size tests the alignment: 0x3000200000 + 0x10008 = 0x3000210008, which rounds down
    // to 0x3000210000.
    GuestFiberObject fiber(kYieldingFiber, 0xa1, 0x3000200000, 0x10008);
    const std::string first = switch_capturing(fiber.address());
    EXPECT_EQ("Created host fiber guest=" + hex(fiber.address()) + " entry=0x7000005000 " +
                  "stack=0x3000210000 TLS=" + hex(tls.address()) + "\nEntering fiber " +
                  hex(fiber.address()) + "\n",
              first);
    // One note means that the fiber has stopped at its switch back and has not run on to its end.
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(0xa1u, seen[0].x0);
    EXPECT_EQ(0x3000210000u, seen[0].sp); // base + size, aligned down to 16
    EXPECT_EQ(fiber.address(), seen[0].current_fiber);
    EXPECT_EQ(0u, tls.current_fiber());
    EXPECT_EQ(nullptr, nx::host_thread_state().current_fiber);
    // The record stays listed while the fiber is suspended; the next switch needs it to resume
    // instead of starting over.
    ASSERT_NE(nullptr, nx::host_thread_state().fiber_list);
    EXPECT_EQ(fiber.address(), nx::host_thread_state().fiber_list->guest_fiber);

    // The second switch resumes the fiber after its own switch back.
    EXPECT_EQ("", switch_capturing(fiber.address()));
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(fiber.address(), seen[1].current_fiber);
    EXPECT_EQ(0u, tls.current_fiber());
    EXPECT_EQ(nullptr, nx::host_thread_state().current_fiber);
}

// The chaining fiber's argument is the address of the last one, which it returns in x0. Both have
// run by the time the switch returns to the thread.
TEST_F(Fibers, AFiberReturningAnotherSwitchesToItFirst) {
    GuestFiberObject last(kLastFiber, 0, 0x3000300000, 0x1000);
    GuestFiberObject chaining(kChainingFiber, last.address(), 0x3000400000, 0x1000);
    const std::string out = switch_capturing(chaining.address());
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(kChainingFiber, seen[0].function);
    EXPECT_EQ(chaining.address(), seen[0].current_fiber);
    EXPECT_EQ(kLastFiber, seen[1].function);
    EXPECT_EQ(last.address(), seen[1].current_fiber);
    const size_t entering_chaining = out.find("Entering fiber " + hex(chaining.address()) + "\n");
    const size_t created_last = out.find("Created host fiber guest=" + hex(last.address()) + " ");
    const size_t entering_last = out.find("Entering fiber " + hex(last.address()) + "\n");
    EXPECT_EQ(0u, out.find("Created host fiber guest=" + hex(chaining.address()) + " "));
    EXPECT_LT(entering_chaining, created_last);
    EXPECT_LT(created_last, entering_last);
    // A failed find gives npos, the largest value, which would satisfy the comparison above. That
    // is why this one needs a check of its own.
    EXPECT_NE(std::string::npos, entering_last);
    EXPECT_EQ(0u, tls.current_fiber());
    EXPECT_EQ(nullptr, nx::host_thread_state().current_fiber);
}

TEST_F(Fibers, ReinitialisingDropsTheRecordAndRunsTheGuestInitialiser) {
    GuestFiberObject fiber(kYieldingFiber, 1, 0x3000500000, 0x1000);
    // Leaves the fiber suspended halfway, so there is a live record for the initialiser to drop.
    EXPECT_NE("", switch_capturing(fiber.address()));
    const uint32_t inits = sdk_fiber_inits;
    GuestContext init{};
    init.pc = kSdkFiberInit;
    init.x[0] = fiber.address();
    nx::dispatch(&init);
    EXPECT_EQ(inits + 1, sdk_fiber_inits);
    for (auto* f = nx::host_thread_state().fiber_list; f; f = f->next)
        EXPECT_NE(fiber.address(), f->guest_fiber);
    // A fresh start: the record is made again and the function runs from its entry.
    seen.clear();
    EXPECT_NE(std::string::npos, switch_capturing(fiber.address()).find("Created host fiber"));
    // A single note with the argument in x0 again means a start from the entry point, not a
    // resumption after the old switch.
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(1u, seen[0].x0);
}

// Fiber records hang off the host thread state, so a fiber entered on the new thread must not show
// up in this thread's list. The join also makes it safe to read seen here.
TEST_F(Fibers, EachThreadKeepsItsOwnFibers) {
    GuestFiberObject fiber(kLastFiber, 0, 0x3000600000, 0x1000);
    std::thread([&] {
        GuestTlsPage thread_tls;
        GuestContext thread_ctx{};
        thread_ctx.tpidrro_el0 = thread_tls.address();
        testing::internal::CaptureStdout();
        switch_to(&thread_ctx, fiber.address());
        testing::internal::GetCapturedStdout();
        // The thread needs a fiber of its own to return to, and keeps it after the guest fiber has
        // finished.
        EXPECT_NE(nullptr, nx::host_thread_state().own_fiber);
        EXPECT_EQ(nullptr, nx::host_thread_state().current_fiber);
    }).join();
    ASSERT_EQ(1u, seen.size());
    for (auto* f = nx::host_thread_state().fiber_list; f; f = f->next)
        EXPECT_NE(fiber.address(), f->guest_fiber);
}

using FibersDeathTest = Fibers;

// Zero asks to leave the running fiber, but the thread has not entered one.
TEST_F(FibersDeathTest, ReturnWithoutCurrentFiberEndsWithStatus4) {
    EXPECT_EXIT(switch_to(&ctx, 0), testing::ExitedWithCode(4),
                "^Fiber return without current fiber\n$");
}

// The fiber calls the initialiser on its own object while running on that very record, so dropping
// it would pull away the stack in use.
TEST_F(FibersDeathTest, ReinitialisingTheRunningFiberEndsWithStatus4) {
    EXPECT_EXIT(
        {
            GuestFiberObject fiber(kSelfReinit, 0, 0x3000700000, 0x1000);
            self_object = fiber.address();
            switch_to(&ctx, fiber.address());
        },
        testing::ExitedWithCode(4), "Cannot reinitialize the running fiber\n$");
}

// The first switch lets the function run to its end. The second finds a fiber with nothing left to
// resume, which ends with status 3, unlike the status 4 of the two misuses above.
TEST_F(FibersDeathTest, ResumingAFinishedFiberEndsWithStatus3) {
    EXPECT_EXIT(
        {
            GuestFiberObject fiber(kLastFiber, 0, 0x3000800000, 0x1000);
            switch_to(&ctx, fiber.address());
            switch_to(&ctx, fiber.address());
        },
        testing::ExitedWithCode(3), "resumed after its function returned\n$");
}

} // namespace
