/*
 * Works on the game's dialog object through fixed offsets: it supplies host text lines, turns
 * pointer activity into a choice plus Confirm or Back bits, and closes a keep question that has
 * lapsed. Opening a message clears an old withdrawal and records the pointer counters; later input
 * calls compare against those counters and replace them, so one click acts once. The page selects
 * the text through pc_page_state(), while g_state carries counters, the countdown line and the
 * withdrawal flag between calls. g_state has no lock, so these functions must stay on one thread.
 */
#include "nx/options/confirm_dialog.h"

#include "nx/options/guest_call.h"
#include "nx/options/guest_words.h"
#include "nx/options/pad.h"
#include "nx/options/pc_page.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/services.h"
#include "nx/options/slot_text.h"
#include "nx/options/title_sequence.h"
#include "nx/settings/settings.h"

#include <cmath>

namespace nx::options {
namespace {

constexpr uint32_t kHostQuestion = 37;
constexpr uint32_t kAnswerKeys = kConfirm | kBack | kSecondBack;
constexpr uint32_t kKeyLeftMouse = 1;
constexpr uint32_t kKeyRightMouse = 2;
constexpr uint32_t kCursorSound = 3002;
// Half of kChoicePitch, so neighbouring rows meet exactly, with no gap and no overlap; change the
// two together.
constexpr float kChoiceHalfBand = 17.25f;
constexpr float kChoicePitch = 34.5f;

ConfirmDialogState g_state;

uint32_t query(uint32_t kind) {
    return services().input_query(kind);
}

uint32_t message_of(uint64_t dialog) {
    return read<uint32_t>(dialog + kDialogMessage);
}
int16_t entry_field(uint32_t message, uint64_t offset) {
    // Entries are 20 bytes apart and the field is a signed 16-bit word: message 37 at offset 4 is
    // read 744 bytes into the table. The id is not range-checked here.
    return read<int16_t>(kMessageTable + 20 * uint64_t{message} + offset);
}
bool yes_no(uint32_t message) {
    return entry_field(message, 4) == 2;
}
bool pointer_driven(uint32_t message) {
    return message == kThreeChoiceMessage || yes_no(message);
}
bool ready_to_answer(uint64_t dialog) {
    // The second test refuses an answer once a close is already running, so a late click cannot
    // confirm a dialog that is cancelling.
    return read<uint32_t>(dialog + kDialogShownFrames) >= kAnswerFrames &&
           read<uint32_t>(dialog + kDialogTimedClose) == 0;
}

void take_baselines() {
    g_state.pointer_moves = static_cast<int32_t>(query(2));
    g_state.pointer_clicks = static_cast<int32_t>(query(3));
    g_state.pointer_right_clicks = static_cast<int32_t>(query(6));
    g_state.baselines_valid = 1;
}

bool host_texts_selected() {
    const PcPageState& s = pc_page_state();
    // keep_display has the value 0, the same as no question, so dialog_kind alone cannot tell them
    // apart; keep_dialog settles it.
    return s.dialog_kind != 0 || s.keep_dialog != 0;
}

const char16_t* first_line(int32_t kind) {
    switch (static_cast<HostDialogKind>(kind)) {
    case HostDialogKind::keep_display:
        return u"Keep these display settings?";
    case HostDialogKind::leave_game:
        return u"Are you sure you want to leave the game?";
    case HostDialogKind::discard_bindings:
        return u"Discard these binding changes?";
    case HostDialogKind::save_all:
        return u"Save all settings?";
    case HostDialogKind::save_and_keep:
        return u"Save all settings and keep these display settings?";
    case HostDialogKind::save_controls:
    default:
        return u"Do you want to save these controls?";
    }
}

bool shows_countdown(int32_t kind) {
    return kind == static_cast<int32_t>(HostDialogKind::keep_display) ||
           kind == static_cast<int32_t>(HostDialogKind::save_and_keep);
}

} // namespace

ConfirmDialogState& confirm_dialog_state() {
    return g_state;
}

const char16_t* host_dialog_line(int32_t kind, int32_t keep, uint32_t index) {
    if (kind == 0 && keep == 0) return nullptr;
    if (index == 0) return first_line(kind);
    // Non-null text for a question without a countdown makes confirm_dialog_line build a host
    // object for it; null would leave the game's own second line in place.
    if (index == 1) return shows_countdown(kind) ? revert_countdown_text() : u"";
    return nullptr;
}

void confirm_dialog_pointer(GuestContext*, uint32_t message) {
    // A withdrawal whose dialog did not reach its shown state is still set here, and would cancel
    // the next message 37 as soon as it appeared.
    g_state.withdrawn = 0;
    if (pointer_driven(message)) take_baselines();
}

uint64_t confirm_dialog_line(GuestContext* ctx, uint64_t dialog, uint32_t index) {
    if (index > 1 || message_of(dialog) != kHostQuestion || !host_texts_selected()) return 0;
    const PcPageState& s = pc_page_state();
    const char16_t* text = host_dialog_line(s.dialog_kind, s.keep_dialog, index);
    if (text == nullptr) return 0;
    const uint64_t object =
        call_guest(*ctx, kMakeTextObject, {reinterpret_cast<uint64_t>(text), 1, 0}).x0;
    // Remembering the object and the seconds lets confirm_dialog_countdown tell whether the line
    // on screen is still current.
    if (object != 0 && s.keep_dialog != 0 && index == 1) {
        g_state.countdown_line = object;
        g_state.countdown_seconds = revert_seconds_left();
    }
    return object;
}

void withdraw_keep_question() {
    // Only marks the request: the dialog's address is not known here, so confirm_dialog_countdown
    // does the closing on its next run for message 37.
    g_state.withdrawn = 1;
}

void confirm_dialog_countdown(GuestContext* ctx, uint64_t dialog) {
    if (message_of(dialog) != kHostQuestion) return;
    const PcPageState& s = pc_page_state();
    if (s.keep_dialog != 0) {
        const uint64_t line = read<uint64_t>(dialog + kDialogSecondLine);
        const int32_t seconds = revert_seconds_left();
        // Rebuilds only when the slot holds another object or the second has changed: a line made
        // at 12 seconds stays while the answer is 12 and is replaced at 11. Zero means there is no
        // line to replace.
        if (line != 0 && (line != g_state.countdown_line || seconds != g_state.countdown_seconds)) {
            const uint64_t made =
                call_guest(*ctx, kMakeTextObject,
                           {reinterpret_cast<uint64_t>(revert_countdown_text()), 1, 0})
                    .x0;
            // A factory that makes nothing leaves the old line up; the next
            // frame tries again.
            if (made != 0) {
                // The release is given the slot's address, so it must run while the slot still
                // holds the old object; storing the new one first would hand that one over
                // instead.
                release_text_object(*ctx, dialog + kDialogSecondLine);
                write<uint64_t>(dialog + kDialogSecondLine, made);
                g_state.countdown_line = made;
                g_state.countdown_seconds = seconds;
            }
        }
    }
    // The page may have read status 0 first and let go of its question; a
    // question already on screen must still close as cancelled.
    const bool ended =
        (s.keep_dialog != 0 && services().host_control(33, 0) == 0) || g_state.withdrawn != 0;
    // A close already under way is left alone, so its counter does not restart and the cancel
    // sound does not repeat.
    if (!ended || read<uint32_t>(dialog + kDialogTimedClose) != 0) return;
    g_state.withdrawn = 0;
    play_sound(*ctx, kCancelSound);
    // At -1 confirm_dialog_select_choice refuses to move the choice, and the non-zero timed close
    // below makes ready_to_answer false, so pointer input cannot turn this cancel into an answer.
    write<int32_t>(dialog + kDialogChoice, -1);
    write<uint32_t>(dialog + kDialogTimedClose, 2);
    write<uint32_t>(dialog + kDialogCloseCounter, 0);
    write<float>(dialog + kDialogCloseWord, 2.0f);
}

void confirm_dialog_select_choice(GuestContext* ctx, uint64_t dialog, int32_t index) {
    const int32_t choices = message_of(dialog) == kThreeChoiceMessage ? 3 : 2;
    const int32_t current = read<int32_t>(dialog + kDialogChoice);
    // Both values index the per-choice arrays below, so either one out of range stops the call.
    // That includes -1 after a cancel. Picking the current choice again would restart its
    // animation and sound.
    if (index < 0 || index >= choices || current < 0 || current >= choices || index == current)
        return;
    // The per-choice fields are arrays of 4-byte words: choice 2 of kDialogFading is at 296 + 8 =
    // 304.
    const uint64_t old_k = 4 * static_cast<uint64_t>(current);
    const uint64_t k = 4 * static_cast<uint64_t>(index);
    // The old choice starts its fade from zero, while the new one is highlighted and has any fade
    // of its own stopped.
    write<uint32_t>(dialog + kDialogFading + old_k, 1);
    write<uint32_t>(dialog + kDialogFadeTime + old_k, 0);
    write<int32_t>(dialog + kDialogChoice, index);
    write<uint32_t>(dialog + kDialogHighlighted + k, 1);
    write<float>(dialog + kDialogHighlightTime + k, 0.0f);
    const uint32_t random = static_cast<uint32_t>(call_guest(*ctx, kRandomNumber, {}).x0);
    write<uint32_t>(dialog + kDialogPhase + k, random % 100);
    write<uint32_t>(dialog + kDialogFading + k, 0);
    write<uint32_t>(dialog + kDialogFadeTime + k, 0);
    call_guest(*ctx, kDialogChoiceVisuals, {dialog, static_cast<uint64_t>(index)});
    play_sound(*ctx, kCursorSound);
}

// Returns the input word with pointer answers merged in. Mouse-made button bits are removed first,
// then counter changes are read as a right click, a hover or a click on a row; bits outside
// kAnswerKeys pass through unchanged.
uint32_t confirm_dialog_pointer_input(GuestContext* ctx, uint64_t dialog, uint32_t pressed) {
    const uint32_t message = message_of(dialog);
    if (!pointer_driven(message)) return pressed;
    if (pc_page_active() != 0 || host_texts_selected()) pc_page_rebaseline();

    // The game reads the mouse buttons as Confirm and Back; here the pointer
    // answers through the choice under it instead.
    const uint32_t key = static_cast<uint32_t>(services().host_control(45, 0));
    uint32_t word = pressed;
    if (key == kKeyLeftMouse) word &= ~kConfirm;
    if (key == kKeyRightMouse) word &= ~kAnswerKeys;
    const uint32_t plain = word & ~kAnswerKeys;
    // Without baselines the running counters would look like fresh clicks, so this call only
    // records them and reports nothing from the pointer.
    if (g_state.baselines_valid == 0) {
        take_baselines();
        return word;
    }
    const int32_t moves = static_cast<int32_t>(query(2));
    const int32_t clicks = static_cast<int32_t>(query(3));
    const int32_t right_clicks = static_cast<int32_t>(query(6));
    const bool moved = moves != g_state.pointer_moves;
    const bool clicked = clicks != g_state.pointer_clicks;
    const bool right_clicked = right_clicks != g_state.pointer_right_clicks;
    // Stored before the returns below, so a click that comes too early or misses the rows is used
    // up and does not fire on a later frame.
    g_state.pointer_moves = moves;
    g_state.pointer_clicks = clicks;
    g_state.pointer_right_clicks = right_clicks;

    if (right_clicked) {
        // The three-choice message takes a right click as Back. A yes/no question instead moves
        // from choice 0 to choice 1 and confirms that, which gives No.
        if (message == kThreeChoiceMessage) return ready_to_answer(dialog) ? plain | kBack : plain;
        if (read<int32_t>(dialog + kDialogChoice) == 0)
            confirm_dialog_select_choice(ctx, dialog, 1);
        return ready_to_answer(dialog) ? plain | kConfirm : plain;
    }
    if (!moved && !clicked) return word;
    // A click that hits no row must not confirm the highlighted choice, so it loses Confirm; plain
    // movement leaves a Confirm from another device intact.
    const uint32_t missed = clicked ? word & ~kConfirm : word;
    if (query(4) == 0) return missed;
    const float a = read<float>(dialog + kDialogOffsetY);
    // A NaN would pass both comparisons, so it needs the separate finite test.
    if (!std::isfinite(a) || a > 500.0f || a < -100.0f) return missed;
    const float x = static_cast<float>(static_cast<int32_t>(query(0)));
    const float y = static_cast<float>(static_cast<int32_t>(query(1)));
    const bool narrow = entry_field(message, 10) != 0;
    // Both widths share the centre 964.5: 234 units wide when narrow, 645 otherwise.
    const float left = narrow ? 847.5f : 642.0f;
    const float right = narrow ? 1081.5f : 1287.0f;
    if (x < left || x > right) return missed;
    // Added in this order in single precision, as the game lays the rows out.
    const float row_y = (a + 191.0f + 19.0f) * 1.5f;
    const int32_t bands = message == kThreeChoiceMessage ? 3 : 2;
    int32_t choice = -1;
    for (int32_t k = 0; k < bands; ++k) {
        const float centre = row_y + kChoicePitch * static_cast<float>(k);
        // The lower edge is included and the upper one is not, so a shared edge belongs to one
        // row. With an offset of 100, row_y is 310 * 1.5 = 465, the rows centre on 465, 499.5 and
        // 534, and y = 482.25 falls in row 1.
        if (centre - kChoiceHalfBand <= y && y < centre + kChoiceHalfBand) {
            choice = k;
            break;
        }
    }
    if (choice < 0) return missed;
    if (choice != read<int32_t>(dialog + kDialogChoice))
        confirm_dialog_select_choice(ctx, dialog, choice);
    if (!clicked) return word;
    // A click before kAnswerFrames still moves the highlight but does not answer.
    return ready_to_answer(dialog) ? word | kConfirm : word & ~kConfirm;
}

uint32_t confirm_dialog_developer_start(GuestContext* ctx, uint64_t dialog, uint32_t word) {
    if (!ready_to_answer(dialog) || developer_start_hold(ctx) == 0) return word;
    const uint32_t message = message_of(dialog);
    if (pointer_driven(message)) {
        // Has no effect when choice 1 is already current; Confirm is set either way, and the other
        // answer keys are dropped so that they cannot compete with it.
        confirm_dialog_select_choice(ctx, dialog, 1);
        return (word & ~kAnswerKeys) | kConfirm;
    }
    // A one-choice message gets Confirm as its whole word, while other messages keep their input.
    return entry_field(message, 4) == 1 ? kConfirm : word;
}

uint32_t dialog_tick_gate(uint64_t dialog) {
    // Counters are held only on a held step, and then only for a standard dialog that is shown and
    // taking input. Messages 37 and 48, and ids from 96 up, keep counting on every frame.
    if (!gated_step_held()) return 0;
    if (read<uint64_t>(dialog + kDialogType) != kStandardDialogType) return 0;
    if (read<uint32_t>(dialog + kDialogState) != 4 ||
        read<uint32_t>(dialog + kDialogTakesInput) != 1)
        return 0;
    const uint32_t message = message_of(dialog);
    return message < 96 && message != kHostQuestion && message != 48 ? 1 : 0;
}

void confirm_dialog_capture(uint64_t dialog) {
    const uint32_t message = message_of(dialog);
    const bool frees = (message == kThreeChoiceMessage || message == kFreePointerMessage) &&
                       read<uint32_t>(dialog + kDialogState) == 4;
    // Once this function has freed the pointer, it repeats the request on each call until the
    // message is gone, then clears the modal bit and asks for capture once.
    if (g_state.pointer_freed != 0) {
        nx::settings::set_ui_modal_flags(kDialogModalBit, frees);
        request_capture(!frees);
        g_state.pointer_freed = frees ? 1 : 0;
        return;
    }
    // A dialog that did not free the pointer must not ask for capture, since that would override
    // whatever state the pointer was already in.
    if (!frees) return;
    nx::settings::set_ui_modal_flags(kDialogModalBit, true);
    request_capture(false);
    g_state.pointer_freed = 1;
}

} // namespace nx::options
