/*
 * Ties the page's life to the host state: registration records the page and takes the pointer
 * baselines, an update applies host input and then calls the game's handlers, and closing undoes
 * what is pending and forgets the page. The address in active_page is the key: closing and the
 * focus test act for that page alone. Saving goes through a hook that has to be set first, or it
 * fails with a message.
 */
#include "nx/options/pc_page.h"

#include "nx/core/hook_census.h"
#include "nx/options/guest_call.h"
#include "nx/options/guest_words.h"
#include "nx/options/pad.h"
#include "nx/options/pc_page_draw.h"
#include "nx/options/pc_page_input.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/services.h"
#include "nx/options/slot_text.h"
#include "nx/settings/settings.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace nx::options {
namespace {

// Null until set_pc_page_hooks stores one; the release store pairs with the acquire load in
// save_pc_settings.
std::atomic<bool (*)(const uint8_t*, bool)> g_store_game_options{nullptr};
const bool hooks_counted = nx::census::member("nx/options", "set_pc_page_hooks", "PcPageHooks",
                                              "store_game_options", g_store_game_options);

int64_t control(uint32_t code, int32_t argument) {
    return services().host_control(code, argument);
}

void cancel_pending_dialog(const GuestContext& ctx) {
    call_guest(ctx, kDialogCancelPendingOpen, {});
}

// Tab 1 has its rows live through phases 0 to 3 and 14 to 17 too, the ones in which it fades;
// other tabs need phase 4 or 5.
bool rows_live(uint32_t tab, uint32_t phase) {
    if (phase == 4 || phase == 5) return true;
    return tab == 1 && (phase <= 3 || (phase >= 14 && phase <= 17));
}

} // namespace

void set_pc_page_hooks(const PcPageHooks& hooks) {
    (void)hooks_counted;
    g_store_game_options.store(hooks.store_game_options, std::memory_order_release);
}

uint32_t pc_page_active() {
    return pc_page_state().active_page != 0 ? 1 : 0;
}

void pc_page_rebaseline() {
    PcPageState& s = pc_page_state();
    if (s.active_page == 0) return;
    s.move_baseline = static_cast<int32_t>(services().input_query(2));
    s.click_baseline = static_cast<int32_t>(services().input_query(3));
    s.settle = 2;
}

int32_t revert_seconds_left() {
    const uint64_t now = services().tick_ms();
    const uint64_t deadline = pc_page_state().revert_deadline;
    if (now >= deadline) return 0;
    // Adding 999 rounds up: 1 ms left shows 1 second, 14001 ms shows 15. The cap at 15 also keeps
    // a far deadline inside int32_t.
    const uint64_t rounded = deadline - now + 999;
    if (rounded >= 16000) return 15;
    return static_cast<int32_t>(rounded / 1000);
}

const char16_t* revert_countdown_text() {
    char text[kTextUnits];
    std::snprintf(text, sizeof text, "Display settings revert in %d seconds.",
                  revert_seconds_left());
    // One buffer serves each call, so a text returned earlier changes with the next call.
    char16_t(&out)[64] = pc_page_state().countdown_text;
    std::memset(out, 0, sizeof out);
    for (int i = 0; i < kTextUnits - 1 && text[i] != 0; ++i)
        out[i] = static_cast<char16_t>(text[i]);
    return out;
}

int32_t pc_rows_focused(uint64_t page) {
    const PcPageState& s = pc_page_state();
    if (page == 0 || page != s.active_page) return 0;
    const uint32_t context = read<uint32_t>(page + kPageContext);
    const uint32_t tab = read<uint32_t>(page + kPageTab);
    const uint32_t phase = read<uint32_t>(page + kPagePhase);
    // focus_block counts from 1, so the rows of tab 2 have the focus at block 3.
    if (context > 5 || s.focus_block != static_cast<int32_t>(tab) + 1) return 0;
    return rows_live(tab, phase) ? 1 : 0;
}

int32_t save_pc_settings(uint64_t page) {
    PcPageState& s = pc_page_state();
    const uint32_t context = read<uint32_t>(page + kPageContext);
    // The range test comes first because the context indexes the visibility table; beyond the
    // range the flag is false.
    const bool include = context < kContextCount && item_visibility(0, context) == 0;
    // The same road the settings' system-save hook takes: the holder, the
    // word it points at, the record; a null anywhere is a save that failed.
    const uint64_t inner = read<uint64_t>(kSystemSaveHolder);
    const uint64_t record = inner != 0 ? read<uint64_t>(inner) : 0;
    const auto store = g_store_game_options.load(std::memory_order_acquire);
    if (record != 0 && store != nullptr && store(reinterpret_cast<const uint8_t*>(record), include))
        return 1;
    s.message = kSaveFailedText;
    if (s.editor_open != 0) s.editor_message = kSaveFailedText;
    return 0;
}

