// The kernel-call router hands the IPC calls to this stage.
#include "ipc_test_messages.h"

#include "nx/core/svc.h"
#include "nx/core/svc_numbers.h"
#include "nx/hle/ipc.h"

#include <gtest/gtest.h>

#include <cstring>

#include <windows.h>

namespace nx::hle::test {
namespace {

// Takes one session through its whole life by register calls alone: connect to a port, request on
// the returned handle, close, and clear an event. Each call needs the one before, since the
// request goes to handle 2 from x1 and the close to handle 15 from the reply.
TEST(IpcRouter, KernelCallsReachTheIpcStage) {
    set_svc_stage_hooks(svc_stages());
    reset_ipc_state_for_testing();
    alignas(16) static unsigned char tls[0x1000];
    char port[16] = "sm:";
    GuestContext ctx{};
    // The request and its reply share this memory: the message is copied to the start of the block
    // and the answer is read back from the same bytes.
    ctx.tpidrro_el0 = reinterpret_cast<uint64_t>(tls);
    ctx.x[1] = reinterpret_cast<uint64_t>(port);
    handle_svc(&ctx, svc::kConnectToNamedPort, 0x7000000100);
    ASSERT_EQ(ctx.x[0], 0u);
    ASSERT_EQ(ctx.x[1], 2u);

    const MessageWords request = Request::cmif(1).u64(name_arg("set")).words();
    std::memcpy(tls, request.data(), kMessageBytes);
    ctx.x[0] = 2;
    handle_svc(&ctx, svc::kSendSyncRequest, 0x7000000104);
    EXPECT_EQ(ctx.x[0], 0u);
    MessageWords reply;
    std::memcpy(reply.data(), tls, kMessageBytes);
    EXPECT_EQ(reply, expected_words({{1, 0x80000009}, {2, 0x20}, {3, 15}, {4, kCmifOutputMagic}}));

    ctx.x[0] = 15;
    handle_svc(&ctx, svc::kCloseHandle, 0x7000000108);
    EXPECT_EQ(ctx.x[0], 0u);
    ctx.x[0] = 100;
    handle_svc(&ctx, svc::kClearEvent, 0x700000010C);
    EXPECT_EQ(ctx.x[0], 0u);
    // The kClearEvent call above reset event 100, so it is set again before the test ends.
    SetEvent(ipc_host_event(100));
}

} // namespace
} // namespace nx::hle::test

namespace nx::hle::test {
namespace {

// Polls a single handle: x1 points at the handle list, x2 is its length and x3 a zero timeout. The
// result is 0 when signalled and 0xEA01 when not.
uint64_t wait_one(uint32_t handle) {
    static uint32_t handles[1];
    handles[0] = handle;
    GuestContext ctx{};
    ctx.x[1] = reinterpret_cast<uint64_t>(handles);
    ctx.x[2] = 1;
    ctx.x[3] = 0;
    handle_svc(&ctx, svc::kWaitSynchronization, 0x7000000200);
    return ctx.x[0];
}

TEST(IpcRouter, GuestWaitsConsumeTheAutoResetRequestEvent) {
    reset_ipc_state_for_testing();
    // Creation has to come first, because it resets both events; command 3 on the request then
    // sets them.
    ASSERT_EQ(send(36, Request::cmif(4)).outcome.kind, IpcOutcome::Replied);
    ASSERT_EQ(send(37, Request::cmif(3)).outcome.kind, IpcOutcome::Replied);
    EXPECT_EQ(wait_one(106), 0u);
    EXPECT_EQ(wait_one(106), 0xEA01u) << "the first wait took the signal";
    EXPECT_EQ(wait_one(107), 0u);
    EXPECT_EQ(wait_one(107), 0u) << "manual reset stays set";
}

} // namespace
} // namespace nx::hle::test
