// The PC page as the program links it: the main loop's page query and the
// page's save bridge are the wiring's, and through the first the loop sees a
// registered page and then its close.
#include "guest/options_fake.h"
#include "guest/options_fake_page.h"
#include "nx/core/hook_census.h"
#include "nx/options/pc_page.h"
#include "nx/options/pc_page_state.h"
#include "nx/pace/main_loop.h"
#include "nx/settings/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;

bool hook_set(const char* setter, const char* member) {
    const nx::census::Registry& r = nx::census::registry();
    bool found = false;
    for (size_t i = 0; i < r.count.load(); ++i) {
        const nx::census::Hook& h = r.hooks[i];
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
}

TEST(PcPageWiring, TheMainLoopSeesThePageThroughTheWiring) {
    fk::reset();
    fk::reset_page();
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