void pc_page_close(GuestContext* ctx, uint64_t page) {
    PcPageState& s = pc_page_state();
    if (page == 0 || page != s.active_page) return;
    if (s.editor_open != 0 || s.dialog_open != 0 || s.display_applying != 0) {
        if (s.editor_open != 0) control(103, 1);
        if (s.dialog_open != 0) {
            cancel_pending_dialog(*ctx);
            s.dialog_kind = 0;
            // Cleared here so the later keep_dialog test does not cancel the same dialog twice.
            s.keep_dialog = 0;
        }
        clear_editor_block(s);
    }
    control(39, 1);
    if (control(33, 0) != 0) control(35, 1);
    if (s.keep_dialog != 0) {
        cancel_pending_dialog(*ctx);
        s.keep_dialog = 0;
    }
    s.revert_deadline = 0;
    s.slider_page = 0;
    s.repeat_bits = 0;
    s.held_arrow = 0;
    s.repeat_timer = 0;
    nx::settings::set_ui_modal_flags(kPcPageModalBit, false);
    control(43, 1);
    // The guest text objects are released before the state is cleared, while the slots still name
    // them.
    for (TextSlot& slot : s.text_slots)
        release_text_object(*ctx, reinterpret_cast<uint64_t>(&slot.object));
    clear_fields<&PcPageState::active_page, &PcPageState::message>(s);
}

void pc_page_main_step_entry(GuestContext*, uint64_t) {
    // Item 2 lives on tab 4 as a host row and item 11 is not offered at all:
    // hidden in every context before the game looks, on every call.
    for (uint32_t context = 0; context < kContextCount; ++context) {
        item_visibility(2, context) = 2;
        item_visibility(11, context) = 2;
    }
}

void pc_page_register(GuestContext* ctx, uint64_t page) {
    PcPageState& s = pc_page_state();
    // Registering the same page again writes the step word alone, keeping its baselines and last
    // tab; a different page first closes the old one.
    if (s.active_page != page) {
        pc_page_close(ctx, s.active_page);
        control(41, 1);
        control(107, 1);
        nx::settings::set_ui_modal_flags(kPcPageModalBit, true);
        control(46, 0);
        s.active_page = page;
        s.last_tab = -1;
        s.move_baseline = static_cast<int32_t>(services().input_query(2));
        s.click_baseline = static_cast<int32_t>(services().input_query(3));
    }
    write<uint32_t>(page + kPageStep, 3);
}

void pc_page_after_drawing(GuestContext* ctx, uint64_t page) {
    pc_page_texts(ctx, page);
}

PageUpdateStep pc_page_update(GuestContext* ctx, uint64_t page, uint32_t pressed) {
    // Result 3 saves and skips the game's handlers, 0 runs all three, 1 runs the tab handler and
    // ends the frame, and any other value runs the tab handler and goes on to the buttons.
    const int32_t r = pc_page_apply(ctx, page);
    if (r == 3) {
        write<uint32_t>(page + kPageQuestion, 0);
        if (save_pc_settings(page) != 0) return {PageUpdateAction::save_and_leave, pressed};
        // A failed save puts the page back in phase 4, where its rows are live, so the player
        // stays on it and can try again.
        write<uint32_t>(page + kPagePhase, 4);
        return {PageUpdateAction::end_frame, pressed};
    }
    if (r == 0) {
        call_guest(*ctx, kCursorHandler, {page});
        call_guest(*ctx, kValueHandler, {page});
    }
    call_guest(*ctx, kTabHandler, {page});
    if (r == 1) return {PageUpdateAction::end_frame, pressed};
    // A staged display change is applied or dropped on the page itself:
    // Confirm must not leave the page with it, so it goes back instead.
    if ((pressed & kConfirm) != 0 && control(38, 0) != 0)
        pressed = (pressed & ~(kConfirm | kBack)) | kBack;
    return {PageUpdateAction::game_buttons, pressed};
}

} // namespace nx::options
