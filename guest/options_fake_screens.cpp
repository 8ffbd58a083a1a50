// The fake game's choice screen and pad query, around their hooks.
#include "guest/guest_functions.h"
#include "guest/options_fake.h"
#include "nx/options/choice_screen.h"
#include "nx/options/guest_call.h"
#include "nx/options/pad.h"
#include "nx/options/second_player_pad.h"

#include <cstring>

namespace nx::options::fake {
namespace {

// Plays the game's choice screen and pad query around their hooks, with guest addresses bound to
// the functions here. run_screen enters by address; an interaction goes to the menu_b hook first
// and, if that declines, to list_call, which moves one list from opening through input to closing
// and release. Screen state lives in guest memory, while confirmed rows, backs and the last pad
// query are kept in these globals for the caller to read. reset_screens clears them between runs.
std::vector<int32_t> g_confirmed;
int g_backs = 0;
std::vector<uint32_t> g_rebuilt;
bool g_rewrites = false;
PadQuerySeen g_seen;

uint64_t word(uint64_t address) {
    uint64_t v = 0;
    std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}
void put_word(uint64_t address, uint64_t v) {
    std::memcpy(reinterpret_cast<void*>(address), &v, sizeof v);
}

void screen_reset(GuestContext* ctx) {
    const uint64_t screen = ctx->x[0];
    // The hook runs before the screen's fields are wiped, so it can still read the old ones. The
    // opening state has to be written after the wipe, which covers 0x290 up to 0x360.
    menu_b_reset(ctx, screen);
    record(kScreenReset, ctx);
    std::memset(reinterpret_cast<void*>(screen + 0x290), 0, 0xd0);
    screen_word(0x29c, screen) = kChoiceOpening;
}

void screen_release(GuestContext* ctx) {
    menu_b_close(ctx, ctx->x[0]);
    record(kScreenRelease, ctx);
}

void screen_step(GuestContext* ctx) {
    const uint64_t screen = ctx->x[0];
    menu_b_input(ctx, screen);
    record(kScreenStep, ctx);
    if (screen_word(kChoiceState, screen) == 7) menu_b_close(ctx, screen);
}

// One list's call, as the game's interaction runs it.
void list_call(GuestContext* ctx, uint64_t screen, int layout) {
    // Each layout has its own state, counter, selection and row count, so the two lists do not
    // disturb each other.
    const ChoiceList& l = kChoiceLists[layout];
    uint32_t& sub = screen_word(l.sub_state, screen);
    uint32_t& counter = screen_word(l.counter, screen);
    if (sub == kChoiceOpening) {
        // The call that reaches the limit only changes the state; input is first read on the call
        // after it.
        if (++counter >= kScreenOpenedAt) sub = kScreenInput, counter = 0;
        return;
    }
    if (sub == kChoiceClosing) {
        if (++counter >= kScreenClosedAt) {
            // The state changes before the release is dispatched, so the release already finds the
            // list past closing. The copied context keeps its register changes from the caller.
            sub = 3;
            GuestContext call;
            std::memcpy(&call, ctx, sizeof call);
            call.x[0] = screen;
            call.pc = kScreenRelease;
            dispatch(&call);
        }
        return;
    }
    if (sub != kScreenInput) return;
    const PadRecord* pad = pad_record();
    const uint32_t directions = pad ? pad->repeat : 0;
    uint32_t pressed = pad ? pad->pressed : 0;
    uint32_t& selected = screen_word(l.selected, screen);
    bool down = false;
    if (directions & kUp) {
        // Adding rows - 1 wraps upward without going below zero: with 3 rows, row 0 goes to row 2.
        selected = (selected + l.rows - 1) % l.rows;
        play_sound(*ctx, kChoiceCursorSound);
    }
    if (directions & kDown) {
        selected = (selected + 1) % l.rows;
        play_sound(*ctx, kChoiceCursorSound);
        down = true;
    }
    // The hook sees the selection after the cursor has moved, and its answer replaces the pressed
    // word. As `selected` refers to guest memory, a row the hook writes there is the one confirmed
    // below.
    pressed = menu_b_interact_word(ctx, screen, pressed, layout, down);
    if (pressed & kConfirm) {
        g_confirmed.push_back(static_cast<int32_t>(selected));
        play_sound(*ctx, selected == 0 ? 3001 : 3003);
        sub = kChoiceClosing;
        counter = 0;
    } else if (pressed & (kBack | kSecondBack)) {
        ++g_backs;
        play_sound(*ctx, 3022);
        // All bits set marks a back, which no real row can equal.
        selected = ~0u;
        sub = kChoiceClosing;
        counter = 0;
    }
}

void screen_interact(GuestContext* ctx) {
    const uint64_t screen = ctx->x[0];
    record(kScreenInteract, ctx);
    if (menu_b_interact(ctx, screen)) return;
    list_call(ctx, screen, screen_word(kChoicePhase2Shown, screen) == 1 ? 1 : 0);
}

void pad_query(GuestContext* ctx) {
    // The hook comes before the list is read, so ids it adds are counted in this same query.
    ensure_second_player_pad(ctx);
    record(kPadQuery, ctx);
    g_seen.x0 = ctx->x[0];
    const uint64_t list = word(kControllerIdList);
    // The list holds begin and end addresses of 4-byte ids: 8 bytes apart means two ids, so
    // indices 0 and 1 answer 1 and index 2 answers 0.
    g_seen.ids = list == 0 ? 0 : (word(list + 8) - word(list)) / 4;
    ctx->x[0] = g_seen.ids > g_seen.x0 ? 1 : 0;
}

void rebuild(GuestContext* ctx) {
    record(kRebuild, ctx);
    if (g_rewrites) {
        std::memcpy(reinterpret_cast<void*>(kIdArray), g_rebuilt.data(), g_rebuilt.size() * 4);
        put_word(kIdList + 8, kIdArray + 4 * g_rebuilt.size());
    }
    // A routine of the game uses registers as it likes.
    for (uint64_t& x : ctx->x) x = 0xdeadbeefull;
    for (auto& v : ctx->v) v = {0xdeadull, 0xbeefull};
    // Together with the overwritten registers above, this shows up in any caller that passes its
    // own context instead of a copy.
    ctx->sp -= 0x100;
    ctx->nzcv = 0x60000000;
}

const nx::fixture::GuestFunctions functions{
    {kScreenReset, &screen_reset},
    {kScreenStep, &screen_step},
    {kScreenInteract, &screen_interact},
    {kScreenRelease, &screen_release},
    {kPadQuery, &pad_query},
    {kRebuild, &rebuild},
};

} // namespace

uint32_t& screen_word(uint64_t offset, uint64_t screen) {
    return *reinterpret_cast<uint32_t*>(screen + offset);
}
float screen_float(uint64_t offset, uint64_t screen) {
    float v;
    std::memcpy(&v, reinterpret_cast<const void*>(screen + offset), sizeof v);
    return v;
}

// The call runs on the shared caller context itself, so x0 and other register changes can be read
// from caller() afterwards.
void run_screen(uint64_t function, uint64_t screen) {
    GuestContext& ctx = caller();
    ctx.x[0] = screen;
    ctx.pc = function;
    dispatch(&ctx);
}

std::vector<int32_t>& screen_confirmed() {
    return g_confirmed;
}
int& screen_backs() {
    return g_backs;
}

void set_id_list(std::initializer_list<uint32_t> ids, bool present) {
    // An absent list is only a null holder; the ids and bounds are written all the same.
    put_word(kControllerIdList, present ? kIdList : 0);
    std::memcpy(reinterpret_cast<void*>(kIdArray), ids.begin(), ids.size() * 4);
    set_id_list_bounds(kIdArray, kIdArray + 4 * ids.size());
}
void set_id_list_bounds(uint64_t begin, uint64_t end) {
    put_word(kIdList, begin);
    put_word(kIdList + 8, end);
}
std::vector<uint32_t>& rebuilt_ids() {
    return g_rebuilt;
}
bool& rebuild_rewrites() {
    return g_rewrites;
}
PadQuerySeen& pad_query_seen() {
    return g_seen;
}

void reset_screens() {
    g_confirmed.clear();
    g_backs = 0;
    g_rebuilt.clear();
    g_rewrites = false;
    g_seen = {};
    // The bounds from an earlier run stay in memory, but with the holder null pad_query counts no
    // ids.
    put_word(kControllerIdList, 0);
    choice_reset_for_testing();
}

} // namespace nx::options::fake
