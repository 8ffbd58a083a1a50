// The fake game's checkpoint menu, around its hooks.
#include "guest/options_fake_checkpoint.h"

#include "guest/guest_functions.h"
#include "nx/core/address_space.h"
#include "nx/options/checkpoint_menu.h"
#include "nx/options/guest_call.h"
#include "nx/options/pad.h"
#include "nx/pace/gates.h"

#include <cstring>
#include <map>

namespace nx::options::fake {
namespace {

std::vector<ProjectionCall> g_projections;
std::vector<LookupCall> g_lookups;
std::map<std::string, uint64_t> g_named;
bool g_locked = false;
bool g_available = true;
uint64_t g_candidate = 0;
float g_step = 0.0f;
std::vector<int32_t> g_confirmed;
int g_backs = 0;
// Texts are packed from here on. The 0x800 bytes before it have room for 256 pointers of 8 bytes,
// one for each value an index byte can take.
uint64_t g_next_text = kNames + 0x800;

template <typename T> T get(uint64_t address) {
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}
template <typename T> void put(uint64_t address, T v) {
    std::memcpy(reinterpret_cast<void*>(address), &v, sizeof v);
}

// X0 is the root and X1 the name, which is copied into the log. The answer in X0 is 0 for an
// unknown name or a root other than kRoot.
void find_pane(GuestContext* ctx) {
    LookupCall c{ctx->sp, ctx->x[0], reinterpret_cast<const char*>(ctx->x[1])};
    g_lookups.push_back(c);
    const auto it = g_named.find(c.name);
    ctx->x[0] = c.root == kRoot && it != g_named.end() ? it->second : 0;
}

// X1 is the input block, with the point 16 bytes in, and X2 the output block. The call is logged
// before the checks, so refused ones count too; a refusal answers 0 and leaves the output alone.
// Point (10, 20, 4) gives 960 + 20 + 2 = 982 and 540 - 40 + 1 = 501.
void project(GuestContext* ctx) {
    ProjectionCall c{ctx->sp, ctx->x[1], ctx->x[2], {}};
    std::memcpy(c.p, reinterpret_cast<const void*>(c.in + 16), sizeof c.p);
    g_projections.push_back(c);
    if (ctx->x[0] != kView || ctx->x[3] != 1) {
        ctx->x[0] = 0;
        return;
    }
    put<float>(c.out + 8, projected_x(c.p[0], c.p[2]));
    put<float>(c.out + 12, projected_y(c.p[1], c.p[2]));
    ctx->x[0] = 1;
}

void refresh(GuestContext* ctx) {
    record(kRefreshEntry, ctx);
}
void locked(GuestContext* ctx) {
    record(kEntryLocked, ctx);
    ctx->x[0] = g_locked ? 1 : 0;
}
void available(GuestContext* ctx) {
    record(kEntryAvailable, ctx);
    ctx->x[0] = g_available ? 1 : 0;
}

void menu_step(GuestContext* ctx) {
    record(kMenuStep, ctx);
    // Acts as the game's type check: a candidate other than the two views reaches the hook as 0.
    // kFailingView passes here but is refused by project().
    const bool typed = g_candidate == kView || g_candidate == kFailingView;
    checkpoint_menu_step(ctx, ctx->x[0], typed ? g_candidate : 0);
}

// Logged after the hook, so the record shows the registers as the hook left them; menu_step() logs
// before its hook.
void menu_input(GuestContext* ctx) {
    checkpoint_menu_input(ctx, ctx->x[0]);
    record(kMenuInput, ctx);
}

// In the ending sub-state the update hook runs, the state becomes 2 and the timer stands still.
// Otherwise the timer hook is given the game's step and its answer is added to the timer. The menu
// address is read first, so it holds even if a call changes X0.
void menu_update(GuestContext* ctx) {
    const uint64_t menu = ctx->x[0];
    record(kMenuUpdate, ctx);
    if (menu_byte(kCheckpointSubState, menu) == kMenuEnding) {
        checkpoint_menu_update(ctx, menu);
        menu_byte(kCheckpointState, menu) = 2;
        return;
    }
    const float step = checkpoint_menu_timer_step(ctx, g_step);
    put<float>(menu + kCheckpointTimer, get<float>(menu + kCheckpointTimer) + step);
}

void menu_destructor(GuestContext* ctx) {
    checkpoint_menu_close(ctx, ctx->x[0]);
    record(kMenuDestructor, ctx);
}
void menu_deleting_destructor(GuestContext* ctx) {
    checkpoint_menu_close(ctx, ctx->x[0]);
    record(kMenuDeletingDestructor, ctx);
}

// The pointer hook's answer replaces the pad's pressed word, which is 0 without a pad. While a
// dialog shows, the function returns before the list code, so one press cannot act on both.
void list_input(GuestContext* ctx) {
    const uint64_t menu = ctx->x[0];
    record(kMenuListInput, ctx);
    const PadRecord* pad = pad_record(menu_byte(0x10, menu));
    uint32_t pressed = pad ? pad->pressed : 0;
    if (menu_byte(kMenuDialogShown, menu) != 0) {
        pressed = checkpoint_yes_no_pointer(ctx, menu, pressed);
        const uint64_t field =
            menu_byte(kCheckpointKind, menu) == 1 ? kCheckpointOptionK1 : kCheckpointOption;
        // At most one act per call, with Back first: a word holding both 0x10000 and kConfirm sets
        // option 0 and confirms nothing. The list code below tests kConfirm ahead of Back instead.
        if (pressed & kBack)
            ++g_backs;
        else if (pressed & 0x10000)
            menu_i32(field, menu) = 0;
        else if (pressed & 0x20000)
            menu_i32(field, menu) = 1;
        else if (pressed & kConfirm)
            g_confirmed.push_back(menu_i32(field, menu));
        return;
    }
    pressed = checkpoint_list_pointer(ctx, menu, menu_byte(kMenuVariant, menu), pressed);
    if (pressed & kConfirm) {
        g_confirmed.push_back(menu_byte(kCheckpointSelected, menu));
    } else if (pressed & (kBack | kSecondBack)) {
        ++g_backs;
        menu_byte(kCheckpointSubState, menu) = 3;
        play_sound(*ctx, 3003);
    }
}

const nx::fixture::GuestFunctions functions{
    {kFindPane, &find_pane},
    {kProjectPoint, &project},
    {kRefreshEntry, &refresh},
    {kEntryLocked, &locked},
    {kEntryAvailable, &available},
    {kMenuStep, &menu_step},
    {kMenuInput, &menu_input},
    {kMenuUpdate, &menu_update},
    {kMenuDestructor, &menu_destructor},
    {kMenuDeletingDestructor, &menu_deleting_destructor},
    {kMenuListInput, &list_input},
};

void commit_once() {
    static const bool done = [] {
        return nx::commit_guest_range(kPanes, 0x10000) &&
               nx::commit_guest_range(nx::pace::kGameFrameTime & ~0xFFFFull, 0x10000) &&
               nx::commit_guest_range(kPaneNameIndices & ~0xFFFFull, 0x10000) &&
               nx::commit_guest_range(0x7000fe0000, 0x10000); // the caller's stack
    }();
    (void)done;
}

} // namespace

std::vector<ProjectionCall>& projection_calls() {
    return g_projections;
}
std::vector<LookupCall>& lookup_calls() {
    return g_lookups;
}

uint64_t pane(int i) {
    return kPanes + kPaneStride * static_cast<uint64_t>(i);
}

void set_pane(int i, const float scale[3], const float rotation[4], const float translation[3],
              uint64_t parent) {
    const uint64_t node = pane(i);
    put<uint64_t>(node + kPaneParent, parent);
    std::memcpy(reinterpret_cast<void*>(node + kPaneScale), scale, 12);
    std::memcpy(reinterpret_cast<void*>(node + kPaneRotation), rotation, 16);
    std::memcpy(reinterpret_cast<void*>(node + kPaneTranslation), translation, 12);
}

void set_plain_pane(int i, float tx, float ty, float tz, uint64_t parent) {
    const float scale[3] = {1, 1, 1};
    const float rotation[4] = {0, 0, 0, 1};
    const float translation[3] = {tx, ty, tz};
    set_pane(i, scale, rotation, translation, parent);
}

void name_pane(const std::string& name, uint64_t node) {
    g_named[name] = node;
}

// Stores the text, its pointer in the table and the byte that selects that pointer. Variant 1,
// entry 3 uses index 14: the pointer goes to kNames + 112 and the byte to 25 + 3 = 28 past
// kPaneNameIndices. The index has to fit in a byte, and k must stay below 10 or it reuses the next
// variant's indices.
void set_list_entry(int variant, int k, const std::string& name) {
    put<uint64_t>(kPaneNameTable, kNames);
    const int index = 10 * variant + k + 1; // any index the table holds
    std::memcpy(reinterpret_cast<void*>(g_next_text), name.c_str(), name.size() + 1);
    put<uint64_t>(kNames + 8 * static_cast<uint64_t>(index), g_next_text);
    g_next_text += name.size() + 1;
    put<uint8_t>(kPaneNameIndices + 25 * static_cast<uint64_t>(variant) + static_cast<uint64_t>(k),
                 static_cast<uint8_t>(index));
}

bool& entry_locked() {
    return g_locked;
}
bool& entry_available() {
    return g_available;
}
uint64_t& step_candidate() {
    return g_candidate;
}
float& timer_step() {
    return g_step;
}
std::vector<int32_t>& menu_confirmed() {
    return g_confirmed;
}
int& menu_backs() {
    return g_backs;
}

void run_menu(uint64_t function, uint64_t menu) {
    GuestContext& ctx = caller();
    ctx.x[0] = menu;
    ctx.pc = function;
    dispatch(&ctx);
}

uint8_t& menu_byte(uint64_t offset, uint64_t menu) {
    return *reinterpret_cast<uint8_t*>(menu + offset);
}
int32_t& menu_i32(uint64_t offset, uint64_t menu) {
    return *reinterpret_cast<int32_t*>(menu + offset);
}

// Root and candidate must be in place before the step runs, since find_pane() accepts only kRoot
// and menu_step() hands the candidate to its hook. Menu fields not set here keep their values.
void open_menu(int kind) {
    put<uint64_t>(kMenu + kCheckpointRoot, kRoot);
    menu_byte(kCheckpointKind) = static_cast<uint8_t>(kind);
    menu_byte(kCheckpointState) = 3;
    menu_byte(kCheckpointSubState) = 1;
    step_candidate() = kView;
    run_menu(kMenuStep);
    run_menu(kMenuInput);
}

void set_frame_time(float seconds) {
    put<float>(nx::pace::kGameFrameTime, seconds);
}

// The menu and name table sit in the kObjects block, which reset() zeroes before it calls this.
// Here the panes, index bytes, logs and answers return to their defaults, and text packing starts
// again from the front.
void reset_checkpoint() {
    commit_once();
    std::memset(reinterpret_cast<void*>(kPanes), 0, 0x10000);
    std::memset(reinterpret_cast<void*>(kPaneNameIndices & ~0xFFFFull), 0, 0x10000);
    put<uint64_t>(kPaneNameTable, 0);
    set_frame_time(1.0f / 30.0f);
    g_projections.clear();
    g_lookups.clear();
    g_named.clear();
    g_locked = false;
    g_available = true;
    g_candidate = 0;
    g_step = 0.0f;
    g_confirmed.clear();
    g_backs = 0;
    g_next_text = kNames + 0x800;
    checkpoint_reset_for_testing();
}

} // namespace nx::options::fake
