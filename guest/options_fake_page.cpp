// The fake game's options page, around the PC page's hooks.
#include "guest/options_fake_page.h"

#include "guest/guest_functions.h"
#include "guest/options_fake.h"
#include "nx/core/address_space.h"
#include "nx/options/confirm_dialog.h"
#include "nx/options/display_apply.h"
#include "nx/options/guest_call.h"
#include "nx/options/guest_words.h"
#include "nx/options/pad.h"
#include "nx/options/page_draw_patches.h"
#include "nx/options/pc_filters.h"
#include "nx/options/pc_page_catalogue.h"
#include "nx/options/pc_page_draw.h"
#include "nx/options/pc_page_pointer.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/services.h"
#include "nx/options/slot_text.h"
#include "nx/options/title_sequence.h"
#include "nx/settings/settings.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace nx::options::fake {
namespace {

// Plays the game's side of the options page so the PC page's hooks can be run without the game.
// The table further down binds guest addresses to host functions; most log the call with record(),
// then do a small part of the game's work and call the hooks at their places in it. A run enters
// through run_main_step or run_dialog_update, and a state word in guest memory picks what happens.
// Scripted answers come from g_script, while results gather there and in the vectors beside it.
// reset_page must run first, since it commits the memory and lays out the pointers that the other
// functions follow. drawn_calls turns the log back into text.
constexpr uint64_t kApp = kPageObjects + 0x4000;
constexpr uint64_t kTextOwner = kPageObjects + 0x4100;
constexpr uint64_t kOwnerTable = kPageObjects + 0x4200;
constexpr uint64_t kTextTable = kPageObjects + 0x4300;
constexpr uint64_t kTextObjectSize = 64;
// With 64 bytes an object from kPageObjects + 0x10000, there is room for 1024 texts before this
// end, which is also the end of the range that reset_page commits and clears.
constexpr uint64_t kTextObjectsEnd = kPageObjects + 0x20000;
constexpr uint64_t kVisibilityPage = 0x70007a0000;
constexpr uint64_t kFrameTimePage = 0x70031cc000;

PageScript g_script;
std::vector<std::u16string> g_made;
std::vector<uint64_t> g_released;
std::vector<PageUpdateStep> g_steps;

// The callee works on a copy of the context, so nothing it leaves in registers, x0 included, comes
// back; only guest memory and the host-side state carry its effects. Setting pc matters too,
// because shared handlers such as `recorded` log whatever address it holds.
void call(GuestContext* ctx, uint64_t function, uint64_t x0) {
    GuestContext c;
    std::memcpy(&c, ctx, sizeof c);
    c.x[0] = x0;
    c.pc = function;
    dispatch(&c);
}

void main_step(GuestContext* ctx) {
    const uint64_t page = ctx->x[0];
    record(kPageMainStep, ctx);
    pc_page_main_step_entry(ctx, page);
    // The step word is read only after the entry hook, so a step the hook changes takes effect in
    // the same run. The switch itself writes the word only in step 4; steps 2 and 3 would simply
    // repeat if nothing else moved it on.
    switch (page_word(kPageStep, page)) {
    case 2:
        call(ctx, kPageBuild, page);
        pc_page_register(ctx, page);
        break;
    case 3:
        call(ctx, kPageUpdate, page);
        // The hook after the drawing needs all five functions to have run, and kPageDrawn is
        // logged last, so its place in the log shows that the hook has returned.
        for (uint64_t f : kPageDrawing) call(ctx, f, page);
        pc_page_after_drawing(ctx, page);
        record(kPageDrawn, ctx);
        break;
    case 4:
        call(ctx, kPageTeardown, page);
        // No case matches 5, so later runs log the call and run the entry hook but do nothing
        // else.
        page_word(kPageStep, page) = 5;
        break;
    default:
        break;
    }
}

void update(GuestContext* ctx) {
    const uint64_t page = ctx->x[0];
    record(kPageUpdate, ctx);
    // Only phase 4 reaches pc_page_update, so runs in other phases add nothing to g_steps.
    if (page_word(kPagePhase, page) != 4) {
        // A fade phase: after its fade step the game's update asks whether a
        // developer start holds the menus, and leaves with its phase word at
        // 15 when one does.
        GuestContext c;
        std::memcpy(&c, ctx, sizeof c);
        // The hook is handed the address of the phase word in x21. The register is set on a copy,
        // so the caller's x21 stays as it was.
        c.x[21] = page + kPagePhase;
        options_step_developer_hold(&c);
        return;
    }
    const PadRecord* pad = pad_record();
    g_steps.push_back(pc_page_update(ctx, page, pad ? pad->pressed : 0));
}

// The hook runs before the teardown is logged, so guest calls it makes, such as text releases,
// stand ahead of the kPageTeardown entry.
void teardown(GuestContext* ctx) {
    pc_page_close(ctx, ctx->x[0]);
    record(kPageTeardown, ctx);
}

void recorded(GuestContext* ctx) {
    record(ctx->pc, ctx);
}

// The header: a few of its elements, the tab buttons among them, as sprites
// in the colours the host gives them.
void header_drawing(GuestContext* ctx) {
    record(ctx->pc, ctx);
    const uint64_t page = ctx->x[0];
    const uint32_t a = page_text_alpha(page, kPageFade);
    // Element 11 becomes sprite 111 at x 510. The colour passed in is white with the fade's alpha
    // in its low byte, and tab_button_colour may answer another for the element.
    for (int32_t e : {11, 12, 13, 16, 17})
        draw_page_sprite(*ctx, page, kHeaderSpriteBase + static_cast<uint32_t>(e),
                         tab_button_colour(page, e, 0xffffff00 | a), 400.0f + 10.0f * e, 100, 1, 1);
}

void prompt_drawing(GuestContext* ctx) {
    record(ctx->pc, ctx);
    const uint64_t page = ctx->x[0];
    // The call is already logged here, so a yielded drawing still shows up in the log but draws
    // nothing.
    if (page_drawing_yields(page)) return;
    const uint32_t a = page_text_alpha(page, kPageFade);
    for (int32_t i = 0; i < 3; ++i) {
        const uint64_t object = read<uint64_t>(page + kPagePrompts[i]);
        // An empty prompt field is skipped, since the virtual call would read its function table
        // through a null object. The others keep their places: x is 1200, 1050 and 900 for prompts
        // 0, 1 and 2.
        if (object == 0) continue;
        call_guest_virtual(*ctx, object, kPromptDrawSlot, {prompt_colour(page, i, 0xffffff00 | a)},
                           {1200.0f - 150.0f * static_cast<float>(i), 665});
    }
}

// The rows: the tab's shown items as sprites 200 + item a row apart, then
// the selection bar (sprite kGameBarSprite) on the focused one, then on the
// Display tab the slider.
void row_drawing(GuestContext* ctx) {
    record(ctx->pc, ctx);
    const uint64_t page = ctx->x[0];
    if (page_drawing_yields(page)) return;
    const RowLayoutChange change = row_drawing_layout(page);
    const uint32_t tab = page_word(kPageTab, page);
    const uint32_t context = page_word(kPageContext, page);
    std::vector<uint32_t> shown;
    // A negative lead_item means there is no extra row. Otherwise it goes in first, without a
    // visibility check, and pushes the tab's own items down by one.
    if (change.lead_item >= 0) shown.push_back(static_cast<uint32_t>(change.lead_item));
    static constexpr uint32_t kFirst[5] = {0, 2, 4, 7, 12};
    static constexpr uint32_t kEnd[5] = {2, 4, 7, 12, 13};
    // The two tables give half-open ranges, so tab 2 covers items 4, 5 and 6. The context is
    // tested before the visibility lookup, and one out of range leaves only the lead item, if
    // there is one.
    for (uint32_t item = kFirst[tab % 5]; item < kEnd[tab % 5]; ++item)
        if (context < kContextCount && item_visibility(item, context) != 2) shown.push_back(item);
    const uint32_t a = page_text_alpha(page, kPageFade);
    // Rows are placed by their position among the shown items, not by item number, so a hidden
    // item leaves no gap: the third shown row is at y 249 whichever item it holds.
    for (size_t k = 0; k < shown.size(); ++k)
        draw_page_sprite(*ctx, page, 200 + shown[k], 0xffffff00 | a, 160,
                         125.0f + 62.0f * static_cast<float>(k), 1, 1);
    // The page's row number does not count a lead row, so the layout's shift brings it in line
    // with the rows drawn above. Row 1 with a shift of 1 puts the bar at 125 + 62 * 2 = 249,
    // before scrolling.
    const int32_t focused = read<int32_t>(page + kPageFocusedRow) + change.focus_shift;
    const SelectionBar bar = selection_bar(page);
    const float x = (bar.move_x ? bar.x : 160.0f) + 6.0f;
    const float y = (bar.move_y ? bar.y : 125.0f + 62.0f * static_cast<float>(focused)) +
                    read<float>(page + bar.scroll_offset);
    // A hidden bar is still drawn, with alpha 0, so the log has a bar sprite in every drawing that
    // does not yield.
    const uint32_t bar_alpha = bar.hidden ? 0 : page_text_alpha(page, bar.fade_offset);
    draw_page_sprite(*ctx, page, kGameBarSprite, 0xffffff00 | bar_alpha, x, y, 1, 1);
    // The slider's origin is in menu units and is scaled by 1.5 here: with no scroll it is
    // recorded at 750, 600. The scroll is added before scaling, so it is in menu units too.
    if (tab == 1)
        record_slider(page, kGameSliderX * 1.5f,
                      (kGameSliderY + read<float>(page + kPageScroll)) * 1.5f);
}

void text_width(GuestContext* ctx) {
    record(ctx->pc, ctx);
    // The result goes back as a float in the low 32 bits of v0 with the rest cleared. The width
    // sits at object + 8, where make_text and set_page_look put it.
    ctx->v[0].lo = std::bit_cast<uint32_t>(read<float>(ctx->x[0] + 8));
    ctx->v[0].hi = 0;
}

void make_text(GuestContext* ctx) {
    record(kMakeTextObject, ctx);
    if (g_script.factory_null) {
        ctx->x[0] = 0;
        return;
    }
    std::u16string text;
    const auto* units = reinterpret_cast<const char16_t*>(ctx->x[0]);
    // Copying stops at 64 units, so a longer or unterminated text is cut there.
    for (int i = 0; i < 64 && units[i] != 0; ++i) text.push_back(units[i]);
    // The address is taken from the count before the push, which makes the object's slot equal to
    // its index in g_made. name_of and text_object rely on that match.
    const uint64_t object = kTextObjects + kTextObjectSize * g_made.size();
    g_made.push_back(text);
    // When the slots run out the factory answers null, yet the text has already been added to
    // g_made, so the list also shows the texts that got no object.
    if (object >= kTextObjectsEnd) {
        ctx->x[0] = 0;
        return;
    }
    write<uint64_t>(object, kTextTable);
    // Every UTF-16 unit counts as 12 wide, so a four-letter text reports 48.
    write<float>(object + 8, 12.0f * static_cast<float>(text.size()));
    ctx->x[0] = object;
}

// The answer is the start of a pointer chain laid out by reset_page: kApp + 0x40 leads to the
// owner, its first word to a table, and the table's 0x30 slot to kTextRelease.
void application(GuestContext* ctx) {
    ctx->x[0] = kApp;
}

void release_text(GuestContext* ctx) {
    record(kTextRelease, ctx);
    // x1 holds the address of a word that contains the object, not the object itself, hence the
    // extra read.
    g_released.push_back(read<uint64_t>(ctx->x[1]));
}

// The live dialog: the game's states and counters, the host's islands
// called where the game's update has them.
uint32_t& dialog_u32(uint64_t offset) {
    return *reinterpret_cast<uint32_t*>(kDialog + offset);
}
int32_t& dialog_choice() {
    return *reinterpret_cast<int32_t*>(kDialog + kDialogChoice);
}
// Entries are 20 bytes long. The dialog reads the number of choices at offset 4 and the choice
// selected at first at offset 6.
int16_t message_field(uint32_t id, uint64_t offset) {
    return read<int16_t>(kMessageTable + 20 * uint64_t{id} + offset);
}

void dialog_open(GuestContext* ctx) {
    record(kDialogOpen, ctx);
    if (!g_script.live_dialog) return;
    const auto id = static_cast<uint32_t>(ctx->x[0]);
    confirm_dialog_pointer(ctx, id);
    // Only an idle dialog takes a message, but the pointer hook above has run for a refused open
    // as well. State 3 leaves the building to the next dialog_update.
    if (dialog_u32(kDialogState) != 2) return;
    dialog_u32(kDialogMessage) = id;
    dialog_u32(kDialogState) = 3;
}

void dialog_cancel(GuestContext* ctx) {
    record(kDialogCancelPendingOpen, ctx);
    // Only an open that is not yet built can be cancelled. The flag at byte 16 waits for the next
    // dialog_update, which clears it and goes idle with choice -1.
    if (g_script.live_dialog && dialog_u32(kDialogState) == 3)
        *reinterpret_cast<uint8_t*>(kDialog + 16) = 1;
}

void dialog_finished(GuestContext* ctx) {
    record(kDialogFinished, ctx);
    const bool done =
        g_script.live_dialog ? dialog_u32(kDialogState) == 2 : g_script.dialog_finished;
    ctx->x[0] = done ? 1 : 0;
}

void dialog_result(GuestContext* ctx) {
    record(kDialogResult, ctx);
    const int32_t r = g_script.live_dialog ? dialog_choice() : g_script.dialog_result;
    // Widening through int64_t keeps the sign, so a result of -1 fills all 64 bits of x0.
    ctx->x[0] = static_cast<uint64_t>(static_cast<int64_t>(r));
}

void dialog_build(GuestContext* ctx) {
    const uint32_t id = dialog_u32(kDialogMessage);
    for (uint32_t line = 0; line < 2; ++line) {
        uint64_t object = confirm_dialog_line(ctx, kDialog, line);
        // The host may supply either line. A null answer falls back to the game's own text, made
        // on a copied context so that make_text does not disturb the caller's registers.
        if (object == 0) {
            const char16_t* own = line == 0 ? u"game line 1" : u"game line 2";
            GuestContext c = *ctx;
            c.x[0] = reinterpret_cast<uint64_t>(own);
            c.x[1] = 1;
            c.x[2] = 0;
            make_text(&c);
            object = c.x[0];
        }
        write<uint64_t>(kDialog + 48 + 8 * line, object);
    }
    // set_message does not write field 6, so after reset_page the first choice is 0 unless
    // something else fills it in.
    dialog_choice() = message_field(id, 6);
    dialog_u32(kDialogShownFrames) = 0;
    dialog_u32(kDialogTimedClose) = 0;
    dialog_u32(kDialogCloseCounter) = 0;
    dialog_u32(kDialogTakesInput) = 1;
    dialog_u32(kDialogState) = 4;
}

void dialog_shown(GuestContext* ctx) {
    const uint32_t id = dialog_u32(kDialogMessage);
    confirm_dialog_countdown(ctx, kDialog);
    const PadRecord* pad = pad_record();
    // The pressed word passes through the pointer hook and then the developer-start hook, each
    // seeing the result of the one before. Confirm and Back below test this word, while Up and
    // Down use the pad's raw repeat word.
    uint32_t word = confirm_dialog_pointer_input(ctx, kDialog, pad != nullptr ? pad->pressed : 0);
    word = confirm_dialog_developer_start(ctx, kDialog, word);
    const bool held = dialog_tick_gate(kDialog) != 0;
    // A held gate stops both the shown count here and the closing count below, so neither the wait
    // before an answer nor the closing moves on. The shown count stops at 1000.
    if (!held && dialog_u32(kDialogShownFrames) < 1000) ++dialog_u32(kDialogShownFrames);
    // A close of kind 1 ends on the 17th update after it began and the other kind on the 9th, not
    // counting held updates. The return below keeps a closing dialog from taking more input.
    if (uint32_t close = dialog_u32(kDialogTimedClose); close != 0) {
        if (!held) ++dialog_u32(kDialogCloseCounter);
        if (dialog_u32(kDialogCloseCounter) >= (close == 1 ? 17u : 9u)) {
            dialog_u32(kDialogTakesInput) = 0;
            dialog_u32(kDialogState) = 2; // closing then idle, in one step here
        }
        return;
    }
    const int32_t choices = message_field(id, 4);
    const uint32_t repeat = pad != nullptr ? pad->repeat : 0;
    // The selection stops at both ends instead of wrapping: with two choices, Down on choice 1
    // does nothing. Changes go through the hook rather than straight into the choice word.
    if ((repeat & kUp) != 0 && dialog_choice() > 0)
        confirm_dialog_select_choice(ctx, kDialog, dialog_choice() - 1);
    if ((repeat & kDown) != 0 && dialog_choice() + 1 < choices)
        confirm_dialog_select_choice(ctx, kDialog, dialog_choice() + 1);
    // Confirm is ignored until the dialog has been shown for kAnswerFrames. Back needs no such
    // wait, but works only for messages 71 and 25, where it leaves -1 as the result.
    if ((word & kConfirm) != 0 && dialog_u32(kDialogShownFrames) >= kAnswerFrames) {
        dialog_u32(kDialogTimedClose) = 1;
        dialog_u32(kDialogCloseCounter) = 0;
        write<float>(kDialog + kDialogCloseWord, 2.0f);
    } else if ((word & (kBack | kSecondBack)) != 0 && (id == 71 || id == 25)) {
        dialog_choice() = -1;
        dialog_u32(kDialogTimedClose) = 2;
        dialog_u32(kDialogCloseCounter) = 0;
    }
}

void dialog_update(GuestContext* ctx) {
    record(kDialogUpdate, ctx);
    // One state is handled per update, so a dialog built in this update first looks at input in
    // the next.
    switch (dialog_u32(kDialogState)) {
    case 3:
        if (*reinterpret_cast<uint8_t*>(kDialog + 16) != 0) {
            *reinterpret_cast<uint8_t*>(kDialog + 16) = 0;
            dialog_choice() = -1;
            dialog_u32(kDialogState) = 2;
        } else {
            dialog_build(ctx);
        }
        break;
    case 4:
        dialog_shown(ctx);
        break;
    default:
        break;
    }
    // The capture hook runs after every state, idle included, and so sees the state this update
    // has just left.
    confirm_dialog_capture(kDialog);
}

// The game's Left/Right handler: its filter on the direction word, then one
// step forward of the focused item of the tab on a Right.
void value_handler(GuestContext* ctx) {
    record(kValueHandler, ctx);
    const uint64_t page = ctx->x[0];
    const PadRecord* pad = pad_record();
    if (pad == nullptr) return;
    const uint32_t filtered = pc_direction_filter(ctx, page, pad->repeat);
    // The call is kept before Right is tested, so calls with Left or with a fully filtered word
    // are listed too. Only a missing pad record leaves no entry.
    g_script.value_calls.push_back({pad->held, pad->directions, pad->repeat, filtered});
    if ((filtered & kRight) == 0) return;
    const TabItems items = kTabItems[page_word(kPageTab, page) % 5];
    const uint32_t context = page_word(kPageContext, page) % kContextCount;
    int32_t row = read<int32_t>(page + kPageFocusedRow);
    uint32_t item = items.first;
    // The row counts down on visible items only, because a hidden one fails the first test. With
    // items 4, 5 and 6, item 5 hidden and row 1, item 4 uses up the count and item 6 is chosen. A
    // row past the last visible item, or a negative one, runs to the end and changes nothing.
    for (; item < items.end; ++item)
        if (item_visibility(item, context) != 2 && row-- == 0) break;
    if (item == items.end) return;
    const uint64_t setting =
        read<uint16_t>(nx::options::kItemTable + 20 * uint64_t{item} + kItemSettingIndex);
    auto count = g_script.setting_counts.find(setting);
    // A missing or non-positive count returns before the remainder is taken, which avoids dividing
    // by zero.
    if (count == g_script.setting_counts.end() || count->second <= 0) return;
    // With a count of 3, value 2 wraps to 0. A setting not yet in the script starts from 0.
    g_script.settings[setting] = (g_script.settings[setting] + 1) % count->second;
}

// The game's tab switch, with its filter at the entry: the next or previous
// of the five tabs, wrapping (every tab has rows here).
void tab_handler(GuestContext* ctx) {
    record(kTabHandler, ctx);
    // With switching off, the filter hook is not run either.
    if (!g_script.switch_tabs) return;
    const uint64_t page = ctx->x[0];
    const PadRecord* pad = pad_record();
    const uint32_t pressed = pc_tab_filter(ctx, page, pad != nullptr ? pad->pressed : 0);
    // Adding 4 steps back one tab without taking the unsigned word below zero: tab 0 becomes 4.
    // Next wins when both bits are set.
    uint32_t& tab = page_word(kPageTab, page);
    if ((pressed & kNextTab) != 0)
        tab = (tab + 1) % 5;
    else if ((pressed & kPreviousTab) != 0)
        tab = (tab + 4) % 5;
}

void random_number(GuestContext* ctx) {
    record(kRandomNumber, ctx);
    ctx->x[0] = g_script.random_value;
}

void read_setting(GuestContext* ctx) {
    record(0x7000034100, ctx);
    // The setting's index arrives in x1. Looking it up with find keeps the read from adding
    // unknown settings to the script; they answer 0.
    auto it = g_script.settings.find(ctx->x[1]);
    ctx->x[0] = it == g_script.settings.end() ? 0 : static_cast<uint64_t>(it->second);
}

const nx::fixture::GuestFunctions functions{
    {kPageMainStep, &main_step},
    {kPageBuild, &recorded},
    {kPageUpdate, &update},
    {kPageDrawing[0], &recorded},
    {kPageDrawing[1], &recorded},
    {kPageDrawing[2], &header_drawing},
    {kPageDrawing[3], &prompt_drawing},
    {kPageDrawing[4], &row_drawing},
    {kPageTeardown, &teardown},
    {kCursorHandler, &recorded},
    {kValueHandler, &value_handler},
    {kTabHandler, &tab_handler},
    {kDialogCancelPendingOpen, &dialog_cancel},
    {kDialogOpen, &dialog_open},
    {kDialogUpdate, &dialog_update},
    {kDialogFinished, &dialog_finished},
    {kDialogResult, &dialog_result},
    {kDialogChoiceVisuals, &recorded},
    {kRandomNumber, &random_number},
    {kMakeTextObject, &make_text},
    {0x700009c1a0, &application},
    {kTextRelease, &release_text},
    {kTextDraw, &recorded},
    {kTextWidth, &text_width},
    {kDrawSprite, &recorded},
    {kTextPromptDraw, &recorded},
    {0x7000034100, &read_setting},
    {0x7000034720, &recorded},
};

uint32_t page_query(uint32_t kind) {
    return kind < 8 ? script().query[kind] : 0;
}

int64_t page_control(uint32_t code, int32_t argument) {
    // Every call is logged, reads too, along with whether a modal flag was set at that moment.
    // Argument 0 is a read and defaults to 0; anything else is a write and defaults to 1.
    g_script.log.push_back({code, argument, nx::settings::ui_modal_active()});
    if (argument == 0) {
        auto it = g_script.reads.find(code);
        return it == g_script.reads.end() ? 0 : it->second;
    }
    auto it = g_script.answers.find(code);
    return it == g_script.answers.end() ? 1 : it->second;
}

// Indices 0 and 1 are fixed names, so index 2 is the first entry in the script's device list. An
// index below 0 or past the list answers "Disconnected".
const char* device_name(bool none_flag, int32_t index) {
    if (index == 0) return none_flag ? "None" : "Auto";
    if (index == 1) return "Keyboard & Mouse";
    const auto n = static_cast<size_t>(index - 2);
    return index >= 2 && n < g_script.devices.size() ? g_script.devices[n].c_str() : "Disconnected";
}
const char* key_name(int32_t action) {
    // The fallback text is shared, so a returned "Key N" pointer holds good only until the next
    // action without a scripted name.
    static std::string fallback;
    auto it = g_script.keys.find(action);
    if (it != g_script.keys.end()) return it->second.c_str();
    fallback = "Key " + std::to_string(action);
    return fallback.c_str();
}
uint32_t one_player() {
    return 0;
}
void no_quit() {}
uint64_t page_clock() {
    return g_script.now_ms;
}

const Services kPageServices{&page_query, &page_control, &device_name, &key_name,
                             &one_player, &no_quit,      &page_clock};

} // namespace

