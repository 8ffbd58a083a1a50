// The buffer binds' snapshots from the fast paths' captures, as the program
// links them: answers installed in the captures reach the recorded binds.
#include "recording_fixture.h"

#include "nx/fast/fast_paths.h"
#include "nx/nvn/cmd/bind_entries.h"
#include "nx/nvn/cmd/bind_snapshot_hooks.h"

namespace nx::nvn {
namespace {

int instance(uint64_t, uint64_t address, uint64_t size, uint8_t* out) {
    if (address != 0x5000 || size != 48) return 0;
    std::memset(out, 0x44, nx::fast::kInstanceDescriptionSize);
    return 1;
}

int puzzle_record(uint8_t* out) {
    const PuzzleDrawRecordHead h{1, 12, 0, 0x9000};
    std::memcpy(out, &h, sizeof(h));
    return 1;
}

TEST(SnapshotSourcesTest, InstalledCapturesReachTheBinds) {
    nx::fast::install_instance_answer(&instance);
    nx::fast::install_puzzle_record_answer(&puzzle_record);
    Cmd c =
        test::record_one(&CommandBufferBindUniformBuffer, test::registers({0, 0, 0, 0x5000, 48}))
            ->commands.at(0);
    EXPECT_EQ(c.mask, kBindInstanceDescription);
    const CmdListRef list =
        test::record_one(&CommandBufferBindStorageBuffer, test::registers({0, 5, 0, 0x9000, 960}));
    EXPECT_EQ(list->commands.at(0).mask, kBindPuzzleDraw);
    EXPECT_EQ(test::payload_of(*list, list->commands[0]).size(), 192u);
    nx::fast::install_instance_answer(nullptr);
    nx::fast::install_puzzle_record_answer(nullptr);
    c = test::record_one(&CommandBufferBindUniformBuffer, test::registers({0, 0, 0, 0x5000, 48}))
            ->commands.at(0);
    EXPECT_EQ(c.mask, 0u) << "nothing captured: a plain bind";
}

} // namespace
} // namespace nx::nvn
