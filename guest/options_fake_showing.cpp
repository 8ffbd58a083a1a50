// The sample shows the PC settings page the way the game's options task runs
// it: built, registered and drawn once per pass on the Display tab in its
// interactive phase, over the real window and controls, with player 1's pad
// record and the game's dialog for its questions, then torn down, which puts
// back every unsaved change; a page saved through its questions leaves at
// once, the save kept. What a player would see is counted instead:
// the text draws and text objects made per second, and each object's text.
#include "guest/options_fake_showing.h"

#include "guest/guest_functions.h"
#include "guest/options_fake.h"
#include "guest/options_fake_pad.h"
#include "guest/options_fake_page.h"
#include "nx/core/console.h"
#include "nx/core/env_switch.h"
#include "nx/options/display_apply.h"
#include "nx/options/pc_page.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/services.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace nx::options::fake {
namespace {

// switch NX_SAMPLE_PC_PAGE [off]: the seconds the built-in sample shows the PC settings page (the
// fake game's options page on its Display tab, over the real window and controls) while it keeps
// presenting, a decimal number up to 3600 (0, or not a number, leaves it off); read once.
int64_t page_seconds() {
    static const int64_t seconds = nx::env::decimal("NX_SAMPLE_PC_PAGE", 0, 0, 3600);
    return seconds;
}

// The window's caption shows the frame-rate cap on a one-second timer: the
// sample presents this long after the close, so the reverted cap is seen.
constexpr uint64_t kLingerMs = 3000;
constexpr uint64_t kSecondMs = 1000;
// The page's bottom prompts, as wide as the game's would be (menu units).
constexpr float kPromptWidths[3] = {96, 120, 144};

enum class Stage { waiting, open, lingering, done };

struct Showing {
    Stage stage = Stage::waiting;
    uint64_t second_start = 0;
    uint64_t closed_at = 0;
    int64_t second = 1; // counted from 1, as the lines say
    uint32_t tab = 1;
    uint64_t draws = 0;
    size_t made = 0;      // objects made in this second
    size_t made_seen = 0; // of made_texts(), those already printed
};
Showing g_showing;

std::string ascii(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    return out;
}

void run_page_task(GuestContext* ctx) {
    ctx->x[0] = kPcPage;
    nx::fixture::call_indirect(ctx, kPageMainStep, kSamplePcPage + 0x10);
}

void open_page(GuestContext* ctx, uint64_t now) {
    reset_page(PageServices::real);
    set_page_look(255, 1.0f, 0.0f, kPromptWidths);
    // The page's questions are answered in the game's own dialog, and its
    // tab bits switch tabs, as a player's pad would have them.
    page_script().live_dialog = true;
    page_script().switch_tabs = true;
    set_message(kHostQuestionMessage, 2, true);
    set_save_holder();
    update_sample_pad();
    page_word(kPageContext) = 0;
    page_word(kPageTab) = 1;
    page_word(kPagePhase) = 4;
    page_word(kPageStep) = 2;
    run_page_task(ctx);
    page_word(kPageStep) = 3;
    calls().clear();
    g_showing.stage = Stage::open;
    g_showing.second_start = now;
    nx::print(stdout, "Sample PC page: page open on the Display tab for %lld s (registered %u)\n",
              static_cast<long long>(page_seconds()), pc_page_active());
    // A bench-pad player finds this process's pad block by its number.
    nx::print(stdout, "Sample PC page: bench pad of process %lu\n",
              static_cast<unsigned long>(GetCurrentProcessId()));
    std::fflush(stdout);
}

void close_page(GuestContext* ctx, uint64_t now, const char* how) {
    page_word(kPageStep) = 4;
    run_page_task(ctx);
    calls().clear();
    g_showing.stage = Stage::lingering;
    g_showing.closed_at = now;
    nx::print(stdout, "Sample PC page: page %s (registered %u)\n", how, pc_page_active());
    std::fflush(stdout);
}

// One running frame, and the lines of every second that ended with it.
void page_frame(GuestContext* ctx, uint64_t now) {
    Showing& s = g_showing;
    update_sample_pad();
    update_steps().clear();
    run_page_task(ctx);
    run_dialog_update();
    for (const GuestCallRecord& r : calls()) s.draws += r.address == kTextDraw ? 1 : 0;
    calls().clear();
    // A saved page leaves the options screen: the game's own path after a
    // save, which the sample takes by closing the page with the save kept.
    bool saved = false;
    for (const PageUpdateStep& step : update_steps())
        saved = saved || step.action == PageUpdateAction::save_and_leave;
    const std::vector<std::u16string>& made = made_texts();
    for (; s.made_seen < made.size(); ++s.made_seen, ++s.made)
        nx::print(stdout, "Sample PC page: second %lld made \"%s\"\n",
                  static_cast<long long>(s.second), ascii(made[s.made_seen]).c_str());
    while (s.stage == Stage::open && now - s.second_start >= kSecondMs) {
        nx::print(stdout, "Sample PC page: second %lld: %llu text draws, %zu text objects made\n",
                  static_cast<long long>(s.second), static_cast<unsigned long long>(s.draws),
                  s.made);
        s.draws = 0;
        s.made = 0;
        s.second_start += kSecondMs;
        if (s.second++ == page_seconds()) close_page(ctx, now, "closed");
    }
    if (const uint32_t tab = page_word(kPageTab); tab != s.tab && s.stage == Stage::open) {
        s.tab = tab;
        nx::print(stdout, "Sample PC page: tab %u\n", tab);
    }
    if (saved && s.stage == Stage::open) close_page(ctx, now, "saved and left");
    std::fflush(stdout);
}

void sample_pc_page(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    Showing& s = g_showing;
    const uint64_t now = services().tick_ms();
    if (page_seconds() == 0) s.stage = Stage::done;
    switch (s.stage) {
    case Stage::waiting:
        open_page(ctx, now);
        break;
    case Stage::open:
        page_frame(ctx, now);
        break;
    case Stage::lingering:
        if (now - s.closed_at >= kLingerMs) s.stage = Stage::done;
        break;
    case Stage::done:
        break;
    }
    ctx->x[30] = saved_lr;
    ctx->x[0] = s.stage == Stage::done ? 0 : 1;
}

const nx::fixture::GuestFunctions showing_functions{{kSamplePcPage, &sample_pc_page}};

} // namespace
} // namespace nx::options::fake
