// The buffer binds' snapshots from the fast paths' captures, as the program
// links them: an instance match's answer reaches the recorded bind, and the
// puzzle captures are read from the registry.
#include "recording_fixture.h"

#include "nx/fast/fast_paths.h"
#include "nx/fast/puzzle_objects.h"
#include "nx/nvn/cmd/bind_entries.h"
#include "nx/nvn/cmd/bind_snapshot_hooks.h"

namespace nx::nvn {
namespace {

int instance(uint64_t, uint64_t address, uint64_t size, uint8_t* out) {
    if (address != 0x5000 || size != 48) return 0;
    std::memset(out, 0x44, nx::fast::kInstanceDescriptionSize);
    return 1;
}

TEST(SnapshotSourcesTest, AMatchsAnswerReachesTheBind) {
    const BindSnapshotHooks program = bind_snapshot_hooks();
    EXPECT_EQ(program.instance_match, &nx::fast::instance_match_uniform_range);
    BindSnapshotHooks answering = program;
    answering.instance_match = &instance;
    set_bind_snapshot_hooks(answering);
    Cmd c =
        test::record_one(&CommandBufferBindUniformBuffer, test::registers({0, 0, 0, 0x5000, 48}))
            ->commands.at(0);
    EXPECT_EQ(c.mask, kBindInstanceDescription);
    set_bind_snapshot_hooks(program);
    c = test::record_one(&CommandBufferBindUniformBuffer, test::registers({0, 0, 0, 0x5000, 48}))
            ->commands.at(0);
    EXPECT_EQ(c.mask, 0u) << "nothing captured: a plain bind";
}

// The storage binds ask the puzzle registry itself: its reads are in the
// table, and with nothing captured on this thread a palette bind is plain.
TEST(SnapshotSourcesTest, PuzzleReadsAreTheRegistrys) {
    const BindSnapshotHooks hooks = bind_snapshot_hooks();
    EXPECT_EQ(hooks.puzzle_draw_record, &nx::fast::read_puzzle_draw_record);
    EXPECT_EQ(hooks.puzzle_draw_matrices, &nx::fast::read_puzzle_draw_matrices);
    const CmdListRef list =
        test::record_one(&CommandBufferBindStorageBuffer, test::registers({0, 5, 0, 0x9000, 960}));
    EXPECT_EQ(list->commands.at(0).mask, 0u);
    EXPECT_TRUE(list->payloads.empty());
}

} // namespace
} // namespace nx::nvn