PageScript& page_script() {
    return g_script;
}

void reset_page(PageServices over) {
    // The static initializer commits the three ranges on the first call only; later resets just
    // clear them again.
    static const bool committed = nx::commit_guest_range(kPageObjects, 0x20000) &&
                                  nx::commit_guest_range(kVisibilityPage, 0x2000) &&
                                  nx::commit_guest_range(kFrameTimePage, 0x1000);
    (void)committed;
    std::memset(reinterpret_cast<void*>(kPageObjects), 0, 0x20000);
    // Idle is state 2, not 0, so it must be written after the clearing above; otherwise
    // dialog_open would refuse every message.
    write<uint32_t>(kDialog + kDialogState, 2);
    std::memset(reinterpret_cast<void*>(kItemVisibility), 0, 20 * kItemCount);
    for (uint32_t item = 0; item < kItemCount; ++item) // item n reads setting n
        write<uint16_t>(nx::options::kItemTable + 20 * uint64_t{item} + kItemSettingIndex,
                        static_cast<uint16_t>(item));
    std::memset(reinterpret_cast<void*>(kMessageTable), 0, 20 * 128);
    write<uint64_t>(kSystemSaveHolder, 0);
    // These pointers lie inside the range cleared above and have to be written again at each
    // reset. The text table's slots are what the virtual calls on text objects go through.
    write<uint64_t>(kApp + 0x40, kTextOwner);
    write<uint64_t>(kTextOwner, kOwnerTable);
    write<uint64_t>(kOwnerTable + 0x30, kTextRelease);
    write<uint64_t>(kTextTable + 0x18, kTextPromptDraw);
    write<uint64_t>(kTextTable + 0x28, kTextDraw);
    write<uint64_t>(kTextTable + 0x30, kTextWidth);
    set_float(0x70031cc1e8, 1.0f / 30.0f);
    // This drops whatever a caller put in the script, so the script must be filled in after the
    // reset. A reference from page_script() stays valid.
    g_script = {};
    g_made.clear();
    g_released.clear();
    g_steps.clear();
    pc_page_state() = {};
    // Clearing all modal flags keeps one run's modal state out of the `modal` field of the next
    // run's control log.
    nx::settings::set_ui_modal_flags(~0u, false);
    set_services_for_testing(over == PageServices::scripted ? &kPageServices : nullptr);
}

