// Recording through record_command: payload de-duplication, the completion
// of copy commands, and what happens to commands no command buffer takes.
#include "cmd_fixture.h"

#include "nx/nvn/cmd/cmd_switches.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"
#include "tests/support/child_process.h"

#include <string>
#include <vector>

namespace nx::nvn {
namespace {

using test::command;
using test::end_and_peek;
using test::new_command_buffer;

// One call to record_command: the op, and the bytes passed as its payload, whose length is the
// payload size.
struct Recorded {
    CmdOp op;
    std::string bytes;
};

// The two expected fields hold only while de-duplication is on. Without it a command's payload
// index is its position in the sequence, and there are as many payloads as commands.
struct DedupCase {
    const char* name;
    std::vector<Recorded> sequence;
    size_t payloads_with_dedup;
    std::vector<uint32_t> indexes_with_dedup;
};

// A payload is compared only with the last one stored for the same op, not with the whole list. In
// A A B B A the second A reuses index 0 and the second B index 1, but the final A finds B as the
// last blend payload and is stored again as index 2. Equal bytes under two ops are stored twice.
TEST(RecordCommandTest, PayloadsAreSharedOnlyWithTheLastOfTheSameOp) {
    const std::string a = "blend state A", b = "blend state B";
    const DedupCase cases[] = {
        {"A A", {{CmdOp::BindBlendState, a}, {CmdOp::BindBlendState, a}}, 1, {0, 0}},
        {"A B A",
         {{CmdOp::BindBlendState, a}, {CmdOp::BindBlendState, b}, {CmdOp::BindBlendState, a}},
         3,
         {0, 1, 2}},
        {"same bytes, two ops",
         {{CmdOp::BindBlendState, a}, {CmdOp::BindColorState, a}},
         2,
         {0, 1}},
        {"size 0 twice",
         {{CmdOp::UpdateUniformBuffer, ""}, {CmdOp::UpdateUniformBuffer, ""}},
         1,
         {0, 0}},
        {"A A B B A",
         {{CmdOp::BindBlendState, a},
          {CmdOp::BindBlendState, a},
          {CmdOp::BindBlendState, b},
          {CmdOp::BindBlendState, b},
          {CmdOp::BindBlendState, a}},
         3,
         {0, 0, 1, 1, 2}},
    };
    const bool dedup = payload_dedup_enabled();
    for (const DedupCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case records into its own command buffer, so its payload indexes count from 0 and
        // nothing from the case before can be shared.
        const uint64_t cb = new_command_buffer();
        // data() is not null even when the size is 0, so the size-0 case still stores one payload.
        // A null pointer with size 0 stores none, as
        // CommandsWithoutPayloadKeepTheirIndexAndStoreNothing checks.
        for (const Recorded& r : c.sequence)
            ASSERT_NE(record_command(cb, command(r.op), r.bytes.data(), r.bytes.size()), nullptr);
        const CmdListRef list = end_and_peek(cb);
        ASSERT_TRUE(list);
        ASSERT_EQ(list->commands.size(), c.sequence.size());
        EXPECT_EQ(list->payloads.size(), dedup ? c.payloads_with_dedup : c.sequence.size());
        for (size_t k = 0; k < c.sequence.size(); ++k) {
            const uint32_t index = list->commands[k].payload_index;
            EXPECT_EQ(index, dedup ? c.indexes_with_dedup[k] : k);
            // An ASSERT, because the next statement indexes payloads with this value.
            ASSERT_LT(index, list->payloads.size());
            const CmdPayload& p = list->payloads[index];
            EXPECT_EQ(std::string(p.begin(), p.end()), c.sequence[k].bytes);
        }
        finalize_command_buffer(cb);
    }
}

// An index refers to the payloads of its own list, so what was stored last must be forgotten when
// a new list begins. If it were not, the first bind of the second list would point at a payload
// that only the first list holds.
TEST(RecordCommandTest, ANewListStoresItsPayloadsAgain) {
    const uint64_t cb = new_command_buffer();
    const std::string a = "vertex attribs";
    record_command(cb, command(CmdOp::BindVertexAttribState), a.data(), a.size());
    const CmdListRef first = end_and_peek(cb);
    // Starts a second list on the same command buffer while the reference to the first is still
    // held. The first list's payload count is checked only after the second is complete.
    begin_recording(cb);
    record_command(cb, command(CmdOp::BindVertexAttribState), a.data(), a.size());
    record_command(cb, command(CmdOp::BindVertexAttribState), a.data(), a.size());
    const CmdListRef second = end_and_peek(cb);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->payloads.size(), 1u);
    ASSERT_EQ(second->payloads.size(), payload_dedup_enabled() ? 1u : 2u);
    EXPECT_EQ(std::string(second->payloads[0].begin(), second->payloads[0].end()), a);
    finalize_command_buffer(cb);
}

TEST(RecordCommandTest, CommandsWithoutPayloadKeepTheirIndexAndStoreNothing) {
    const uint64_t cb = new_command_buffer();
    Cmd c = command(CmdOp::DrawArrays);
    // The index is 0 although the list has no payload 0, so for a command recorded without a
    // payload the index must not be followed.
    c.payload_index = 0; // as recorders leave it
    c.i[1] = 3;
    record_command(cb, c, nullptr, 0);
    const CmdListRef list = end_and_peek(cb);
    ASSERT_EQ(list->commands.size(), 1u);
    EXPECT_TRUE(list->payloads.empty());
    EXPECT_EQ(list->commands[0].i[1], 3);
    EXPECT_EQ(list->has_calls_or_buffer_copies, 0);
    finalize_command_buffer(cb);
}

// The strides are state of the command buffer, set before the copy. Recording writes them into the
// command, row stride to a2 and image stride to a3, so the 7 and 9 put there below must come out
// as 256 and 4096.
TEST(RecordCommandTest, BufferCopiesCarryTheStridesOfTheirCommandBuffer) {
    const uint64_t cb = new_command_buffer();
    set_copy_row_stride(cb, 256);
    set_copy_image_stride(cb, 4096);
    EXPECT_EQ(copy_row_stride(cb), 256u);
    EXPECT_EQ(copy_image_stride(cb), 4096u);
    Cmd copy = command(CmdOp::CopyBufferToTexture);
    copy.a2 = 7; // whatever the recorder wrote
    copy.a3 = 9;
    const char region[48] = {};
    record_command(cb, copy, region, sizeof region);
    const CmdListRef list = end_and_peek(cb);
    ASSERT_EQ(list->commands.size(), 1u);
    EXPECT_EQ(list->commands[0].a2, 256u);
    EXPECT_EQ(list->commands[0].a3, 4096u);
    EXPECT_EQ(list->has_calls_or_buffer_copies, 1);
    finalize_command_buffer(cb);
}

// The flag is raised for calls as well as for buffer copies. The plain draw in the test above
// leaves it at 0.
TEST(RecordCommandTest, CallsMarkTheirList) {
    const uint64_t cb = new_command_buffer();
    record_command(cb, command(CmdOp::CallCommands, 5), nullptr, 0);
    EXPECT_EQ(end_and_peek(cb)->has_calls_or_buffer_copies, 1);
    finalize_command_buffer(cb);
}

// Three addresses that name no live command buffer: one never registered, one already finalized
// and one that belongs to a texture. Recording to each returns null and raises unknown_records by
// exactly one.
TEST(RecordCommandTest, CommandsForNoCommandBufferAreCountedAndDropped) {
    const uint64_t never = test::fresh_address();
    const uint64_t finalised = new_command_buffer();
    finalize_command_buffer(finalised);
    const uint64_t texture = test::fresh_address();
    initialize_object<Texture>(texture);
    for (const uint64_t address : {never, finalised, texture}) {
        const uint64_t before = command_counters().unknown_records.load();
        EXPECT_EQ(record_command(address, command(CmdOp::DrawArrays), "x", 1), nullptr);
        EXPECT_EQ(command_counters().unknown_records.load(), before + 1);
    }
    destroy_object(texture);
}

TEST(RecordCommandTest, ProducerHooksRunInOrderAndMayReplaceThePayload) {
    // Static, so that the lambdas can use both without capturing. It also keeps the order string
    // alive between repeated runs of the test, hence the clear() below.
    static std::string order;
    static const char replaced[] = "replaced";
    order.clear();
    ProducerHooks hooks{
        [](Cmd&, const void*&, uint64_t&) { order += 'r'; },
        [](Cmd&, const void*&, uint64_t&) { order += 'c'; },
        [](Cmd&, const void*&, uint64_t&) { order += 't'; },
        [](Cmd&, const void*& payload, uint64_t& size) {
            order += 'f';
            // The replacement must still exist when the payload is copied, which a static array
            // guarantees. The size of 8 leaves out the terminating zero.
            payload = replaced;
            size = 8;
        },
        [](Cmd&, const void*&, uint64_t&) { order += 'g'; },
    };
    set_producer_hooks(hooks);
    const uint64_t cb = new_command_buffer();
    // This command comes without a payload and still ends up with one, because the hook marked 'f'
    // supplies it.
    record_command(cb, command(CmdOp::BindDepthStencilState), nullptr, 0);
    Cmd clear = command(CmdOp::ClearDepthStencil);
    // With this tag in a8 the hook marked 'c' is skipped and the command is counted as prebuilt.
    // The bind therefore adds "rctfg" to the order and the clear only "rtfg".
    clear.a8 = cmd_tag("UVKPCLR1"); // the recorder built its own clear packet
    uint8_t packet[40] = {2};       // a depth clear of target 0
    const uint64_t prebuilt = prebuilt_clear_packets();
    record_command(cb, clear, packet, sizeof packet);
    // Taken out before the first ASSERT, which could leave the test early and keep the hooks
    // installed for the tests after it.
    set_producer_hooks({});
    EXPECT_EQ(order, "rctfgrtfg");
    EXPECT_EQ(prebuilt_clear_packets(), prebuilt + 1);
    const CmdListRef list = end_and_peek(cb);
    ASSERT_EQ(list->payloads.size(), 2u); // the hook's bytes, once per op
    for (const CmdPayload& p : list->payloads) EXPECT_EQ(std::string(p.begin(), p.end()), replaced);
    finalize_command_buffer(cb);
}

// The child's scenario: a payload no allocation can hold.
TEST(RecordCommandTest, DISABLED_HugePayloadChild) {
    const uint64_t cb = new_command_buffer();
    static const char byte = 0;
    // Only one byte lies behind the pointer, so the allocation of 2^62 bytes has to fail before
    // any copying starts.
    record_command(cb, command(CmdOp::UpdateUniformBuffer), &byte, uint64_t{1} << 62);
    // Reached only if record_command returns. The parent test looks for this word to prove that it
    // did not.
    std::fprintf(stderr, "recorded\n");
}

// The scenario ends its process, so it runs in a child. Its DISABLED_ prefix keeps it out of
// ordinary runs of this binary.
TEST(RecordCommandTest, AFailedAllocationEndsTheProcessInsteadOfLosingTheCommand) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    const nx::test::ChildResult r =
        nx::test::run_this_test(L"RecordCommandTest.DISABLED_HugePayloadChild", options);
    // The exit code and the message together tell the intended ending from a crash at some other
    // point in the child.
    EXPECT_EQ(r.exit_code, 4u) << r.output;
    EXPECT_NE(r.output.find("Graphics memory allocation failed"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("recorded"), std::string::npos) << r.output;
}

} // namespace
} // namespace nx::nvn
