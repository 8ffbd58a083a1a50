// The command-buffer entries as the guest reaches them: a branch to the stub
// of each name, arguments in X0 upward, the result in X0.
#include "cmd_fixture.h"

#include "guest/guest_functions.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/resource_objects.h"

namespace nx::nvn {
namespace {

constexpr uint64_t kReturn = 0x7000030004;

// Returns X0 as it stands after the call. An entry without a result leaves its first argument
// there, which is why the setters below are expected to answer with the command buffer's own
// address.
uint64_t call(const char* name, uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0) {
    GuestContext ctx{};
    ctx.x[0] = x0;
    ctx.x[1] = x1;
    ctx.x[2] = x2;
    ctx.x[3] = x3;
    ctx.sp = 0x3000100000;
    fixture::call_indirect(&ctx, graphics_proc_address(name), kReturn);
    return ctx.x[0];
}

TEST(CommandBufferEntriesTest, EveryEntryIsRegistered) {
    // The check in the loop is not fatal, so one run names every missing entry.
    for (const char* name :
         {"nvnCommandBufferInitialize", "nvnCommandBufferFinalize",
          "nvnCommandBufferBeginRecording", "nvnCommandBufferEndRecording",
          "nvnCommandBufferSetCopyRowStride", "nvnCommandBufferSetCopyImageStride",
          "nvnCommandBufferGetCopyRowStride", "nvnCommandBufferGetCopyImageStride",
          "nvnCommandBufferAddCommandMemory", "nvnCommandBufferAddControlMemory",
          "nvnCommandBufferGetCommandMemoryUsed", "nvnCommandBufferGetCommandMemorySize",
          "nvnCommandBufferGetCommandMemoryFree", "nvnCommandBufferGetControlMemoryUsed",
          "nvnCommandBufferGetControlMemorySize", "nvnCommandBufferGetControlMemoryFree"})
        EXPECT_NE(registered_host_function(name), nullptr) << name;
}

TEST(CommandBufferEntriesTest, ALifecycleThroughTheStubs) {
    const uint64_t cb = test::fresh_address();
    const uint64_t pool = test::fresh_address();
    // The pool needs a GPU address because command memory is given as a pool and an offset:
    // 0x7700000000 plus 0x40 is the range start expected after recording.
    initialize_object<MemoryPool>(pool)->gpu_address = 0x7700000000;
    EXPECT_EQ(call("nvnCommandBufferInitialize", cb, 0x1234), 1u);
    EXPECT_EQ(call("nvnCommandBufferSetCopyRowStride", cb, 256), cb); // X0 left alone
    EXPECT_EQ(call("nvnCommandBufferSetCopyImageStride", cb, 4096), cb);
    EXPECT_EQ(call("nvnCommandBufferGetCopyRowStride", cb), 256u);
    EXPECT_EQ(call("nvnCommandBufferGetCopyImageStride", cb), 4096u);
    call("nvnCommandBufferAddCommandMemory", cb, pool, 0x40, 8192);
    call("nvnCommandBufferAddControlMemory", cb, 0xBAD, 1024); // X1 is not the size
    EXPECT_EQ(call("nvnCommandBufferGetCommandMemorySize", cb), 8192u);
    EXPECT_EQ(call("nvnCommandBufferGetControlMemorySize", cb), 1024u);
    call("nvnCommandBufferBeginRecording", cb);
    // Each command takes 16 bytes of command memory and 4 of control memory, so three give the 48
    // and 12 checked next.
    for (int k = 0; k < 3; ++k) record_command(cb, test::command(CmdOp::DrawArrays), nullptr, 0);
    EXPECT_EQ(call("nvnCommandBufferGetCommandMemoryUsed", cb), 48u);
    EXPECT_EQ(call("nvnCommandBufferGetControlMemoryFree", cb), 1024u - 12u);
    // Read before the recording ends, because the entry must hand out exactly this handle. That
    // holds only while nothing else in the process takes a handle in between.
    const uint64_t next = command_counters().next_handle.load();
    const uint64_t handle = call("nvnCommandBufferEndRecording", cb);
    EXPECT_EQ(handle, next);
    const HandleInfo info = peek_handle_info(handle);
    EXPECT_EQ(info.range_start, 0x7700000040u);
    // Ending the recording adds one more step of 16 bytes to the 48, which makes 64. Control
    // memory likewise grows from 12 to 16, and both stay in use after the end.
    EXPECT_EQ(info.range_end, 0x7700000040u + 64);
    EXPECT_EQ(info.command_buffer, cb);
    EXPECT_EQ(call("nvnCommandBufferGetCommandMemoryFree", cb), 8192u - 64u);
    EXPECT_EQ(call("nvnCommandBufferGetControlMemoryUsed", cb), 16u);
    call("nvnCommandBufferFinalize", cb);
    // Finalizing removes the command buffer from the registry, but not the lists already recorded
    // from it.
    EXPECT_EQ(find_command_buffer(cb), nullptr);
    EXPECT_TRUE(peek_cmd_list(handle)); // its lists stay valid under their handles
}

TEST(CommandBufferEntriesTest, GettersOfAnUnknownCommandBufferAnswerZero) {
    // An address that was never initialized as a command buffer. The getters must write 0 to X0;
    // had they left it alone, the address itself would come back.
    const uint64_t unknown = test::fresh_address();
    for (const char* name :
         {"nvnCommandBufferGetCopyRowStride", "nvnCommandBufferGetCopyImageStride",
          "nvnCommandBufferGetCommandMemoryUsed", "nvnCommandBufferGetCommandMemorySize",
          "nvnCommandBufferGetCommandMemoryFree", "nvnCommandBufferGetControlMemoryUsed",
          "nvnCommandBufferGetControlMemorySize", "nvnCommandBufferGetControlMemoryFree"})
        EXPECT_EQ(call(name, unknown), 0u) << name;
    // The setter has no result, so X0 still holds the address, and the call must simply return.
    EXPECT_EQ(call("nvnCommandBufferSetCopyRowStride", unknown, 9), unknown);
    const uint64_t handle = call("nvnCommandBufferEndRecording", unknown);
    // Even without a command buffer the guest gets a handle that counts as live. It has no command
    // memory behind it, so its range ends at 0.
    EXPECT_TRUE(peek_handle_info(handle).live);
    EXPECT_EQ(peek_handle_info(handle).range_end, 0u);
}

} // namespace
} // namespace nx::nvn