uint32_t& page_word(uint64_t offset, uint64_t page) {
    return *reinterpret_cast<uint32_t*>(page + offset);
}

void set_message(uint32_t id, int16_t choices, bool narrow) {
    const uint64_t entry = kMessageTable + 20 * uint64_t{id};
    write<int32_t>(entry, 2);
    write<int16_t>(entry + 4, choices);
    write<int16_t>(entry + 10, narrow ? 1 : 0);
}

void run_main_step(uint64_t page) {
    call(&caller(), kPageMainStep, page);
}

void run_dialog_update() {
    call(&caller(), kDialogUpdate, kDialog);
}

// With 1 the inner word still points at the record and only the holder is null; with 2 the holder
// is good and the inner word is null.
void set_save_holder(int null_at) {
    write<uint64_t>(kSystemSaveHolder, null_at == 1 ? 0 : kSaveInner);
    write<uint64_t>(kSaveInner, null_at == 2 ? 0 : kSaveRecord);
}

std::vector<std::u16string>& made_texts() {
    return g_made;
}
std::vector<uint64_t>& released_objects() {
    return g_released;
}
// This is arithmetic only: it gives the slot's address whether or not a text was made there.
uint64_t text_object(size_t creation_index) {
    return kTextObjects + kTextObjectSize * creation_index;
}
std::vector<PageUpdateStep>& update_steps() {
    return g_steps;
}

