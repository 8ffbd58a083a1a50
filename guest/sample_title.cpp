// The sample plays the title sequence the way the game runs its title task:
// the fake game's title functions (guest/options_fake_title.cpp), with their
// hooks where the game's code has them, on a guest fiber of their own that
// goes back to the sample's loop at every frame wait and resumes in the next
// pass, so each game frame is one presented frame over the real window,
// controls and pacing. The pad record is player 1's, the leave question opens
// in the fake game's own dialog, the layout element's frame time is the
// game's, and entries 0 to 3 and 5 start the game (their handlers leave the
// menu), which ends the sequence; the sample then goes on as without it.
// What a player would see is printed instead, one "Sample title:" line per
// event.
#include "guest/sample_title.h"

#include "guest/guest_functions.h"
#include "guest/options_fake.h"
#include "guest/options_fake_pad.h"
#include "guest/options_fake_page.h"
#include "guest/options_fake_title.h"
#include "nx/core/console.h"
#include "nx/core/dispatch.h"
#include "nx/core/env_switch.h"
#include "nx/core/guest_addresses.h"
#include "nx/options/display_apply.h"
#include "nx/options/guest_call.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/services.h"
#include "nx/options/title_menu.h"
#include "nx/options/title_sequence.h"
#include "nx/pace/gates.h"
#include "nx/pace/pace.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace nx::sample {
namespace {

using nx::GuestContext;
namespace fk = nx::options::fake;

// switch NX_SAMPLE_TITLE [off]: Present: the built-in sample plays the fake game's title sequence
// (three logos, the opening movie, press any button with its attract loop, the title menu with its
// leave question) over the real window and controls while it presents, before it ends; read once.
bool title_on() {
    static const bool on = nx::env::present("NX_SAMPLE_TITLE");
    return on;
}

// The title task's fiber object and stack, in the title objects' memory past
// everything the fake game lays out there.
constexpr uint64_t kTaskFiber = fk::kTitleObjects + 0x8000;
constexpr uint64_t kTaskStack = fk::kTitleObjects + 0x9000;
constexpr uint64_t kTaskStackSize = 0x6000;
// The attract loop's screen waits this long before the movie replays, so
// that a sample run sees one time-out.
constexpr float kAttractSeconds = 1.0f;

struct Playing {
    bool started = false;
    bool ended = false;  // the title sequence's main function returned
    GuestContext task{}; // the task's own context, to yield with
    size_t log_seen = 0; // of the fake's log, those already printed
    size_t logos_ended = 0;
    size_t movies_ended = 0;
    size_t values_seen = 0;
    size_t refreshes_seen = 0;
    size_t colours_seen = 0;
    size_t sounds_seen = 0;
    size_t made_seen = 0;
    size_t waits_seen = 0;   // press waits whose start was printed
    size_t waits_ended = 0;  // and whose end was
    size_t wait_counted = 0; // the press wait the ticks below belong to
    uint64_t wait_ticks = 0; // ticks due in the frames of that wait
    int16_t cursor = 0;
    int32_t dialog_kind = 0;
};
Playing g;

template <typename T> T at(uint64_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}
template <typename T> void put(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

std::string ascii(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    return out;
}

// The game's frame wait: back to the sample's loop until the next pass.
void yield_frame(uint64_t) {
    GuestContext y;
    std::memcpy(&y, &g.task, sizeof y);
    y.x[0] = 0;
    y.pc = nx::kGuestFiberSwitch;
    nx::dispatch(&y);
    // A new frame. The wait for a press counts the ticks due in it: seen here
    // too, so that the line can tell ticks from frames.
    const auto& waits = fk::title_script().press_waits;
    if (waits.empty() || waits.back().over) return;
    if (waits.size() != g.wait_counted) {
        g.wait_counted = waits.size();
        g.wait_ticks = 0;
    }
    g.wait_ticks += nx::options::gate_inputs().tick != 0 ? 1 : 0;
}

void title_task(GuestContext* ctx) {
    std::memcpy(&g.task, ctx, sizeof g.task);
    GuestContext c;
    std::memcpy(&c, ctx, sizeof c);
    c.x[0] = fk::kTitleMenu;
    c.pc = fk::kTitleSequenceMain;
    nx::dispatch(&c);
    g.ended = true;
    ctx->x[0] = 0; // no fiber to run next: back to the thread's own flow
}

void start() {
    fk::reset_page(fk::PageServices::real);
    fk::page_script().live_dialog = true;
    fk::set_message(nx::options::kHostQuestionMessage, 2, true);
    fk::reset_title(fk::PageServices::real);
    fk::TitleScript& s = fk::title_script();
    s.attract_seconds = kAttractSeconds;
    s.wait_limit = ~uint64_t{0}; // the title waits for the player as long as it takes
    s.handler_results = {1, 1, 1, 1, 1, 1};
    s.on_frame = &yield_frame;
    std::memset(reinterpret_cast<void*>(kTaskFiber), 0, 0x80);
    put<uint64_t>(kTaskFiber + nx::kFiberEntryOffset, kSampleTitleTask);
    put<uint64_t>(kTaskFiber + nx::kFiberArgumentOffset, 0);
    put<uint64_t>(kTaskFiber + nx::kFiberStackBaseOffset, kTaskStack);
    put<uint64_t>(kTaskFiber + nx::kFiberStackSizeOffset, kTaskStackSize);
    g.started = true;
    g.cursor = fk::title_cursor();
    nx::print(stdout, "Sample title: title sequence on its task, menu object 0x%llx\n",
              static_cast<unsigned long long>(fk::kTitleMenu));
}

void print_rows(const fk::TitleScript& s) {
    for (; g.refreshes_seen < s.refresh_cursors.size(); ++g.refreshes_seen) {
        // Six rows a refresh: the main list's.
        std::string grey;
        for (size_t row = 0; row < 6 && g.colours_seen + row < s.row_colours.size(); ++row)
            if (s.row_colours[g.colours_seen + row] ==
                reinterpret_cast<uint64_t>(&nx::options::kTitleGrey))
                grey += (grey.empty() ? "" : " ") + std::to_string(row);
        g.colours_seen += 6;
        const uint16_t cursor = s.refresh_cursors[g.refreshes_seen];
        nx::print(stdout,
                  "Sample title: rows refreshed, cursor %d, two players %u, grey rows [%s]\n",
                  cursor == 0xffff ? -1 : static_cast<int>(cursor),
                  nx::options::services().two_players_connected(), grey.c_str());
    }
}

void print_press_waits(const fk::TitleScript& s) {
    for (; g.waits_seen < s.press_waits.size(); ++g.waits_seen) {
        // The ease, when there was one, is over once the wait begins.
        if (g.values_seen < s.values.size()) {
            nx::print(stdout, "Sample title: layout eased back from %g to %g in %zu values\n",
                      s.values[g.values_seen], s.values.back(), s.values.size() - g.values_seen);
            g.values_seen = s.values.size();
        }
        nx::print(stdout, "Sample title: waiting for a press, at most %lld ticks\n",
                  static_cast<long long>(s.press_waits[g.waits_seen].ticks));
    }
    for (; g.waits_ended < s.press_waits.size() && s.press_waits[g.waits_ended].over;
         ++g.waits_ended) {
        const fk::TitleScript::PressWait& w = s.press_waits[g.waits_ended];
        const uint64_t ticks = g.wait_counted == g.waits_ended + 1 ? g.wait_ticks : 0;
        nx::print(stdout, "Sample title: press any button %s after %llu ticks in %llu presents\n",
                  w.pressed != 0 ? "pressed" : "timed out", static_cast<unsigned long long>(ticks),
                  static_cast<unsigned long long>(w.ended - w.began));
    }
}

// What this pass of the title did, as lines.
void report(const GuestContext* ctx) {
    const fk::TitleScript& s = fk::title_script();
    for (; g.logos_ended < s.logo_frames.size(); ++g.logos_ended)
        nx::print(stdout, "Sample title: logo %zu ended after %llu presents\n", g.logos_ended + 1,
                  static_cast<unsigned long long>(s.logo_frames[g.logos_ended]));
    for (; g.movies_ended < s.movie_frames.size(); ++g.movies_ended)
        nx::print(stdout, "Sample title: movie ended after %llu presents, busy %d after it\n",
                  static_cast<unsigned long long>(s.movie_frames[g.movies_ended]),
                  nx::pace::story_movie_or_ui_busy());
    print_press_waits(s);
    // What began in this frame, after what ended in it.
    for (; g.log_seen < s.log.size(); ++g.log_seen) {
        const std::string& e = s.log[g.log_seen];
        if (e == "logo" || e == "menu-loop" || e == "attract" || e.rfind("press", 0) == 0 ||
            e.rfind("movie", 0) == 0)
            nx::print(stdout, "Sample title: %s\n", e.c_str());
    }
    print_rows(s);
    for (; g.sounds_seen < s.sounds.size(); ++g.sounds_seen)
        nx::print(stdout, "Sample title: sound %u\n", s.sounds[g.sounds_seen]);
    const std::vector<std::u16string>& made = fk::made_texts();
    for (; g.made_seen < made.size(); ++g.made_seen)
        nx::print(stdout, "Sample title: made \"%s\"\n", ascii(made[g.made_seen]).c_str());
    if (const int16_t cursor = fk::title_cursor(); cursor != g.cursor) {
        g.cursor = cursor;
        nx::print(stdout, "Sample title: cursor %d\n", cursor);
    }
    if (const int32_t kind = nx::options::pc_page_state().dialog_kind; kind != g.dialog_kind) {
        if (kind == 1)
            nx::print(stdout, "Sample title: leave question open\n");
        else
            nx::print(stdout, "Sample title: leave question answered %lld\n",
                      static_cast<long long>(static_cast<int64_t>(
                          nx::options::call_guest(*ctx, nx::options::kDialogResult, {}).x0)));
        g.dialog_kind = kind;
    }
    if (g.ended)
        nx::print(stdout, "Sample title: title sequence ended (active %u, handlers run %zu)\n",
                  nx::options::title_sequence_active(), s.handlers_run.size());
    std::fflush(stdout);
}

void sample_title(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    if (!title_on() || g.ended) {
        ctx->x[0] = 0;
        return;
    }
    if (!g.started) start();
    // The game's frame before its tasks: player 1's pad record, then the
    // dialog task, and the frame time the layout ease reads.
    fk::update_sample_pad();
    fk::run_dialog_update();
    fk::title_script().frame_time = at<float>(nx::pace::kGameFrameTime);
    GuestContext c;
    std::memcpy(&c, ctx, sizeof c);
    c.x[0] = kTaskFiber;
    c.pc = nx::kGuestFiberSwitch;
    nx::dispatch(&c);
    report(ctx);
    fk::calls().clear();
    ctx->x[30] = saved_lr;
    ctx->x[0] = g.ended ? 0 : 1;
}

const nx::fixture::GuestFunctions title_functions{{kSampleTitle, &sample_title},
                                                  {kSampleTitleTask, &title_task}};

} // namespace
} // namespace nx::sample
