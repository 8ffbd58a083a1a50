// The fake game's options page, around the PC page's hooks.
#include "guest/options_fake_page.h"

#include "guest/guest_functions.h"
#include "guest/options_fake.h"
#include "nx/core/address_space.h"
#include "nx/options/guest_words.h"
#include "nx/options/pad.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/services.h"
#include "nx/options/slot_text.h"
#include "nx/settings/settings.h"

#include <cstring>

namespace nx::options::fake {
namespace {

constexpr uint64_t kApp = kPageObjects + 0x4000;
constexpr uint64_t kTextOwner = kPageObjects + 0x4100;
constexpr uint64_t kOwnerTable = kPageObjects + 0x4200;
constexpr uint64_t kTextTable = kPageObjects + 0x4300;
constexpr uint64_t kTextObjectSize = 64;
constexpr uint64_t kTextObjectsEnd = kPageObjects + 0x20000;
constexpr uint64_t kVisibilityPage = 0x70007a0000;
constexpr uint64_t kFrameTimePage = 0x70031cc000;

PageScript g_script;
std::vector<std::u16string> g_made;
std::vector<uint64_t> g_released;
std::vector<PageUpdateStep> g_steps;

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
    switch (page_word(kPageStep, page)) {
    case 2:
        call(ctx, kPageBuild, page);
        pc_page_register(ctx, page);
        break;
    case 3:
        call(ctx, kPageUpdate, page);
        for (uint64_t f : kPageDrawing) call(ctx, f, page);
        pc_page_after_drawing(ctx, page);
        record(kPageDrawn, ctx);
        break;
    case 4:
        call(ctx, kPageTeardown, page);
        page_word(kPageStep, page) = 5;
        break;
    default:
        break;
    }
}

void update(GuestContext* ctx) {
    const uint64_t page = ctx->x[0];
    record(kPageUpdate, ctx);
    if (page_word(kPagePhase, page) != 4) return;
    const PadRecord* pad = pad_record();
    g_steps.push_back(pc_page_update(ctx, page, pad ? pad->pressed : 0));
}

void teardown(GuestContext* ctx) {
    pc_page_close(ctx, ctx->x[0]);
    record(kPageTeardown, ctx);
}

void recorded(GuestContext* ctx) {
    record(ctx->pc, ctx);
}

void make_text(GuestContext* ctx) {
    record(kMakeTextObject, ctx);
    if (g_script.factory_null) {
        ctx->x[0] = 0;
        return;
    }
    std::u16string text;
    const auto* units = reinterpret_cast<const char16_t*>(ctx->x[0]);
    for (int i = 0; i < 64 && units[i] != 0; ++i) text.push_back(units[i]);
    const uint64_t object = kTextObjects + kTextObjectSize * g_made.size();
    g_made.push_back(text);
    if (object >= kTextObjectsEnd) {
        ctx->x[0] = 0;
        return;
    }
    write<uint64_t>(object, kTextTable);
    ctx->x[0] = object;
}

void application(GuestContext* ctx) {
    ctx->x[0] = kApp;
}

void release_text(GuestContext* ctx) {
    record(kTextRelease, ctx);
    g_released.push_back(read<uint64_t>(ctx->x[1]));
}

void read_setting(GuestContext* ctx) {
    record(0x7000034100, ctx);
    auto it = g_script.settings.find(ctx->x[1]);
    ctx->x[0] = it == g_script.settings.end() ? 0 : static_cast<uint64_t>(it->second);
}

const nx::fixture::GuestFunctions functions{
    {kPageMainStep, &main_step},
    {kPageBuild, &recorded},
    {kPageUpdate, &update},
    {kPageDrawing[0], &recorded},
    {kPageDrawing[1], &recorded},
    {kPageDrawing[2], &recorded},
    {kPageDrawing[3], &recorded},
    {kPageDrawing[4], &recorded},
    {kPageTeardown, &teardown},
    {kCursorHandler, &recorded},
    {kValueHandler, &recorded},
    {kTabHandler, &recorded},
    {kDialogCancelPendingOpen, &recorded},
    {kMakeTextObject, &make_text},
    {0x700009c1a0, &application},
    {kTextRelease, &release_text},
    {kTextDraw, &recorded},
    {kTextWidth, &recorded},
    {kTextPromptDraw, &recorded},
    {0x7000034100, &read_setting},
    {0x7000034720, &recorded},
};

uint32_t page_query(uint32_t kind) {
    return kind < 8 ? script().query[kind] : 0;
}

int64_t page_control(uint32_t code, int32_t argument) {
    g_script.log.push_back({code, argument, nx::settings::ui_modal_active()});
    if (argument == 0) {
        auto it = g_script.reads.find(code);
        return it == g_script.reads.end() ? 0 : it->second;
    }
    auto it = g_script.answers.find(code);
    return it == g_script.answers.end() ? 1 : it->second;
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
uint64_t page_clock() {
    return g_script.now_ms;
}

const Services kPageServices{&page_query, &page_control, &no_name,   &no_key,
                             &one_player, &no_quit,      &page_clock};

} // namespace

PageScript& page_script() {
    return g_script;
}

void reset_page() {
    static const bool committed = nx::commit_guest_range(kPageObjects, 0x20000) &&
                                  nx::commit_guest_range(kVisibilityPage, 0x1000) &&
                                  nx::commit_guest_range(kFrameTimePage, 0x1000);
    (void)committed;
    std::memset(reinterpret_cast<void*>(kPageObjects), 0, 0x20000);
    std::memset(reinterpret_cast<void*>(kItemVisibility), 0, 20 * kItemCount);
    write<uint64_t>(kSystemSaveHolder, 0);
    write<uint64_t>(kApp + 0x40, kTextOwner);
    write<uint64_t>(kTextOwner, kOwnerTable);
    write<uint64_t>(kOwnerTable + 0x30, kTextRelease);
    write<uint64_t>(kTextTable + 0x18, kTextPromptDraw);
    write<uint64_t>(kTextTable + 0x28, kTextDraw);
    write<uint64_t>(kTextTable + 0x30, kTextWidth);
    set_float(0x70031cc1e8, 1.0f / 30.0f);
    g_script = {};
    g_made.clear();
    g_released.clear();
    g_steps.clear();
    pc_page_state() = {};
    nx::settings::set_ui_modal_flags(~0u, false);
    set_services_for_testing(&kPageServices);
}

uint32_t& page_word(uint64_t offset, uint64_t page) {
    return *reinterpret_cast<uint32_t*>(page + offset);
}

void run_main_step(uint64_t page) {
    call(&caller(), kPageMainStep, page);
}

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
uint64_t text_object(size_t creation_index) {
    return kTextObjects + kTextObjectSize * creation_index;
}
std::vector<PageUpdateStep>& update_steps() {
    return g_steps;
}

std::vector<std::pair<uint32_t, int32_t>> control_writes() {
    std::vector<std::pair<uint32_t, int32_t>> out;
    for (const ControlCall& c : g_script.log)
        if (c.argument != 0) out.emplace_back(c.code, c.argument);
    return out;
}

} // namespace nx::options::fake