void set_page_look(uint8_t fade, float multiplier, float scroll, const float (&widths)[3],
                   uint64_t page) {
    write<uint8_t>(page + kPageFade, fade);
    write<float>(page + kPageFadeScale, multiplier);
    write<float>(page + kPageScroll, scroll);
    write<uint64_t>(page + kPageSpriteDrawer, kSpriteDrawer);
    // The three prompt objects are shared by all pages, so setting the look of a second page also
    // changes the widths the first one reports.
    for (int i = 0; i < 3; ++i) {
        write<uint64_t>(kPromptObjects[i], kTextTable);
        write<float>(kPromptObjects[i] + 8, widths[i]);
        write<uint64_t>(page + kPagePrompts[i], kPromptObjects[i]);
    }
}

namespace {

std::string utf8_of(const std::u16string& text) {
    std::string out;
    // Units outside ASCII become '?', one for each UTF-16 unit, so a surrogate pair gives two.
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

std::string name_of(uint64_t object) {
    for (int i = 0; i < 3; ++i)
        if (object == kPromptObjects[i]) return "<prompt " + std::to_string(i) + ">";
    // Only the exact start of a slot is accepted. An address 128 past kTextObjects names text 2,
    // while one inside a slot, or beyond the texts made, is unknown.
    if (object >= kTextObjects && (object - kTextObjects) % kTextObjectSize == 0) {
        const size_t n = (object - kTextObjects) / kTextObjectSize;
        if (n < g_made.size()) return utf8_of(g_made[n]);
    }
    return "<unknown>";
}

std::string number(float f) {
    char b[32];
    // %g keeps six significant digits, so nearby floats can print alike; the `bits` form of
    // drawn_calls tells them apart.
    std::snprintf(b, sizeof b, "%g", static_cast<double>(f));
    return b;
}

std::string hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%08llx", static_cast<unsigned long long>(v));
    return b;
}

} // namespace

