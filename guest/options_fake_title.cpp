// The fake game's title sequence, around the title hooks.
#include "guest/options_fake_title.h"

#include "guest/guest_functions.h"
#include "guest/options_fake.h"
#include "nx/core/address_space.h"
#include "nx/core/console.h"
#include "nx/core/dispatch.h"
#include "nx/options/guest_call.h"
#include "nx/options/guest_words.h"
#include "nx/options/pad.h"
#include "nx/options/services.h"
#include "nx/options/slot_text.h"
#include "nx/options/title_ease.h"
#include "nx/options/title_menu.h"
#include "nx/options/title_sequence.h"
#include "nx/pace/pace.h"

#include <bit>
#include <cstdlib>
#include <cstring>

namespace nx::options::fake {
namespace {

// The title's own data lies inside the block that reset_title commits, zeroes and fills again, so
// nothing kept at these addresses outlives a reset.
constexpr uint64_t kLayoutManager = kTitleObjects + 0x100;
constexpr uint64_t kHandle = kTitleObjects + 0x200;
constexpr uint64_t kHandleTable = kTitleObjects + 0x300;
constexpr uint64_t kValueObject = kTitleObjects + 0x400;
constexpr uint64_t kStateWord = kTitleObjects + 0x500;
constexpr uint64_t kSavedSelection = kTitleObjects + 0x508;
// This is a function's address, not data: reset_title stores it at +0x30 of the handle's table,
// and the functions table binds it to handle_element.
constexpr uint64_t kHandleElement = 0x7000f20030;
// These two words lie outside the zeroed block. Each holds the address of a word inside it, so
// sequence_main needs two loads to reach the state or the saved selection.
constexpr uint64_t kStatePointer = 0x7000cc9068;
constexpr uint64_t kSavedSelectionPointer = 0x7000ccb9f8;
constexpr uint64_t kWhite = kTitleObjects + 0x600; // the game's row colour
constexpr uint64_t kIntroShown = 0xac;
constexpr uint64_t kAttractCount = 0x2ec;
constexpr int kRows = 6;

TitleScript g_script;

GuestContext copy_of(const GuestContext* ctx) {
    GuestContext c;
    std::memcpy(&c, ctx, sizeof c);
    return c;
}

// The answer is dropped here. Code that needs X0 back, such as the attract loop, copies the
// context and dispatches it itself.
void call(GuestContext* ctx, uint64_t function, std::initializer_list<uint64_t> x,
          std::initializer_list<float> v = {}) {
    call_guest(*ctx, function, x, v);
}

// A float argument sits in the low 32 bits of its V register; the cast drops the rest before the
// bits are read as a float.
float v_lane(const GuestContext* ctx, int i) {
    return std::bit_cast<float>(static_cast<uint32_t>(ctx->v[i].lo));
}

// The layout element and its value functions.
void find_element(GuestContext* ctx) {
    // Recording comes first because X0 is both an argument and the answer, and the next statement
    // overwrites it.
    record(kFindLayoutElement, ctx);
    // Both arguments must match, or the lookup fails as it does with missing at 1. With missing at
    // 2 this step succeeds and handle_element gives the 0 instead.
    ctx->x[0] =
        g_script.missing == 1 || ctx->x[1] != kTitleLayoutElement || ctx->x[0] != kLayoutManager
            ? 0
            : kHandle;
}
void handle_element(GuestContext* ctx) {
    record(kHandleElement, ctx);
    ctx->x[0] = g_script.missing == 2 ? 0 : kTitleElement;
}
void value_object(GuestContext* ctx) {
    record(kLayoutValueObject, ctx);
    // X0 must be the word that reset_title put at +0x468 of the element; another value gets 0
    // rather than the value object.
    ctx->x[0] = ctx->x[0] == read<uint64_t>(kTitleElement + 0x468) ? kValueObject : 0;
}
void read_value(GuestContext* ctx) {
    record(kReadLayoutValue, ctx);
    ctx->v[0] = {std::bit_cast<uint32_t>(g_script.start_value), 0};
}
void set_element_value(GuestContext* ctx) {
    record(kSetElementValue, ctx);
    g_script.values.push_back(v_lane(ctx, 0));
}
void recorded(GuestContext* ctx) {
    // One body serves several table entries, so the address comes from PC and not from a constant.
    record(ctx->pc, ctx);
}
void screen_set_up(GuestContext* ctx) {
    record(ctx->pc, ctx);
    g_script.log.push_back(ctx->pc == kTitleScreenSetUp ? "layout-call"
                           : ctx->pc == kTitleAfterEase ? "after-ease"
                                                        : "own-set-up");
}
void interface_sound(GuestContext* ctx) {
    record(kPlayInterfaceSound, ctx);
    g_script.sounds.push_back(static_cast<uint32_t>(ctx->x[0]));
}
void frame_time(GuestContext* ctx) {
    ctx->v[0] = {std::bit_cast<uint32_t>(g_script.frame_time), 0};
}
void wait_frame(GuestContext* ctx) {
    record(kWaitNextFrame, ctx);
    title_wait_frame();
}

// The title functions.
void logo(GuestContext* ctx) {
    record(kTitleLogo, ctx);
    g_script.log.push_back("logo");
    // V0 is in seconds at 30 counts each: 4.0 gives 120 shown and a fade from 110. The subtraction
    // is unsigned, so V0 has to give at least 10 counts.
    const auto shown = static_cast<uint32_t>(v_lane(ctx, 0) * 30.0f);
    const uint32_t fade_at = shown - 10;
    const uint64_t first = g_script.waits;
    uint32_t count = 0, fade = 0;
    bool fading = false;
    for (;;) {
        const PadRecord* pad = pad_record();
        const uint32_t pressed = pad != nullptr ? pad->pressed : 0;
        // A skip starts the fade rather than ending the logo. Pressed at count 15, with a step of
        // 1, it gives 15 waits and then the 9 of the fade, 24 in all.
        if (!fading && count >= kTitleSkipMinimum &&
            (title_skip_word(ctx, pressed) & kTitleSkipButtons) != 0)
            fading = true;
        // The count stops at fade_at, and the logo stays there, waiting frame by frame, until the
        // gate hook answers nonzero.
        if (!fading && count >= fade_at && title_logo_fade_gate() != 0) fading = true;
        if (fading) {
            // The tenth fade step leaves before its wait, so a fade costs 9 waits. With a step of
            // 1 and an open gate, a 4 second logo takes 110 + 9 = 119.
            if (++fade >= 10) break;
        } else if (count < fade_at) {
            // The hook decides how far the count moves in a pass, while the fade above moves by
            // one each pass.
            count += title_logo_count_step();
        }
        title_wait_frame();
    }
    g_script.logo_frames.push_back(g_script.waits - first);
}

void movie(GuestContext* ctx) {
    record(kTitleMovie, ctx);
    // The busy test is read on entry, so title_opening_movie_busy(1) has to come before the call,
    // as it does in sequence_main.
    g_script.busy_seen.push_back(nx::pace::story_movie_or_ui_busy());
    g_script.log.push_back("movie busy=" + std::to_string(g_script.busy_seen.back()));
    const uint64_t first = g_script.waits;
    // The game's two play loops: the picture's start, then the rest.
    for (uint32_t loop = 0; loop < 2; ++loop) {
        for (uint32_t frame = 0; frame < kTitleMovieFrames / 2; ++frame) {
            const PadRecord* pad = pad_record();
            const uint32_t pressed = pad != nullptr ? pad->pressed : 0;
            // Frames are numbered across both loops of 60: frame 5 of the second is 65. The skip
            // minimum therefore covers the whole movie and does not start again.
            const uint32_t played = loop * (kTitleMovieFrames / 2) + frame;
            // A skip returns before its frame's wait, so one held from the start leaves 15 in
            // movie_frames; a full play leaves 120.
            if (played >= kTitleSkipMinimum &&
                (title_skip_word(ctx, pressed) & kTitleSkipButtons) != 0) {
                g_script.movie_frames.push_back(g_script.waits - first);
                return;
            }
            title_wait_frame();
        }
    }
    g_script.movie_frames.push_back(g_script.waits - first);
}

void press_any_button(GuestContext* ctx) {
    record(kTitlePressAnyButton, ctx);
    // The menu and both times are taken before the hooks and calls below get the context, since
    // the wait at the end still needs them.
    const uint64_t menu = ctx->x[0];
    const float v0 = v_lane(ctx, 0), v1 = v_lane(ctx, 1);
    const uint32_t eased = title_press_entry(ctx);
    g_script.log.push_back("press ease=" + std::to_string(eased));
    if (title_press_eased() == 0)
        call(ctx, kTitleScreenSetUp, {menu, 8, kTitleScreenSetUpArgument});
    // The hook is asked again for each part, so an ease that takes effect midway drops only the
    // waits still to come.
    for (int part = 0; part < 3; ++part)
        if (title_press_eased() == 0) title_wait_frame();
    if (title_press_after_build(ctx) == 0) {
        call(ctx, kTitleOwnSetUp, {menu, read<uint32_t>(menu + kAttractCount)});
        for (int i = 0; i < 20; ++i) title_wait_frame();
    }
    // The entry is pushed before the wait with over still false, so a callback run during it can
    // tell a wait in progress from a finished one.
    g_script.press_waits.push_back({g_script.waits, 0, title_press_ticks(v0, v1), false, 0});
    const uint32_t pressed = title_press_wait(ctx, v0, v1);
    TitleScript::PressWait& wait = g_script.press_waits.back();
    wait.ended = g_script.waits;
    wait.over = true;
    wait.pressed = pressed;
    ctx->x[0] = pressed;
}

void rows_refresh(GuestContext* ctx) {
    record(kTitleRowsRefresh, ctx);
    g_script.refresh_cursors.push_back(static_cast<uint16_t>(ctx->x[1]));
    const auto count = static_cast<uint32_t>(ctx->x[3]);
    for (uint32_t row = 0; row < count; ++row) {
        // The hook may give another address in place of the white one. What is logged is the
        // colour's address, not its value, and each row gets a call even if its colour is
        // unchanged.
        const uint64_t colour = title_row_colour(count, row, kWhite);
        g_script.row_colours.push_back(colour);
        call(ctx, kTitleRowColour, {ctx->x[0], colour});
    }
}

void sound(GuestContext* ctx, uint32_t id) {
    g_script.sounds.push_back(id);
    play_sound(*ctx, id);
}

// The game's cursor move: the target as the hook gives it, the rows, the
// sound, the cursor word.
void cursor_move(GuestContext* ctx, int32_t cursor, int32_t target) {
    const uint64_t menu = ctx->x[0], field = ctx->x[1];
    const auto count = static_cast<uint32_t>(ctx->x[3]);
    // The hook has the last word on the target. The field's distance from the menu object tells it
    // which cursor word is moving.
    target = title_menu_cursor_target(field - menu, count, cursor, target);
    call(ctx, kTitleRowsRefresh, {menu, static_cast<uint16_t>(target), ctx->x[2], count});
    sound(ctx, kTitleCursorSound);
    // The word changes last, so the rows refresh and the sound still run with the old cursor in
    // memory and take the new one from X1.
    write<int16_t>(field, static_cast<int16_t>(target));
    ctx->x[0] = 0;
}

// X0 answers 0 for nothing chosen, a cursor move included, 1 for a confirm and 2 for back, unless
// the hook returns a value of its own.
void cursor_step(GuestContext* ctx) {
    record(kTitleCursorStep, ctx);
    const TitleStep d = title_menu_cursor_step(ctx);
    const uint64_t menu = ctx->x[0], field = ctx->x[1];
    const auto count = static_cast<int32_t>(ctx->x[3]);
    const int32_t cursor = read<int16_t>(field);
    uint32_t w = 0;
    switch (d.action) {
    case TitleStepAction::return_now:
        ctx->x[0] = d.value;
        return;
    case TitleStepAction::move:
        // The hook's target goes straight to the move, past the range checks that the up and down
        // buttons get below.
        return cursor_move(ctx, cursor, static_cast<int32_t>(d.value));
    case TitleStepAction::unchanged: {
        const PadRecord* pad = pad_record();
        w = pad != nullptr ? pad->pressed : 0;
        break;
    }
    case TitleStepAction::go_on:
        // The hook's word stands in for the pad's pressed buttons, and the tests below treat it
        // the same way.
        w = d.value;
        break;
    }
    // Up comes before down, confirm and back when several are pressed. There is no wrap: with 6
    // rows, down at cursor 5 falls through to the later tests.
    if ((w & kUp) != 0 && cursor > 0) return cursor_move(ctx, cursor, cursor - 1);
    if ((w & kDown) != 0 && cursor + 1 < count) return cursor_move(ctx, cursor, cursor + 1);
    if ((w & kConfirm) != 0 && g_script.accepts_confirm) {
        ctx->x[0] = 1;
        return;
    }
    if ((w & kBack) != 0) {
        // A back the hook allows at once returns without a sound. Otherwise bit 0 of X4 has to
        // permit it, and the sound plays.
        if (title_back_at_once(field - menu, static_cast<uint32_t>(count)) != 0) {
            ctx->x[0] = 2;
            return;
        }
        if ((ctx->x[4] & 1) != 0) {
            sound(ctx, kTitleBackSound);
            ctx->x[0] = 2;
            return;
        }
    }
    ctx->x[0] = 0;
}

void menu_opening(GuestContext* ctx, uint64_t menu) {
    sound(ctx, kTitleOpenSound);
    call(ctx, kTitleRowsRefresh,
         {menu, static_cast<uint16_t>(read<int16_t>(menu + kTitleMainCursor)), kTitleItems, 6});
}

void menu_loop(GuestContext* ctx) {
    record(kTitleMenuLoop, ctx);
    g_script.log.push_back("menu-loop");
    const uint64_t menu = ctx->x[0];
    title_menu_loop_enter(ctx, menu);
    menu_opening(ctx, menu);
    for (;;) {
        // The poll comes before the cursor step, so a nonzero answer ends the loop without that
        // pass's buttons being used.
        if (title_menu_poll(ctx) != 0) break;
        GuestContext c = copy_of(ctx);
        c.x[0] = menu;
        c.x[1] = menu + kTitleMainCursor;
        c.x[2] = kTitleItems;
        c.x[3] = 6;
        // With the flags at 0, a press of back gives 2 here only if title_back_at_once allows it.
        c.x[4] = 0;
        cursor_step(&c);
        if (c.x[0] == 0) {
            title_wait_frame();
            continue;
        }
        if (c.x[0] == 2) {
            // After the back path the menu opens again, sound and rows, with the cursor read
            // afresh from its word. No frame is waited before the next poll.
            title_menu_back_path(ctx, menu, kTitleItems);
            menu_opening(ctx, menu);
            continue;
        }
        const auto entry = static_cast<uint32_t>(read<int16_t>(menu + kTitleMainCursor));
        // A 0 from the hook means the handler is not to run; the loop waits one frame and goes on.
        if (title_menu_entry(ctx, menu, entry) == 0) {
            title_wait_frame();
            continue;
        }
        GuestContext h = copy_of(ctx);
        h.x[0] = menu;
        // Handlers lie 0x10 apart: entry 5 is at +0x50. The functions table has none at +0x40, so
        // entry 4 must be dealt with by the hook before this point.
        h.pc = kTitleHandlers + 0x10 * entry;
        dispatch(&h);
        if (title_menu_after_entry(ctx, menu, h.x[0]) != 0) break;
    }
}

void entry_handler(GuestContext* ctx) {
    record(ctx->pc, ctx);
    const auto entry = static_cast<uint32_t>((ctx->pc - kTitleHandlers) / 0x10);
    g_script.handlers_run.push_back(entry);
    // An entry past the end of the scripted results answers 0, so a script needs to list them only
    // as far as the last one it cares about.
    ctx->x[0] = entry < g_script.handler_results.size() ? g_script.handler_results[entry] : 0;
}

void sequence_main(GuestContext* ctx) {
    record(kTitleSequenceMain, ctx);
    const uint64_t menu = ctx->x[0];
    title_sequence_enter(ctx);
    const uint32_t state = read<uint32_t>(read<uint64_t>(kStatePointer));
    // The logos and movie need all three: no skip from the hook, a state of 0 and a clear intro
    // byte. The byte is set afterwards, so a second run on the same menu leaves them out.
    if (title_sequence_skip_intro() == 0 && state == 0 && read<uint8_t>(menu + kIntroShown) == 0) {
        for (float seconds : {4.0f, 3.0f, 2.0f}) call(ctx, kTitleLogo, {menu}, {seconds});
        title_opening_movie_busy(1);
        call(ctx, kTitleMovie, {menu});
        title_opening_movie_busy(0);
        write<uint8_t>(menu + kIntroShown, 1);
    }
    const int16_t saved = read<int16_t>(read<uint64_t>(kSavedSelectionPointer));
    if (title_attract_allowed(saved) != 0) {
        for (;;) {
            // Each round starts from a fresh copy, with both times set again, because the screen
            // leaves its answer in X0.
            GuestContext c = copy_of(ctx);
            c.x[0] = menu;
            c.v[0] = {std::bit_cast<uint32_t>(g_script.attract_seconds), 0};
            c.v[1] = {std::bit_cast<uint32_t>(0.0f), 0};
            c.pc = kTitlePressAnyButton;
            dispatch(&c);
            // Bit 0 of the pressed buttons ends the attract loop. Without it the movie plays again
            // and the attract count goes up by one for the next screen's set-up.
            if ((c.x[0] & 1) != 0) break;
            g_script.log.push_back("attract");
            title_opening_movie_busy(1);
            call(ctx, kTitleMovie, {menu});
            title_opening_movie_busy(0);
            write<uint32_t>(menu + kAttractCount, read<uint32_t>(menu + kAttractCount) + 1);
        }
    }
    // The menu loop may be held back by its hook, but the leave hook runs either way and closes
    // what title_sequence_enter began.
    if (title_menu_loop_held(ctx) == 0) call(ctx, kTitleMenuLoop, {menu});
    title_sequence_leave(ctx);
}

const nx::fixture::GuestFunctions functions{
    {kFindLayoutElement, &find_element},
    {kHandleElement, &handle_element},
    {kLayoutPrepare, &recorded},
    {kLayoutAttach, &recorded},
    {kLayoutValueObject, &value_object},
    {kReadLayoutValue, &read_value},
    {kWriteLayoutValue, &recorded},
    {kLayoutSettle, &recorded},
    {kSetElementValue, &set_element_value},
    {kTitleScreenSetUp, &screen_set_up},
    {kTitleAfterEase, &screen_set_up},
    {kTitleOwnSetUp, &screen_set_up},
    {kPlayInterfaceSound, &interface_sound},
    {kWaitNextFrame, &wait_frame},
    {kGameFrameTime, &frame_time},
    {kTitleSequenceMain, &sequence_main},
    {kTitleLogo, &logo},
    {kTitleMovie, &movie},
    {kTitlePressAnyButton, &press_any_button},
    {kTitleMenuLoop, &menu_loop},
    {kTitleCursorStep, &cursor_step},
    {kTitleRowsRefresh, &rows_refresh},
    {kTitleRowColour, &recorded},
    {kTitleHandlers + 0x00, &entry_handler},
    {kTitleHandlers + 0x10, &entry_handler},
    {kTitleHandlers + 0x20, &entry_handler},
    {kTitleHandlers + 0x30, &entry_handler},
    {kTitleHandlers + 0x50, &entry_handler},
};

uint32_t title_query(uint32_t kind) {
    // The bound keeps the index inside the eight answers, which come from the options script and
    // not from the title's.
    return kind < 8 ? script().query[kind] : 0;
}
// Code 46 logs each argument in order and answers whether it was nonzero; code 45 gives the
// scripted key, and other codes 0.
int64_t title_control(uint32_t code, int32_t argument) {
    if (code == 46) {
        g_script.capture.push_back(argument);
        return argument != 0 ? 1 : 0;
    }
    if (code == 45) return g_script.held_key;
    return 0;
}
const char* no_name(bool, int32_t) {
    return "";
}
const char* no_key(int32_t) {
    return "";
}
uint32_t players() {
    return g_script.two_players;
}
void quit() {
    ++g_script.quits;
}
// This clock stands still, so time read from it never passes under the scripted services.
uint64_t zero_clock() {
    return 0;
}

// The table is filled by position, so its order has to follow the fields of Services.
const Services kTitleServices{&title_query, &title_control, &no_name,   &no_key,
                              &players,     &quit,          &zero_clock};

} // namespace

TitleScript& title_script() {
    return g_script;
}

void reset_title(PageServices over) {
    // The static makes the commit happen once in the process; later resets only clear the memory.
    static const bool committed = nx::commit_guest_range(kTitleObjects, 0x10000);
    (void)committed;
    std::memset(reinterpret_cast<void*>(kTitleObjects), 0, 0x10000);
    // This is an assignment to the same object, so a reference from title_script() stays valid,
    // though its callback and logs are gone.
    g_script = {};
    // The application object (the options page's) holds the layout manager.
    const uint64_t app = call_guest(caller(), kApplicationObject, {}).x0;
    write<uint64_t>(app + 0x58, kLayoutManager);
    write<uint64_t>(kHandle, kHandleTable);
    write<uint64_t>(kHandleTable + 0x30, kHandleElement);
    write<uint64_t>(kTitleElement + 0x468, kTitleObjects + 0x480);
    write<uint64_t>(kStatePointer, kStateWord);
    write<uint64_t>(kSavedSelectionPointer, kSavedSelection);
    // The block was just zeroed, and 0 would read as a saved choice of the first entry, so -1 is
    // written out.
    write<int16_t>(kSavedSelection, -1);
    // Five rows with the game's texts; entry 4's row is the fourth node.
    write<uint64_t>(kTitleMenu + kTitleMenuRows, title_row_node(0));
    for (int i = 0; i < kRows - 1; ++i) {
        const uint64_t node = title_row_node(i);
        // Each node begins with the address of the next. Node 3 links to node 4, and node 4, the
        // last of the five, gets 0.
        write<uint64_t>(node, i + 1 < kRows - 1 ? title_row_node(i + 1) : 0);
        write<uint64_t>(node + kTitleRowNodeText, kTitleObjects + 0x5000 + 0x40 * i);
    }
    write<int32_t>(kTitleItems + kTitleItemSize * kTitleLeaveEntry + kTitleItemRow, 3);
    if (over == PageServices::real) return;
    set_services_for_testing(&kTitleServices);
    title_sequence_reset_for_testing();
}

int16_t& title_cursor(uint64_t offset) {
    // The reference goes straight into guest memory, so a write through it is what the next cursor
    // step reads.
    return *reinterpret_cast<int16_t*>(kTitleMenu + offset);
}

uint64_t title_row_node(int index) {
    return kTitleRowNodes + 0x40 * static_cast<uint64_t>(index);
}

uint64_t run_title(uint64_t function) {
    // The caller's context is copied, so registers changed in the run do not carry over to the
    // next one.
    GuestContext c = caller();
    c.x[0] = kTitleMenu;
    c.pc = function;
    dispatch(&c);
    return c.x[0];
}

uint64_t run_cursor_step(uint64_t offset, uint32_t count, uint64_t flags) {
    GuestContext c = caller();
    c.x[0] = kTitleMenu;
    // The step gets the address of the cursor word and takes the menu object off it again to find
    // this offset.
    c.x[1] = kTitleMenu + offset;
    c.x[2] = kTitleItems;
    c.x[3] = count;
    c.x[4] = flags;
    c.pc = kTitleCursorStep;
    dispatch(&c);
    return c.x[0];
}

void title_wait_frame() {
    const uint64_t wait = ++g_script.waits;
    if (wait > g_script.wait_limit) {
        nx::print(stderr, "fake title: %llu frame waits, a loop that never ends\n",
                  static_cast<unsigned long long>(wait));
        std::abort();
    }
    GateInputs& g = gates();
    g.high_rate = g_script.high_rate ? 1 : 0;
    // With tick_every at 3, waits 3, 6 and 9 tick. Testing for 1 or less first makes each wait
    // tick and keeps a 0 out of the remainder.
    g.tick = g_script.tick_every <= 1 || wait % g_script.tick_every == 0 ? 1 : 0;
    // The callback comes after the gates are set, so it can override them for this frame, and it
    // gets the wait's number, counted from 1.
    if (g_script.on_frame) g_script.on_frame(wait);
}

} // namespace nx::options::fake
