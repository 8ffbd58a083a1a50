// The PC page as the program links it: the main loop's page query and the
// page's save bridge are the wiring's, and through the first the loop sees a
// registered page and then its close. The title sequence's hold reaches the
// developer start the same way.
#include "guest/options_fake.h"
#include "guest/options_fake_page.h"
#include "nx/core/hook_census.h"
#include "nx/dev/direct_start.h"
#include "nx/dev/direct_start_islands.h"
#include "nx/options/pc_page.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/title_sequence.h"
#include "nx/pace/main_loop.h"
#include "nx/settings/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;

// Scans the whole census, since one member may have several records. A single matching record that
// is not set fails the check, and so does finding no match, so a hook that was never registered
// cannot pass by absence.
bool hook_set(const char* setter, const char* member) {
    const nx::census::Registry& r = nx::census::registry();
    bool found = false;
    for (size_t i = 0; i < r.count.load(); ++i) {
        const nx::census::Hook& h = r.hooks[i];
        // The null test has to come before the second strcmp, which must not be given a null
        // pointer.
        if (std::strcmp(h.setter, setter) != 0 || h.member == nullptr ||
            std::strcmp(h.member, member) != 0)
            continue;
        found = true;
        if (!nx::census::is_set(h)) return false;
    }
    return found;
}

TEST(PcPageWiring, TheProgramsHooksAreSet) {
    EXPECT_TRUE(hook_set("set_main_loop_hooks", "pc_page_active"));
    EXPECT_TRUE(hook_set("set_pc_page_hooks", "store_game_options"));
    for (const char* member : {"start_pending", "start_if_armed", "continue_direct_start"})
        EXPECT_TRUE(hook_set("set_direct_start_hooks", member)) << member;
}

int g_checkpoint_begins = 0;
// Answering 0 makes the begin fail, so the request stays pending and each later check has to ask
// again; the counter shows how often.
int refuse_checkpoint(uint8_t*, size_t) {
    ++g_checkpoint_begins;
    return 0;
}

TEST(PcPageWiring, TheTitleSequencesHoldAsksTheDeveloperStartToBeginOncePerCheck) {
    static constexpr nx::dev::BeginOperations refusing{&refuse_checkpoint, nullptr};
    // The table is handed over by address, so it is static; the null at the end takes it out
    // again.
    nx::dev::set_begin_operations_for_test(&refusing);
    nx::dev::DirectStartRequest request{};
    request.version = 1;
    request.destination_id = 10101;
    request.difficulty = -1;
    request.reserved_minus_one = -1;
    ASSERT_EQ(nx::dev::submit_start_request(request), 1);
    ASSERT_EQ(nx::dev::arm_native_start(), 1);
    nx::GuestContext ctx{};
    // The sequence starts inactive, so the first check must return before it reaches the begin.
    // Setting active to 1 by hand below then stands in for the sequence, and the three polls bring
    // the count to 1, 2 and 3.
    title_sequence_reset_for_testing();
    EXPECT_EQ(developer_start_hold(&ctx), 0u);
    EXPECT_EQ(g_checkpoint_begins, 0) << "outside a title sequence nothing is asked";
    title_menu_state().active = 1;
    for (int poll = 1; poll <= 3; ++poll) {
        EXPECT_EQ(developer_start_hold(&ctx), 0u) << "a start that does not begin holds nothing";
        EXPECT_EQ(g_checkpoint_begins, poll);
        EXPECT_EQ(nx::dev::start_pending(), 1);
    }
    // The request is still armed here because it never began. Without these resets it would stay
    // pending for later tests in the same process.
    title_sequence_reset_for_testing();
    nx::dev::reset_start_requests_for_test();
    nx::dev::reset_islands_for_test();
    nx::dev::set_begin_operations_for_test(nullptr);
}

TEST(PcPageWiring, TheMainLoopSeesThePageThroughTheWiring) {
    fk::reset();
    fk::reset_page();
    // The mode without a page is measured, not assumed: it only has to differ from 2, and the
    // close must bring back that same value.
    const uint32_t without = nx::pace::main_loop_input_mode();
    EXPECT_NE(without, 2u);
    fk::page_word(kPageStep) = 2;
    fk::run_main_step();
    EXPECT_EQ(nx::pace::main_loop_input_mode(), 2u);
    fk::page_word(kPageStep) = 4;
    fk::run_main_step();
    EXPECT_EQ(pc_page_active(), 0u);
    EXPECT_EQ(nx::pace::main_loop_input_mode(), without);
    nx::settings::set_ui_modal_flags(~0u, false);
    fk::uninstall();
}

} // namespace