std::vector<std::string> drawn_calls(bool bits) {
    std::vector<std::string> out;
    for (const GuestCallRecord& r : calls()) {
        std::string line;
        std::vector<float> floats;
        bool ok = true;
        if (r.address == kDrawSprite) {
            floats = {r.v[0], r.v[1], r.v[2], r.v[3]};
            line = "sprite " + std::to_string(r.x[1]) + " " + hex(r.x[2]);
            ok = r.x[0] == kSpriteDrawer && r.x[3] == kSpriteLayer;
        } else if (r.address == kTextDraw) {
            floats = {r.v[0], r.v[1], r.v[3]};
            line = "text \"" + name_of(r.x[0]) + "\" " + hex(r.x[1]);
            // A text call carries its position twice, as floats and as integers cut toward zero: x
            // 160.7 needs 160 in x2. Its two scales must be equal, and for that reason only one is
            // printed.
            ok = static_cast<int64_t>(r.x[2]) == static_cast<int64_t>(r.v[0]) &&
                 static_cast<int64_t>(r.x[3]) == static_cast<int64_t>(r.v[1]) && r.x[4] == 1 &&
                 r.x[5] == 0 && r.v[2] == 0.0f && r.v[3] == r.v[4] && r.v[5] == 1.0f;
        } else if (r.address == kTextPromptDraw) {
            // A button line has no register check, so it never ends in " regs!".
            floats = {r.v[0], r.v[1]};
            line = "button \"" + name_of(r.x[0]) + "\" " + hex(r.x[1]);
        } else {
            continue;
        }
        for (float f : floats) line += " " + number(f);
        if (bits) {
            line += " bits=";
            for (size_t i = 0; i < floats.size(); ++i)
                line += (i ? "," : "") + hex(std::bit_cast<uint32_t>(floats[i]));
        }
        if (!ok) line += " regs!";
        out.push_back(line);
    }
    return out;
}

std::vector<std::pair<uint32_t, int32_t>> control_writes() {
    std::vector<std::pair<uint32_t, int32_t>> out;
    for (const ControlCall& c : g_script.log)
        if (c.argument != 0) out.emplace_back(c.code, c.argument);
    return out;
}

} // namespace nx::options::fake
