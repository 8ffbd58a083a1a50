/*
 * Drives a display change from apply through a keep question to save or revert, and carries out
 * the answers to the page's other questions. begin_display_apply starts either the change or a
 * plain save question; display_applying_frame then waits for the window and opens the keep
 * question, and page_question_frame acts on the reply. Progress lives in PcPageState:
 * display_applying marks the wait, and dialog_open, dialog_kind and keep_dialog describe the
 * question. The same fields choose the dialog's text, so they are set before it opens.
 */
#include "nx/options/display_apply.h"

#include "nx/options/confirm_dialog.h"
#include "nx/options/guest_call.h"
#include "nx/options/pad.h"
#include "nx/options/pc_page.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/services.h"

namespace nx::options {
namespace {

// Every display and binding change runs on the window thread behind a
// synchronous control, so each answer below is final when it returns.
int64_t control(uint32_t code, int32_t argument = 0) {
    return services().host_control(code, argument);
}

constexpr uint64_t kRevertWindowMs = 15000;

void open_question(const GuestContext& ctx) {
    call_guest(ctx, kDialogOpen, {kHostQuestionMessage});
}
bool question_finished(const GuestContext& ctx) {
    return (call_guest(ctx, kDialogFinished, {}).x0 & 1) != 0;
}
bool answered_yes(const GuestContext& ctx) {
    // Only a zero in the low 32 bits is Yes, so the -1 that confirm_dialog_countdown writes as the
    // choice when cancelling is not meant to pass as consent.
    return static_cast<int32_t>(call_guest(ctx, kDialogResult, {}).x0) == 0;
}

void say(PcPageState& s, const char* text) {
    s.editor_message = text;
    s.message = text;
}

// The press that produced a message must not act again once it is shown.
void wait_for_release(PcPageState& s) {
    s.wait_release = 1;
    s.settle = 2;
}

void end_binding_edit(PcPageState& s) {
    control(103, 1);
    control(107, 1);
    clear_editor_block(s);
    s.settle = 2;
    s.message = nullptr;
}

// The fields are cleared together because either dialog_kind or keep_dialog left set would keep
// host_texts_selected true and put host text into a later message 37.
void close_question(PcPageState& s) {
    s.dialog_open = 0;
    s.dialog_kind = 0;
    s.keep_dialog = 0;
}

} // namespace

void begin_display_apply(GuestContext* ctx) {
    PcPageState& s = pc_page_state();
    s.editor_message = nullptr;
    s.message = nullptr;
    // Without an argument control 38 only asks whether something is staged; with 1 it applies it.
    // A refusal leaves display_applying unset, so no keep question follows.
    if (control(38) != 0) {
        if (control(38, 1) != 0) {
            s.revert_deadline = services().tick_ms() + kRevertWindowMs;
            s.display_applying = 1;
            say(s, kApplyingText);
        } else {
            say(s, kApplyRefusedText);
            wait_for_release(s);
        }
        return;
    }
    s.dialog_open = 4;
    s.dialog_kind = 4;
    open_question(*ctx);
}

void revert_display_apply() {
    PcPageState& s = pc_page_state();
    s.revert_deadline = 0;
    // Control 35 is sent only while a change is still pending; when the window has already gone
    // back, status is 0 and just the staged values are dropped.
    if (control(33) != 0) control(35, 1);
    control(39, 1);
    s.wait_release = 1;
    s.display_applying = 0;
    s.settle = 2;
    // Callers with a more exact reason, such as a refused keep, set their own text after this
    // call, since this one overwrites the message.
    say(s, kRevertedText);
}

int32_t finish_save_all() {
    PcPageState& s = pc_page_state();
    s.revert_deadline = 0;
    wait_for_release(s);
    // The commit is tried only when control 106 reports something to commit. If it fails, 1 keeps
    // the page open with the message, where 3 would save and leave.
    if (control(106) == 0 || control(102, 1) != 0) {
        s.display_applying = 0;
        return 3;
    }
    say(s, kBindingsNotSavedText);
    wait_for_release(s);
    return 1;
}

void discard_binding_edit() {
    end_binding_edit(pc_page_state());
}

void save_binding_edit() {
    PcPageState& s = pc_page_state();
    if (control(102, 1) != 0) {
        end_binding_edit(s);
        return;
    }
    // The edit stays open and unchanged, so the player can try again.
    s.editor_message = kBindingsNotSavedText;
    s.wait_release = 1;
}

void reset_all_controls() {
    PcPageState& s = pc_page_state();
    const int64_t layout = control(104);
    bool ok = layout == 0;
    // Layout 0 needs no step, 1 is sent -1 and 2 is sent 1. Any other answer leaves ok false, so
    // the incomplete message appears even when both resets below succeed.
    if (layout == 1) ok = control(104, -1) != 0;
    if (layout == 2) ok = control(104, 1) != 0;
    // Each reset is attempted whatever the one before it answered: a
    // partial reset still leaves as much at the defaults as the window allows.
    const bool keys = control(91, 1) != 0;
    const bool pad = control(32, 1) != 0;
    s.editor_message = ok && keys && pad ? nullptr : kResetIncompleteText;
    s.wait_release = 1;
}

int32_t display_applying_frame(GuestContext* ctx) {
    PcPageState& s = pc_page_state();
    const int64_t status = control(33);
    if (status == 0) {
        revert_display_apply();
        return 1;
    }
    const PadRecord* pad = pad_record();
    // With no pad record nothing counts as pressed, and the wait goes on.
    const uint32_t pressed = pad != nullptr ? pad->pressed : 0;
    // The game reads a left click as Back; only a real Back gives up.
    if ((pressed & kBack) != 0 && control(45) != 1) {
        revert_display_apply();
        return 1;
    }
    // Status 2 ends the wait and opens question 5, which both saves and keeps. Other non-zero
    // answers just return 1, and the next frame asks again.
    if (status == 2) {
        s.display_applying = 0;
        s.editor_message = nullptr;
        s.message = nullptr;
        s.keep_dialog = 1;
        s.dialog_open = 5;
        s.dialog_kind = 5;
        open_question(*ctx);
    }
    return 1;
}

int32_t page_question_frame(GuestContext* ctx) {
    PcPageState& s = pc_page_state();
    // Copied now because close_question zeroes dialog_open before the answer is acted on.
    const int32_t kind = s.dialog_open;
    int64_t status = 0;
    if (kind == 5) {
        status = control(33);
        if (status == 0) {
            // The window's own limit ran out, or the change failed: the
            // question cannot be answered any more.
            call_guest(*ctx, kDialogCancelPendingOpen, {});
            // close_question clears keep_dialog, which the countdown step would otherwise use to
            // notice the revert, so this flag is what still cancels a dialog already on screen.
            withdraw_keep_question();
            close_question(s);
            revert_display_apply();
            return 1;
        }
    }
    if (!question_finished(*ctx)) return 1;
    const bool yes = answered_yes(*ctx);
    close_question(s);
    if (kind == 5) {
        // A Yes counts only while the window still reports status 2; anything else reverts.
        if (status != 2 || !yes) {
            revert_display_apply();
            return 1;
        }
        const int64_t kept = control(34, 1);
        // Must be tested before the non-zero check below: kKeepReverted is 2, so it would
        // otherwise pass for a successful keep and go on to save.
        if (kept == kKeepReverted) {
            revert_display_apply();
            return 1;
        }
        if (kept != 0) return finish_save_all();
        revert_display_apply();
        // Replaces the text that revert_display_apply has just set, so the order matters.
        say(s, kKeepRefusedText);
        s.wait_release = 1;
        return 1;
    }
    if (kind == 4 && yes) return finish_save_all();
    if (kind == 2 && yes) {
        discard_binding_edit();
        return 1;
    }
    if (kind == 3 && yes) {
        save_binding_edit();
        return 1;
    }
    // Reached by No on any question but the keep one, and by a Yes that has no action here;
    // nothing is saved or discarded.
    wait_for_release(s);
    return 1;
}

int32_t fallback_keep_question(GuestContext* ctx, int64_t status, uint32_t pressed) {
    PcPageState& s = pc_page_state();
    // A question is up: wait until it finishes, then keep on Yes with status 2 and revert
    // otherwise. At status 0 there is nothing left to keep or revert, so neither control is sent.
    if (s.keep_dialog != 0) {
        if (status == 0) call_guest(*ctx, kDialogCancelPendingOpen, {});
        if (question_finished(*ctx)) {
            const bool keep = status == 2 && answered_yes(*ctx);
            if (status != 0) {
                const int64_t kept = control(keep ? 34 : 35, 1);
                if (keep && kept == kKeepReverted)
                    s.message = kRevertedText;
                else if (keep && kept == 0)
                    s.message = kFallbackKeepRefusedText;
            }
            s.keep_dialog = 0;
        }
        return 1;
    }
    // A frame with Confirm or Back pressed does not open the question, so that press cannot also
    // answer it; Back reverts at once instead.
    if (status == 2 && (pressed & (kConfirm | kBack)) == 0) {
        s.keep_dialog = 1;
        open_question(*ctx);
    } else if ((pressed & kBack) != 0) {
        control(35, 1);
    }
    return 1;
}

} // namespace nx::options
