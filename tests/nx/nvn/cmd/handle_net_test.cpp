// The safety net with NX_KEEP_HANDLES=2, in a process of its own so that its
// handles are the first ones: lists used since they were queued are queued
// again, lists used before and not since are retired.
#include "cmd_fixture.h"

#include "nx/nvn/cmd/cmd_switches.h"

#include <string>

namespace nx::nvn {
namespace {

TEST(HandleNetTest, KeepsListsUsedSinceTheyWereQueuedAndRetiresTheOthers) {
    ASSERT_EQ(keep_handles(), 2u) << "run with NX_KEEP_HANDLES=2";
    const uint64_t a = test::new_command_buffer(), b = test::new_command_buffer();
    add_command_memory(a, test::fresh_address(), 0, 1 << 20);
    add_command_memory(b, test::fresh_address(), 0, 1 << 20);

    EXPECT_EQ(end_recording(a, 0), 1u);
    EXPECT_EQ(handle_table_stats().live, 1u);
    EXPECT_EQ(end_recording(b, 0), 2u);
    EXPECT_EQ(handle_table_stats().live, 2u);
    ASSERT_TRUE(find_cmd_list(1)); // list 1 is submitted once
    EXPECT_EQ(end_recording(a, 0), 3u);
    // All three were queued again (1 used since it was queued, 2 and 3 never
    // used), so none went.
    EXPECT_EQ(handle_table_stats().live, 3u);
    EXPECT_EQ(handle_table_stats().safety_drops, 0u);

    EXPECT_EQ(end_recording(b, 0), 4u);
    // List 1 was not used since it was queued again: it goes; 2, 3 and 4 are
    // queued again and stay, above the limit.
    EXPECT_EQ(handle_table_stats().live, 3u);
    EXPECT_FALSE(peek_cmd_list(1));
    for (uint64_t h : {2, 3, 4}) EXPECT_TRUE(peek_cmd_list(h)) << h;
    EXPECT_EQ(handle_table_stats().safety_drops, 1u);
    EXPECT_EQ(handle_table_stats().safety_drops_used, 1u);

    // Described without the drop ring: the safety net keeps its own records.
    ASSERT_FALSE(drop_ring_enabled());
    const std::string text = describe_missing_handle(1);
    EXPECT_EQ(text.rfind("aged out by the safety net at ", 0), 0u) << text;
    char tail[96];
    std::snprintf(tail, sizeof tail, " in cmd %llx, 1 calls, memory ", (unsigned long long)a);
    EXPECT_NE(text.find(tail), std::string::npos) << text;
    EXPECT_EQ(describe_missing_handle(5), "never recorded");
}

} // namespace
} // namespace nx::nvn
