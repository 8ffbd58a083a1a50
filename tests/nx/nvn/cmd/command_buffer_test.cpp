// Command buffers through their lifecycle: reservations, the command and
// control memory accounting and ranges, handles, and list storage parking.
#include "cmd_fixture.h"

#include "nx/nvn/cmd/cmd_switches.h"
#include "nx/nvn/cmd/list_storage.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"

namespace nx::nvn {
namespace {

using test::command;
using test::new_command_buffer;

// The reserve is a power of two with headroom over the last list: 1000 commands give 2048, though
// 1024 would hold them, and 7000 still fit 8192. A short list gets at least 512 commands and 32
// payloads. The top is 131072 and 4096, even when the last list was longer. After an empty list
// nothing is reserved.
TEST(CommandBufferTest, ReservationsFollowTheLastEndedList) {
    const struct {
        uint64_t commands, payloads, reserved_commands, reserved_payloads;
    } cases[] = {
        {0, 0, 0, 0},           {1, 1, 512, 32},
        {1000, 10, 2048, 32},   {200000, 5000, 131072, 4096},
        {2048, 128, 4096, 256}, {7000, 16, 8192, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commands);
        EXPECT_EQ(reserved_commands(c.commands), c.reserved_commands);
        EXPECT_EQ(reserved_payloads(c.payloads), c.reserved_payloads);
    }
}

TEST(CommandBufferTest, BeginReservesForTheNextListAfterAnEnd) {
    const uint64_t cb = new_command_buffer();
    begin_recording(cb);
    CommandBuffer* object = find_command_buffer(cb);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->list->commands.capacity(), 0u); // nothing to go by yet
    EXPECT_EQ(object->list->payloads.capacity(), 0u);
    for (int k = 0; k < 1000; ++k) {
        const uint32_t value = k % 10;
        // Only the update carries data, so each round adds two commands but one payload: 2000 and
        // 1000 in all, which tells the two reserves apart.
        record_command(cb, command(CmdOp::UpdateUniformBuffer), &value, sizeof value);
        record_command(cb, command(CmdOp::DrawArrays), nullptr, 0);
    }
    end_recording(cb, 0);
    begin_recording(cb);
    const bool reserve = list_reserve_enabled();
    // With reserving switched off the bound is 0, which any capacity meets, so the test passes
    // under either setting.
    EXPECT_GE(object->list->commands.capacity(), reserve ? 4096u : 0u); // 2,000 commands
    EXPECT_GE(object->list->payloads.capacity(), reserve ? 1024u : 0u); // 1,000 payloads
    finalize_command_buffer(cb);
}

// Whether an empty list survives a begin depends on the reserve switch: on, the same object is
// used again; off, it is replaced.
TEST(CommandBufferTest, BeginKeepsAnEmptyListAndReplacesOneHoldingCommands) {
    const uint64_t cb = new_command_buffer();
    CommandBuffer* object = find_command_buffer(cb);
    const CmdList* empty = object->list.get();
    begin_recording(cb);
    EXPECT_EQ(object->list.get() == empty, list_reserve_enabled());
    record_command(cb, command(CmdOp::DrawArrays), nullptr, 0);
    // Kept as an address to compare with, since the list behind it may be gone after the next
    // begin.
    const CmdList* holding = object->list.get();
    begin_recording(cb); // the commands were never ended; nothing refers to them
    EXPECT_NE(object->list.get(), holding);
    EXPECT_TRUE(object->list->commands.empty());
    finalize_command_buffer(cb);
}

struct Range {
    uint64_t start, end;
};

Range range_of(uint64_t handle) {
    const HandleInfo info = peek_handle_info(handle);
    EXPECT_TRUE(info.live) << handle;
    return {info.range_start, info.range_end};
}

// Makes a pool object at a fresh guest address with the given GPU base; a list's range is that
// base plus its offset in the command memory.
uint64_t memory_pool_at(uint64_t gpu) {
    const uint64_t pool = test::fresh_address();
    initialize_object<MemoryPool>(pool)->gpu_address = gpu;
    return pool;
}

// Each command costs 16 bytes of command memory and 4 of control memory, and ending a list costs
// the same once more. An empty list therefore takes 16 and 4, and ten draws take 11 * 16 = 176 and
// 11 * 4 = 44.
TEST(CommandBufferTest, EndedListsAccountCommandAndControlMemory) {
    const uint64_t cb = new_command_buffer();
    const uint64_t pool = memory_pool_at(0x5000000000);
    add_command_memory(cb, pool, 0x100, 65536);
    add_control_memory(cb, 4096);
    EXPECT_EQ(command_memory_size(cb), 65536u);
    EXPECT_EQ(control_memory_size(cb), 4096u);

    const uint64_t empty = end_recording(cb, 0);
    EXPECT_EQ(command_memory_used(cb), 16u);
    EXPECT_EQ(control_memory_used(cb), 4u);
    const Range r0 = range_of(empty);
    EXPECT_EQ(r0.start, 0x5000000100u);
    EXPECT_EQ(r0.end, 0x5000000110u);
    EXPECT_EQ(peek_handle_info(empty).pool, pool);

    for (int k = 0; k < 10; ++k) record_command(cb, command(CmdOp::DrawArrays), nullptr, 0);
    EXPECT_EQ(command_memory_used(cb), 16u + 160u); // counted while recording
    EXPECT_EQ(control_memory_used(cb), 4u + 40u);
    EXPECT_EQ(command_memory_free(cb), 65536u - 176u);
    const uint64_t ten = end_recording(cb, 0);
    EXPECT_EQ(command_memory_used(cb), 16u + 176u);
    EXPECT_EQ(control_memory_used(cb), 4u + 44u);
    EXPECT_EQ(control_memory_free(cb), 4096u - 48u);
    const Range r1 = range_of(ten);
    EXPECT_EQ(r1.start, r0.end); // back to back: no overlap
    EXPECT_EQ(r1.end, r1.start + 176);
    // The second list begins just where the first one ends. Ranges that only touch don't retire
    // each other.
    EXPECT_TRUE(peek_handle_info(empty).live);

    // The same memory again: the next list starts at the base and retires
    // the first list recorded there.
    add_command_memory(cb, pool, 0x100, 65536);
    EXPECT_EQ(command_memory_used(cb), 0u);
    // This empty list covers offsets 0x100 to 0x110 again, which is the first list's range. The
    // ten-draw list starts at 0x110, so it stays live.
    const uint64_t again = end_recording(cb, 0);
    EXPECT_EQ(range_of(again).start, 0x5000000100u);
    EXPECT_FALSE(peek_handle_info(empty).live);
    EXPECT_TRUE(peek_handle_info(ten).live);
    finalize_command_buffer(cb);
}

// With 1024 bytes, sixty empty lists of 16 fill the 960 allowed. The remaining ten all start at
// offset 960 and end at 961, so a range is never empty. At 64 bytes or less nothing can be used
// and each list sits at offset 0.
TEST(CommandBufferTest, UsedMemoryStopsSixtyFourBytesShortOfTheSize) {
    const struct {
        uint64_t size, lists, used, last_start_offset, last_end_offset;
    } cases[] = {
        // 1,024 bytes: 960 at most; the list past it keeps a one-byte range.
        {1024, 70, 960, 960, 961},
        {64, 3, 0, 0, 1},
        {10, 2, 0, 0, 1},
        {0, 2, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const uint64_t cb = new_command_buffer();
        // The size is scaled into the base to keep the cases apart: 1024 starts at 0x5104000000
        // and 64 at 0x5100400000.
        const uint64_t base = 0x5100000000 + c.size * 0x10000;
        add_command_memory(cb, memory_pool_at(base), 0, c.size);
        add_control_memory(cb, c.size);
        uint64_t handle = 0;
        for (uint64_t k = 0; k < c.lists; ++k) handle = end_recording(cb, 0);
        EXPECT_EQ(command_memory_used(cb), c.used);
        // Control memory is only bounded here, as it grows by 4 a list: seventy lists take 280,
        // well below 960.
        EXPECT_LE(control_memory_used(cb), c.size > 64 ? c.size - 64 : 0);
        EXPECT_EQ(command_memory_free(cb), c.size - c.used);
        const Range r = range_of(handle);
        EXPECT_EQ(r.start, base + c.last_start_offset);
        EXPECT_EQ(r.end, base + c.last_end_offset);
        finalize_command_buffer(cb);
    }
}

// Setters on an address that was never initialised are dropped and getters answer 0. Ending still
// hands out a live handle with an empty list, so a caller always has something to submit; its
// range and pool are zero.
TEST(CommandBufferTest, EntriesOnAnUnknownCommandBufferDoNothing) {
    const uint64_t unknown = test::fresh_address();
    set_copy_row_stride(unknown, 5);
    add_command_memory(unknown, 0, 0, 4096);
    begin_recording(unknown);
    EXPECT_EQ(copy_row_stride(unknown), 0u);
    EXPECT_EQ(command_memory_size(unknown), 0u);
    EXPECT_EQ(command_memory_used(unknown), 0u);
    // The counter is read just before the end, so the handle must be the very next one.
    const uint64_t next = command_counters().next_handle.load();
    const uint64_t handle = end_recording(unknown, 0);
    EXPECT_EQ(handle, next); // still a fresh handle
    const HandleInfo info = peek_handle_info(handle);
    ASSERT_TRUE(info.live);
    EXPECT_EQ(info.range_start, 0u);
    EXPECT_EQ(info.range_end, 0u);
    EXPECT_EQ(info.pool, 0u);
    ASSERT_TRUE(peek_cmd_list(handle));
    EXPECT_TRUE(peek_cmd_list(handle)->commands.empty());
}

// Handles come from one counter shared by all command buffers, so ending a, b, a gives three
// consecutive numbers.
TEST(CommandBufferTest, HandlesFollowTheOrderListsEndAcrossCommandBuffers) {
    const uint64_t a = new_command_buffer(), b = new_command_buffer();
    // Apart in command memory, so that no list retires another.
    add_command_memory(a, test::fresh_address(), 0, 4096);
    add_command_memory(b, test::fresh_address(), 0, 4096);
    const uint64_t h1 = end_recording(a, 0);
    const uint64_t h2 = end_recording(b, 0);
    const uint64_t h3 = end_recording(a, 0);
    EXPECT_EQ(h2, h1 + 1);
    EXPECT_EQ(h3, h2 + 1);
    ASSERT_TRUE(peek_cmd_list(h2));
    EXPECT_EQ(peek_cmd_list(h2)->handle, h2);
    EXPECT_EQ(peek_handle_info(h2).command_buffer, b);
    finalize_command_buffer(a);
    finalize_command_buffer(b);
}

TEST(CommandBufferTest, AFinalisedCommandBuffersListsStayValid) {
    const uint64_t cb = new_command_buffer();
    record_command(cb, command(CmdOp::DrawElements), nullptr, 0);
    const uint64_t handle = end_recording(cb, 0);
    finalize_command_buffer(cb);
    // The mark is raised and retired objects are reclaimed before the lookup, so the list has to
    // outlive its command buffer's storage and not just the finalise call.
    set_replayed_mark(kAllMarks);
    reclaim_retired_objects();
    const CmdListRef list = find_cmd_list(handle);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->commands.size(), 1u);
}

// 600 draws make the next begin want 1024 commands, which the dropped list's array can supply. The
// statistics belong to the process, so only their differences are checked.
TEST(CommandBufferTest, ADroppedListsLargeArrayIsReusedByTheNextBegin) {
    if (!list_parking_enabled()) GTEST_SKIP() << "parking off";
    const uint64_t cb = new_command_buffer();
    const uint64_t gpu = 0x5200000000;
    const uint64_t pool = memory_pool_at(gpu);
    add_command_memory(cb, pool, 0, 1 << 20);
    end_recording(cb, 0); // the first list shares its allocation and is never parked
    begin_recording(cb);
    for (int k = 0; k < 600; ++k) record_command(cb, command(CmdOp::DrawArrays), nullptr, 0);
    const uint64_t handle = end_recording(cb, 0);
    // Only the address is kept. A list reference held here would outlast the handle and stop the
    // drop below from releasing the array.
    const void* storage = peek_cmd_list(handle)->commands.data();
    ASSERT_GE(peek_cmd_list(handle)->commands.capacity() * sizeof(Cmd), kParkMinBytes);

    const ListParkStats before = list_park_stats();
    drop_lists_in_pool(gpu, 1 << 20); // the last reference goes with the handle
    const ListParkStats parked = list_park_stats();
    EXPECT_EQ(parked.parked, before.parked + 1);

    begin_recording(cb); // 600 commands last time: wants 1,024, the parked array has that
    const ListParkStats after = list_park_stats();
    EXPECT_EQ(after.reused, parked.reused + 1);
    EXPECT_EQ(find_command_buffer(cb)->list->commands.data(), storage);
    EXPECT_TRUE(find_command_buffer(cb)->list->commands.empty());
    finalize_command_buffer(cb);
}

// Arrays below kParkMinBytes aren't worth keeping: the pool's lists are dropped as above, but the
// parked count must not move.
TEST(CommandBufferTest, SmallArraysAreNotParked) {
    if (!list_parking_enabled()) GTEST_SKIP() << "parking off";
    const uint64_t cb = new_command_buffer();
    const uint64_t gpu = 0x5300000000;
    add_command_memory(cb, memory_pool_at(gpu), 0, 1 << 20);
    for (int k = 0; k < 10; ++k) record_command(cb, command(CmdOp::DrawArrays), nullptr, 0);
    end_recording(cb, 0);
    const ListParkStats before = list_park_stats();
    drop_lists_in_pool(gpu, 1 << 20);
    EXPECT_EQ(list_park_stats().parked, before.parked);
    finalize_command_buffer(cb);
}

} // namespace
} // namespace nx::nvn
