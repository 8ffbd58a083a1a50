#include "guest/options_fake.h"

#include "guest/guest_functions.h"
#include "guest/options_fake_checkpoint.h"
#include "nx/core/address_space.h"
#include "nx/options/options_list.h"
#include "nx/options/options_list_layout.h"
#include "nx/options/pad.h"

#include <bit>
#include <cstring>

namespace nx::options::fake {
namespace {

Script g_script;
std::vector<GuestCallRecord> g_calls;
StepMode g_mode = StepMode::game;
GuestContext g_caller;
GuestContext g_caller_copy;

} // namespace

void record(uint64_t address, const GuestContext* ctx) {
    GuestCallRecord r{address, {}, {}};
    for (int i = 0; i < 6; ++i) {
        r.x[i] = ctx->x[i];
        r.v[i] = std::bit_cast<float>(static_cast<uint32_t>(ctx->v[i].lo));
    }
    g_calls.push_back(r);
}

namespace {

const ListLayout& layout_of(uint64_t list) {
    return list == kListC ? kMenuC : kOptionsList;
}

// Logs the call before anything moves. Five slots show 20 rows: the focus moves within slots 0 to
// 4, and only at an edge does the first row scroll, between 0 and 15. Down at slot 4 with first
// row 14 gives first row 15; another Down changes nothing.
void step(GuestContext* ctx, uint64_t address, bool down) {
    record(address, ctx);
    const uint64_t list = ctx->x[0];
    const ListLayout& l = layout_of(list);
    uint8_t& top = byte_at(list + l.first_row_offset);
    uint8_t& focus = byte_at(list + l.focus_offset);
    if (g_mode == StepMode::flip) {
        top = top == 10 ? 11 : 10;
        return;
    }
    if (down) {
        if (focus < 4)
            ++focus;
        else if (top < 15)
            ++top;
    } else {
        if (focus > 0)
            --focus;
        else if (top > 0)
            --top;
    }
}

void step_up_a(GuestContext* c) {
    step(c, 0x7000025690, false);
}
void step_down_a(GuestContext* c) {
    step(c, 0x70000258c0, true);
}
void step_up_c(GuestContext* c) {
    step(c, 0x700026e8c0, false);
}
void step_down_c(GuestContext* c) {
    step(c, 0x700026eb50, true);
}
void sound(GuestContext* c) {
    record(0x7000277ff0, c);
}
void sound_channel(GuestContext* c) {
    record(0x70002782c0, c);
}
void highlight(GuestContext* c) {
    record(kHighlight, c);
}
void ready(GuestContext* c) {
    record(kReady, c);
    c->x[0] = 1;
}
// The second list's focus setter: the slot bytes, as the game's would.
void set_focus_c(GuestContext* c) {
    record(0x700001fd20, c);
    // X0 points 0x9f8 bytes into the list, so that much comes off to reach the list's base before
    // the focus offset is added.
    byte_at(c->x[0] - 0x9f8 + kMenuC.focus_offset) = static_cast<uint8_t>(c->x[1]);
}

const nx::fixture::GuestFunctions functions{
    {0x7000025690, &step_up_a},   {0x70000258c0, &step_down_a},
    {0x700026e8c0, &step_up_c},   {0x700026eb50, &step_down_c},
    {0x7000277ff0, &sound},       {0x70002782c0, &sound_channel},
    {kHighlight, &highlight},     {kReady, &ready},
    {0x700001fd20, &set_focus_c},
};

uint32_t scripted_query(uint32_t kind) {
    return kind < 8 ? g_script.query[kind] : 0;
}
// For code 46 the argument is kept and the answer is 0. Other codes are answered whatever the
// argument, and find() keeps an unknown code from adding a map entry.
int64_t scripted_control(uint32_t code, int32_t argument) {
    if (code == 46) {
        g_script.capture.push_back(argument);
        return 0;
    }
    auto it = g_script.control.find(code);
    return it == g_script.control.end() ? 0 : it->second;
}
const char* no_name(bool, int32_t) {
    return "";
}
const char* no_key(int32_t) {
    return "";
}
uint32_t one_player() {
    return 0;
}
void no_quit() {}
uint64_t zero_clock() {
    return 0;
}

const Services kScripted{&scripted_query, &scripted_control, &no_name,   &no_key,
                         &one_player,     &no_quit,          &zero_clock};

GateInputs g_gates;
GateInputs scripted_gates() {
    return g_gates;
}

void commit_once() {
    static const bool done = [] {
        return nx::commit_guest_range(kPadPointer & ~0xFFFFull, 0x10000) &&
               nx::commit_guest_range(kObjects, 0x10000);
    }();
    (void)done;
}

} // namespace

Script& script() {
    return g_script;
}
std::vector<GuestCallRecord>& calls() {
    return g_calls;
}
void set_step_mode(StepMode mode) {
    g_mode = mode;
}

uint8_t& byte_at(uint64_t address) {
    return *reinterpret_cast<uint8_t*>(address);
}
uint32_t& pad_word(uint64_t offset) {
    return *reinterpret_cast<uint32_t*>(kPadRecord + offset);
}
void set_float(uint64_t address, float value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

void reset(bool with_pad) {
    commit_once();
    // Has to come before the item table and row words are written, since they live in this block.
    // The panes start just past it and are cleared by reset_checkpoint().
    std::memset(reinterpret_cast<void*>(kObjects), 0, 0x10000);
    const uint64_t pad = with_pad ? kPadRecord : 0;
    std::memcpy(reinterpret_cast<void*>(kPadPointer), &pad, sizeof pad);
    std::memcpy(reinterpret_cast<void*>(kItemTable + kHighlightSlot), &kHighlight, 8);
    std::memcpy(reinterpret_cast<void*>(kItemTable + kReadySlot), &kReady, 8);
    for (uint64_t list : {kList, kListC}) {
        const ListLayout& l = layout_of(list);
        // The first word of each row item points at the shared item table, so a virtual call
        // through either slot reaches highlight() or ready().
        for (uint64_t i = 0; i < 5; ++i)
            std::memcpy(reinterpret_cast<void*>(list + l.items_offset + l.item_size * i),
                        &kItemTable, 8);
    }
    g_script = {};
    g_calls.clear();
    g_mode = StepMode::game;
    std::memset(&g_caller, 0, sizeof g_caller);
    // Each register gets its own value, X5 for example 0x1111000000000005, so a hook that swaps or
    // overwrites one shows up in caller_unchanged().
    for (int i = 0; i < 31; ++i) g_caller.x[i] = 0x1111000000000000ull + i;
    for (int i = 0; i < 32; ++i) g_caller.v[i] = {0x2222000000000000ull + i, 0x33330000ull + i};
    g_caller.sp = 0x7000ff0000;
    std::memcpy(&g_caller_copy, &g_caller, sizeof g_caller);
    set_services_for_testing(&kScripted);
    g_gates = {0, 1, false};
    set_gate_inputs_for_testing(&scripted_gates);
    options_reset_for_testing();
    reset_screens();
    reset_checkpoint();
}

void uninstall() {
    set_services_for_testing(nullptr);
    set_gate_inputs_for_testing(nullptr);
}

GateInputs& gates() {
    return g_gates;
}

GuestContext& caller() {
    return g_caller;
}
// Compares raw bytes with the copy reset() took, so writes through caller(), such as run_menu()
// storing X0 and pc, count as changes too.
bool caller_unchanged() {
    return std::memcmp(&g_caller, &g_caller_copy, sizeof g_caller) == 0;
}

void point(int32_t x, int32_t y, bool inside) {
    g_script.query[0] = static_cast<uint32_t>(x);
    g_script.query[1] = static_cast<uint32_t>(y);
    g_script.query[4] = inside ? 1 : 0;
}
void move_to(int32_t x, int32_t y) {
    point(x, y, true);
    ++g_script.query[2];
}
void click() {
    ++g_script.query[3];
}
// The total adds up modulo 2^32, so a negative delta subtracts: 240 followed by -120 leaves 120.
void wheel(int32_t delta) {
    g_script.query[5] += static_cast<uint32_t>(delta);
}

size_t count_calls(uint64_t address) {
    size_t n = 0;
    for (const auto& c : g_calls) n += c.address == address;
    return n;
}

} // namespace nx::options::fake
