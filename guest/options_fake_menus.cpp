// The sample shows the fake game's menus in turn, each over the real window,
// pointer and keyboard, each until the player confirms in it or its time runs
// out: the two option lists and their question boxes (hover, click, wheel,
// the d-pad), the choice screen (hover, click, Down), the checkpoint menu's
// slanted list with its yes/no dialog and then its projected list (hover,
// click, right click), and last the second player's pad query. What the
// player would see and hear is printed instead: the focus, the selection, the
// highlight values, the game's sounds, the confirmed rows, and the UI modal
// word while a menu holds the pointer.
#include "guest/options_fake_menus.h"

#include "guest/guest_functions.h"
#include "guest/options_fake.h"
#include "guest/options_fake_checkpoint.h"
#include "guest/options_fake_pad.h"
#include "nx/core/address_space.h"
#include "nx/core/console.h"
#include "nx/core/env_switch.h"
#include "nx/options/checkpoint_menu.h"
#include "nx/options/choice_screen.h"
#include "nx/options/guest_call.h"
#include "nx/options/options_list.h"
#include "nx/options/options_list_layout.h"
#include "nx/options/pad.h"
#include "nx/options/second_player_pad.h"
#include "nx/options/services.h"
#include "nx/plat/window.h"
#include "nx/settings/settings.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace nx::options::fake {
namespace {

// switch NX_SAMPLE_MENUS [off]: the seconds the built-in sample shows each of the fake game's
// pointer menus (the two option lists, the choice screen, the checkpoint menu twice, then the
// second player's pad query) over the real window and controls, unless the player answers in it
// sooner; a decimal number up to 600 (0, or not a number, leaves it off); read once.
int64_t menu_seconds() {
    static const int64_t seconds = nx::env::decimal("NX_SAMPLE_MENUS", 0, 0, 600);
    return seconds;
}

template <typename T> T get(uint64_t address) {
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}
template <typename T> void put(uint64_t address, T v) {
    std::memcpy(reinterpret_cast<void*>(address), &v, sizeof v);
}

// The game's own copy of the caller's registers for a call it makes: a call
// leaves the caller's context as the callee found it only where the game
// saves it, so the stand-ins pass a copy.
void run(const GuestContext& caller, uint64_t function, uint64_t object) {
    GuestContext ctx;
    std::memcpy(&ctx, &caller, sizeof ctx);
    ctx.x[0] = object;
    ctx.pc = function;
    dispatch(&ctx);
}

// The options list's open: nothing while its state byte says it is shown.
void list_open(GuestContext* ctx) {
    const uint64_t list = ctx->x[0];
    if (byte_at(list + kListState) != 0) {
        ctx->x[0] = 0;
        return;
    }
    options_menu_open(ctx, list);
    byte_at(list + kListState) = kListShown;
    ctx->x[0] = 1;
}

bool rows_ready(const GuestContext& ctx, const ListLayout& l, uint64_t list) {
    for (uint64_t i = 0; i < 5; ++i)
        if ((call_guest_virtual(ctx, list + l.items_offset + l.item_size * i, kReadySlot, {}).x0 &
             1) == 0)
            return false;
    return true;
}

// The game's own tests of the pressed word a list's input hook handed on.
void list_acts(GuestContext* ctx, const ListLayout& l, uint64_t list, uint32_t pressed,
               uint32_t back_sound, uint32_t confirm_sound) {
    const PadRecord* pad = pad_record();
    if (pressed & kBack) {
        play_sound(*ctx, back_sound);
        byte_at(list + kListState) = kListBack;
    } else if (pressed & kConfirm) {
        play_sound(*ctx, confirm_sound);
        byte_at(list + kListState) = kListConfirmed;
    } else if (const uint32_t dirs = pad ? pad->repeat : 0; dirs & (kUp | kDown)) {
        run(*ctx, dirs & kUp ? l.step_up : l.step_down, list);
    }
}

// The list's input: only once all five row items say they are ready; then
// the pressed word through the hook, and the game's own tests of it.
void list_input(GuestContext* ctx) {
    const uint64_t list = ctx->x[0];
    if (!rows_ready(*ctx, kOptionsList, list)) return;
    const PadRecord* pad = pad_record();
    const uint32_t pressed = options_menu_input(ctx, list, pad ? pad->pressed : 0);
    list_acts(ctx, kOptionsList, list, pressed, 1003, 1000);
}

// The list's two-row message box, as the game opens it: progress in steps
// of a sixth, the rows answerable once its step counter reaches 4.
void box_opening(GuestContext* ctx) {
    const uint64_t box = ctx->x[0];
    if (options_box_opening(ctx, box)) {
        ctx->x[0] = 1;
        return;
    }
    ++byte_at(box + kBoxOpeningSteps);
    if (byte_at(box + kBoxOpeningSteps) >= kBoxOpeningStepCount) byte_at(box + kBoxState) = 2;
    ctx->x[0] = 0;
}

// Both lists' two-row boxes act alike on the word their hook hands on.
void box_rows(GuestContext* ctx, uint64_t box, uint32_t pressed) {
    const PadRecord* pad = pad_record();
    if (get<uint32_t>(box + kBoxFrames) < 4) return;
    uint8_t& row = byte_at(box + kBoxRow);
    if ((pad ? pad->repeat : 0) & (kUp | kDown)) {
        row ^= 1;
        play_sound_on_channel(*ctx, 1002);
    } else if (pressed & kConfirm) {
        play_sound(*ctx, 1000);
        byte_at(box + kBoxState) = 3;
    } else if ((pressed & kBack) && row == 0) {
        row = 1;
        play_sound_on_channel(*ctx, 1002);
    }
}

uint32_t box_pressed(uint64_t box) {
    put<uint32_t>(box + kBoxFrames, get<uint32_t>(box + kBoxFrames) + 1);
    const PadRecord* pad = pad_record();
    return pad ? pad->pressed : 0;
}

void box_input(GuestContext* ctx) {
    const uint64_t box = ctx->x[0];
    const uint32_t pressed = menu_pointer_row_hit(ctx, box, box_pressed(box), true);
    box_rows(ctx, box, pressed);
}

void second_box_input(GuestContext* ctx) {
    const uint64_t box = ctx->x[0];
    const uint32_t pressed = menu_c_pointer(ctx, box, box_pressed(box), true);
    box_rows(ctx, box, pressed);
}

// The second list's box has opened: the opening's end, which the game
// reaches without a gate.
void second_box_opened(GuestContext* ctx) {
    const uint64_t box = ctx->x[0];
    menu_c_box_opened(ctx, box);
    byte_at(box + kBoxState) = 2;
}

// The list's per-frame step: input while shown; a confirmed row asks its
// question in the box; the list is then closed by the handler that clears
// the state byte.
void list_step(GuestContext* ctx) {
    const uint64_t list = ctx->x[0];
    const uint64_t box = list + kOptionsList.box_offset;
    switch (byte_at(list + kListState)) {
    case kListShown:
        run(*ctx, kListInput, list);
        break;
    case kListConfirmed:
        if (byte_at(box + kBoxState) == 0) byte_at(box + kBoxState) = 1;
        if (byte_at(box + kBoxState) == 1)
            run(*ctx, kBoxOpening, box);
        else if (byte_at(box + kBoxState) == 2)
            run(*ctx, kBoxTwoRows, box);
        else
            byte_at(list + kListState) = kListClosing;
        break;
    case kListClosing:
    case kListBack:
        options_menu_step(ctx, list);
        byte_at(list + kListState) = 0;
        break;
    default:
        break;
    }
}

void list_destructor(GuestContext* ctx) {
    options_menu_close(ctx, ctx->x[0]);
}

// The second list: registered by its constructor, its input through its own
// hook, Back with sound 3004 and Confirm with 3001.
void second_list_constructor(GuestContext* ctx) {
    menu_c_open(ctx, ctx->x[0]);
    byte_at(ctx->x[0] + kListState) = kListShown;
}

// Its input: the rows while shown, then the question box of the confirmed
// row, which opens in six frames.
void second_list_input(GuestContext* ctx) {
    const uint64_t list = ctx->x[0];
    const uint64_t box = list + kMenuC.box_offset;
    if (byte_at(list + kListState) == kListConfirmed) {
        uint8_t& state = byte_at(box + kBoxState);
        if (state == 0) state = 1;
        if (state == 1 && ++byte_at(box + kBoxOpeningSteps) >= kBoxOpeningStepCount)
            run(*ctx, kSecondBoxOpened, box);
        else if (state == 2)
            run(*ctx, kSecondBoxTwoRows, box);
        else if (state == 3)
            byte_at(list + kListState) = kListClosing;
        return;
    }
    if (byte_at(list + kListState) != kListShown || !rows_ready(*ctx, kMenuC, list)) return;
    const PadRecord* pad = pad_record();
    const uint32_t pressed = menu_c_hover(ctx, list, pad ? pad->pressed : 0);
    list_acts(ctx, kMenuC, list, pressed, 3004, 3001);
}

void second_list_destructor(GuestContext* ctx) {
    menu_c_close(ctx, ctx->x[0]);
}

void commit_once() {
    static const bool done = [] {
        return nx::commit_guest_range(kObjects, 0x20000) &&
               nx::commit_guest_range(kPadPointer & ~0xFFFFull, 0x10000) &&
               nx::commit_guest_range(kPaneNameIndices & ~0xFFFFull, 0x10000);
    }();
    (void)done;
}

enum class Menu { list, second_list, choice, checkpoint, projected_checkpoint, second_pad, done };

struct Showing {
    Menu menu = Menu::list;
    bool open = false;
    uint64_t opened_at = 0;
    // What the last pass showed, so that only changes are printed.
    uint8_t slot = 0, top = 0;
    uint32_t selected = 0;
    uint32_t sub = 0;
    uint8_t entry = 0;
    int32_t option = 0;
    bool dialog = false;
    size_t confirmed = 0;
    int backs = 0;
    uint32_t timer_frames = 0;
    int64_t players = 0;
    uint32_t box_passes = 0;
};
Showing g_showing;

uint32_t modal_word() {
    return nx::settings::ui_modal_active() ? 1 : 0;
}

void print_sounds() {
    for (const GuestCallRecord& r : calls())
        if (r.address == kPlaySound || r.address == kPlaySoundOnChannel)
            nx::print(stdout, "Sample menus: sound %llu\n",
                      static_cast<unsigned long long>(r.x[0]));
}

void next_menu(Menu menu) {
    g_showing = Showing{};
    g_showing.menu = menu;
}

// The player's place on the screen: the pointer's 1920x1080 picture is
// scaled into the client area.
void print_client() {
    const HWND window = nx::plat::window_handle();
    RECT client{};
    POINT origin{0, 0};
    if (window != nullptr) {
        GetClientRect(window, &client);
        ClientToScreen(window, &origin);
    }
    // A bench-pad player finds this process's pad block by its number.
    nx::print(
        stdout, "Sample menus: client at %ld %ld size %ld x %ld, %lld s a menu, process %lu\n",
        origin.x, origin.y, client.right, client.bottom, static_cast<long long>(menu_seconds()),
        static_cast<unsigned long>(GetCurrentProcessId()));
}

// One of the two lists as the sample shows it, and where its question box
// sits: the first one's rows centred at y 527.5 and 565 of the picture, x 309
// to 961; the second one's at y 637.5 and 682.5, x 883 to 1103.
struct ListShow {
    const char* name;
    const ListLayout& layout;
    uint64_t list;
    uint64_t open;  // X0 the list
    uint64_t frame; // X0 the list, every pass
    uint64_t destructor;
    bool first;
    uint64_t box_position; // box x and y, floats
    float box_x, box_y;
    Menu next;
};
constexpr ListShow kFirstList{"list",           kOptionsList, kList, kListOpen, kListStep,
                              kListDestructor,  true,         0x38,  200.0f,    300.0f,
                              Menu::second_list};
constexpr ListShow kSecondList{"second list",
                               kMenuC,
                               kListC,
                               kSecondListConstructor,
                               kSecondListInput,
                               kSecondListDestructor,
                               false,
                               0x60,
                               400.0f,
                               200.0f,
                               Menu::choice};
constexpr uint8_t kBoxKindQuestion = 3;
constexpr uint64_t kSecondBoxVariant = 0x68; // 1: rows at the box's own height

uint32_t registered_box(const ListShow& show) {
    const ListPointerState& state = show.first ? options_list_state() : menu_c_state();
    return state.box != 0 ? 1 : 0;
}

void list_frame(GuestContext* ctx, const ListShow& show, bool timed_out) {
    Showing& s = g_showing;
    const ListLayout& l = show.layout;
    const uint64_t list = show.list;
    const uint64_t box = list + l.box_offset;
    if (!s.open) {
        std::memset(reinterpret_cast<void*>(list), 0, 0x1000);
        std::memset(reinterpret_cast<void*>(kItemTable), 0, 0x100);
        put<uint64_t>(kItemTable + kHighlightSlot, kHighlight);
        put<uint64_t>(kItemTable + kReadySlot, kReady);
        for (uint64_t i = 0; i < 5; ++i)
            put<uint64_t>(list + l.items_offset + l.item_size * i, kItemTable);
        put<float>(box + show.box_position, show.box_x);
        put<float>(box + show.box_position + 4, show.box_y);
        byte_at(box + kBoxKind) = kBoxKindQuestion;
        if (!show.first) byte_at(box + kSecondBoxVariant) = 1;
        run(*ctx, show.open, list);
        s.open = true;
        nx::print(stdout, "Sample menus: %s open, 20 rows, slot 0, first row 0 (registered %u)\n",
                  show.name, registered_box(show));
        return;
    }
    uint8_t& state = byte_at(list + kListState);
    if (timed_out && state == kListShown) {
        state = kListBack;
        nx::print(stdout, "Sample menus: %s timed out\n", show.name);
    }
    const uint8_t before = state;
    const uint8_t box_before = byte_at(box + kBoxState);
    const uint8_t row_before = byte_at(box + kBoxRow);
    if (before == kListConfirmed && box_before < 2) ++s.box_passes;
    run(*ctx, show.frame, list);
    const uint8_t slot = byte_at(list + l.focus_offset);
    const uint8_t top = byte_at(list + l.first_row_offset);
    if (slot != s.slot || top != s.top) {
        s.slot = slot;
        s.top = top;
        nx::print(stdout, "Sample menus: %s slot %u, first row %u (row %u)\n", show.name, slot, top,
                  slot + top);
    }
    if (before == kListShown && state == kListConfirmed)
        nx::print(stdout, "Sample menus: %s confirmed row %u\n", show.name, slot + top);
    if (before == kListShown && state == kListBack)
        nx::print(stdout, "Sample menus: %s went back\n", show.name);
    const uint8_t box_state = byte_at(box + kBoxState);
    if (box_before == 1 && box_state == 2)
        nx::print(stdout, "Sample menus: %s box open after %u passes, %u opening steps\n",
                  show.name, s.box_passes, byte_at(box + kBoxOpeningSteps));
    if (box_state == 2 && byte_at(box + kBoxRow) != row_before)
        nx::print(stdout, "Sample menus: %s box row %u (hit state of kind %d)\n", show.name,
                  byte_at(box + kBoxRow),
                  (show.first ? options_box_state() : menu_c_box_state()).kind);
    if (box_before == 2 && box_state == 3)
        nx::print(stdout, "Sample menus: %s box confirmed row %u\n", show.name,
                  byte_at(box + kBoxRow));
    // The first list closes through its step's closing handler; the second
    // is destroyed once its box has the answer.
    const bool ended = show.first ? before != kListShown && before != 0 && state == 0
                                  : state == kListClosing || state == kListBack;
    if (ended) {
        run(*ctx, show.destructor, list);
        nx::print(stdout, "Sample menus: %s closed (registered %u)\n", show.name,
                  registered_box(show));
        next_menu(show.next);
    }
}

void choice_frame(GuestContext* ctx, bool timed_out) {
    Showing& s = g_showing;
    const ChoiceList& l = kChoiceLists[0];
    if (!s.open) {
        std::memset(reinterpret_cast<void*>(kScreen), 0, 0x400);
        screen_word(kChoiceState) = 1;
        screen_confirmed().clear();
        screen_backs() = 0;
        run(*ctx, kScreenReset, kScreen);
        s.open = true;
        s.sub = screen_word(l.sub_state);
        nx::print(stdout, "Sample menus: choice open, %u rows, row 0 selected\n", l.rows);
        return;
    }
    if (timed_out && screen_word(l.sub_state) == kScreenInput) {
        screen_word(l.sub_state) = kChoiceClosing;
        screen_word(l.counter) = 0;
        nx::print(stdout, "Sample menus: choice timed out\n");
    }
    run(*ctx, kScreenStep, kScreen);
    run(*ctx, kScreenInteract, kScreen);
    const uint32_t sub = screen_word(l.sub_state);
    if (sub != s.sub) {
        s.sub = sub;
        if (sub == kScreenInput)
            nx::print(stdout, "Sample menus: choice takes input (modal %u, held %d)\n",
                      modal_word(), choice_pointer_state().modal_held);
    }
    const uint32_t selected = screen_word(l.selected);
    if (selected != s.selected && selected < l.rows) {
        nx::print(stdout, "Sample menus: choice row %u highlighted (%d %.1f %d %d %d)\n", selected,
                  static_cast<int>(screen_word(l.highlight[0] + 4 * selected)),
                  static_cast<double>(screen_float(l.highlight[1] + 4 * selected)),
                  static_cast<int>(screen_word(l.highlight[2] + 4 * selected)),
                  static_cast<int>(screen_word(l.highlight[3] + 4 * selected)),
                  static_cast<int>(screen_word(l.highlight[4] + 4 * selected)));
    }
    s.selected = selected;
    for (; s.confirmed < screen_confirmed().size(); ++s.confirmed)
        nx::print(stdout, "Sample menus: choice confirmed row %d\n",
                  screen_confirmed()[s.confirmed]);
    for (; s.backs < screen_backs(); ++s.backs)
        nx::print(stdout, "Sample menus: choice went back\n");
    // The closing animation's end released the sub-objects; the state step
    // then ends the screen.
    if (sub == 3) {
        screen_word(kChoiceState) = 7;
        run(*ctx, kScreenStep, kScreen);
        nx::print(stdout, "Sample menus: choice closed (modal %u, held %d)\n", modal_word(),
                  choice_pointer_state().modal_held);
        next_menu(Menu::checkpoint);
    }
}

// Yes above no, in a pane at the view's centre: the projection puts option 0
// at about (960, 517) and option 1 at about (960, 574) of the picture. The
// entries of list variant 0 are panes found through the game's name table
// and index bytes, each 30 units below the one before: rows 60 pixels apart
// from y 340, centred on x 960.
void checkpoint_open(GuestContext* ctx, int variant) {
    std::memset(reinterpret_cast<void*>(kMenu), 0, 0x400);
    std::memset(reinterpret_cast<void*>(kPanes), 0, 6 * kPaneStride);
    set_plain_pane(0, 0.0f, 0.0f, 0.0f);
    name_pane("yes_no", pane(0));
    for (int k = 0; k < 5; ++k) {
        const std::string name = "entry_" + std::to_string(k);
        set_plain_pane(k + 1, 0.0f, 100.0f - 30.0f * static_cast<float>(k), 0.0f);
        name_pane(name, pane(k + 1));
        set_list_entry(0, k, name);
    }
    put<uint64_t>(kMenu + kCheckpointRoot, kRoot);
    menu_byte(kCheckpointState) = 3;
    menu_byte(kCheckpointSubState) = 1;
    menu_byte(kMenuVariant) = static_cast<uint8_t>(variant);
    step_candidate() = kView;
    timer_step() = 0.1f;
    menu_confirmed().clear();
    menu_backs() = 0;
    run(*ctx, kMenuStep, kMenu);
    run(*ctx, kMenuInput, kMenu);
    nx::print(stdout,
              "Sample menus: checkpoint open, list variant %d, entry 0 (modal %u, held %u)\n",
              variant, modal_word(), checkpoint_pointer_state().modal_held);
}

// Variant 1 asks in its yes/no dialog whether to go to the confirmed entry;
// variant 0 goes at once.
void checkpoint_frame(GuestContext* ctx, int variant, bool timed_out) {
    Showing& s = g_showing;
    if (!s.open) {
        checkpoint_open(ctx, variant);
        s.open = true;
        return;
    }
    if (timed_out && menu_byte(kCheckpointSubState) == 1) {
        menu_byte(kCheckpointSubState) = kMenuEnding;
        nx::print(stdout, "Sample menus: checkpoint timed out\n");
    }
    const bool ending = menu_byte(kCheckpointSubState) == kMenuEnding;
    run(*ctx, kMenuStep, kMenu);
    run(*ctx, kMenuInput, kMenu);
    run(*ctx, kMenuUpdate, kMenu);
    if (!ending) {
        ++s.timer_frames;
        run(*ctx, kMenuListInput, kMenu);
    }
    const uint8_t entry = menu_byte(kCheckpointSelected);
    if (entry != s.entry) {
        s.entry = entry;
        nx::print(stdout, "Sample menus: checkpoint entry %u selected (animation %u)\n", entry,
                  menu_byte(kCheckpointAnimation));
    }
    const int32_t option = menu_i32(kCheckpointOption);
    if (s.dialog && option != s.option) {
        s.option = option;
        nx::print(stdout, "Sample menus: checkpoint option %d selected\n", option);
    }
    for (; s.confirmed < menu_confirmed().size(); ++s.confirmed) {
        const int32_t value = menu_confirmed()[s.confirmed];
        if (!s.dialog && variant == 0) {
            menu_byte(kCheckpointSubState) = kMenuEnding;
            nx::print(stdout, "Sample menus: checkpoint confirmed entry %d\n", value);
        } else if (!s.dialog) {
            // The chosen entry asks whether to go there.
            s.dialog = true;
            s.option = 0;
            menu_byte(kMenuDialogShown) = 1;
            menu_i32(kCheckpointOption) = 0;
            nx::print(stdout,
                      "Sample menus: checkpoint confirmed entry %d, dialog open, option 0\n",
                      value);
        } else {
            menu_byte(kCheckpointSubState) = kMenuEnding;
            nx::print(stdout, "Sample menus: checkpoint confirmed option %d\n", value);
        }
    }
    for (; s.backs < menu_backs(); ++s.backs) {
        menu_byte(kCheckpointSubState) = kMenuEnding;
        nx::print(stdout, "Sample menus: checkpoint went back\n");
    }
    if (ending && menu_byte(kCheckpointState) == 2) {
        // The game deletes the menu it left by Back; the other it destroys
        // in place.
        run(*ctx, s.backs != 0 ? kMenuDeletingDestructor : kMenuDestructor, kMenu);
        nx::print(stdout,
                  "Sample menus: checkpoint closed (modal %u, held %u), timer %.3f over %u "
                  "frames\n",
                  modal_word(), checkpoint_pointer_state().modal_held,
                  static_cast<double>(get<float>(kMenu + kCheckpointTimer)), s.timer_frames);
        next_menu(variant == 1 ? Menu::projected_checkpoint : Menu::second_pad);
    }
}

// The game built its id list while player 1's controller was its only one,
// and asks every frame whether each player's pad is usable. Once the host has
// a device for player 2, the query of player 2 has the game rebuild the list
// first, once: the rebuilt list holds both ids.
void second_pad_frame(GuestContext* ctx, bool timed_out) {
    Showing& s = g_showing;
    if (!s.open) {
        set_id_list({0x20});
        rebuilt_ids() = {0x20, 0x21};
        rebuild_rewrites() = true;
        s.open = true;
        s.players = -1;
        nx::print(stdout, "Sample menus: second pad: the game's list holds 1 id\n");
        return;
    }
    const int64_t players = services().host_control(113, 0);
    uint64_t usable[2] = {};
    size_t seen[2] = {};
    for (uint64_t player = 0; player < 2; ++player) {
        GuestContext call;
        std::memcpy(&call, ctx, sizeof call);
        call.x[0] = player;
        call.pc = kPadQuery;
        dispatch(&call);
        usable[player] = call.x[0];
        seen[player] = pad_query_seen().ids;
    }
    const GuestCallRecord* rebuild = nullptr;
    size_t rebuilds = 0;
    for (const GuestCallRecord& r : calls()) {
        if (r.address != kRebuild) continue;
        ++rebuilds;
        rebuild = &r;
    }
    if (rebuild != nullptr) {
        nx::print(stdout,
                  "Sample menus: second pad: players %lld; %zu rebuild (X0 %llu X1 %llu X2 %llu); "
                  "player 2 saw X0 %llu and %zu ids, usable %llu\n",
                  static_cast<long long>(players), rebuilds,
                  static_cast<unsigned long long>(rebuild->x[0]),
                  static_cast<unsigned long long>(rebuild->x[1]),
                  static_cast<unsigned long long>(rebuild->x[2]),
                  static_cast<unsigned long long>(pad_query_seen().x0), seen[1],
                  static_cast<unsigned long long>(usable[1]));
    } else if (players != s.players) {
        nx::print(stdout,
                  "Sample menus: second pad: players %lld; player 1 saw %zu id, usable %llu; "
                  "player 2 saw %zu id, usable %llu; no rebuild\n",
                  static_cast<long long>(players), seen[0],
                  static_cast<unsigned long long>(usable[0]), seen[1],
                  static_cast<unsigned long long>(usable[1]));
    }
    s.players = players;
    if (rebuild == nullptr && !timed_out) return;
    if (rebuild == nullptr) nx::print(stdout, "Sample menus: second pad timed out\n");
    put<uint64_t>(kControllerIdList, 0);
    rebuild_rewrites() = false;
    next_menu(Menu::done);
    nx::print(stdout, "Sample menus: done\n");
}

void sample_menus(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    Showing& s = g_showing;
    if (menu_seconds() == 0) s.menu = Menu::done;
    if (s.menu != Menu::done) {
        commit_once();
        static const bool started = [] {
            print_client();
            return true;
        }();
        (void)started;
        update_sample_pad();
        calls().clear();
        const uint64_t now = services().tick_ms();
        if (!s.open) s.opened_at = now;
        const bool timed_out =
            s.open && now - s.opened_at >= static_cast<uint64_t>(menu_seconds()) * 1000;
        switch (s.menu) {
        case Menu::list:
            list_frame(ctx, kFirstList, timed_out);
            break;
        case Menu::second_list:
            list_frame(ctx, kSecondList, timed_out);
            break;
        case Menu::choice:
            choice_frame(ctx, timed_out);
            break;
        case Menu::checkpoint:
            checkpoint_frame(ctx, 1, timed_out);
            break;
        case Menu::projected_checkpoint:
            checkpoint_frame(ctx, 0, timed_out);
            break;
        case Menu::second_pad:
            second_pad_frame(ctx, timed_out);
            break;
        case Menu::done:
            break;
        }
        // What the player hears, after what the pass showed.
        print_sounds();
        calls().clear();
        std::fflush(stdout);
    }
    ctx->x[30] = saved_lr;
    ctx->x[0] = s.menu == Menu::done ? 0 : 1;
}

const nx::fixture::GuestFunctions menu_functions{
    {kSampleMenus, &sample_menus},
    {kListOpen, &list_open},
    {kListInput, &list_input},
    {kListStep, &list_step},
    {kListDestructor, &list_destructor},
    {kBoxOpening, &box_opening},
    {kBoxTwoRows, &box_input},
    {kSecondListConstructor, &second_list_constructor},
    {kSecondListInput, &second_list_input},
    {kSecondListDestructor, &second_list_destructor},
    {kSecondBoxOpened, &second_box_opened},
    {kSecondBoxTwoRows, &second_box_input},
};

} // namespace
} // namespace nx::options::fake
