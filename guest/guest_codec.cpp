/*
 * Plays guest functions that live at fixed addresses: each routine takes a GuestContext, reads its
 * arguments from x0 upward and leaves its result, if it has one, in x0. The setters find or append
 * an entry by key and tag it with a kind, and a getter answers 1 only when the key exists under
 * the kind it wants. The host-side format_set_int and format_set_text build a context and go
 * through those same setters. Constructor, release and observer state sits in file-wide atomics,
 * which the functions at the end read or set.
 */
#include "guest/guest_codec.h"

#include "guest/guest_functions.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <span>
#include <utility>

namespace nx::fixture {

namespace {

std::atomic<uint64_t> constructor_runs{0};
std::atomic<uint64_t> release_runs{0};
std::atomic<uint64_t> release_saw{0};
std::atomic<EventObserver> event_observer{nullptr};

GuestMediaFormat* format_of(const GuestContext* ctx) {
    return reinterpret_cast<GuestMediaFormat*>(ctx->x[0]);
}
const char* key_of(const GuestContext* ctx) {
    return reinterpret_cast<const char*>(ctx->x[1]);
}
GuestBuffer* buffer_of(const GuestContext* ctx) {
    return reinterpret_cast<GuestBuffer*>(ctx->x[0]);
}

GuestFormatEntry* entry_for_write(GuestMediaFormat* format, const char* key) {
    // A reused entry keeps its other fields, and the kind the setter writes next decides which one
    // counts: after an integer and then a text under one key, get_int answers 0.
    if (GuestFormatEntry* e = format_find(format, key)) return e;
    // A full table yields null; the setters then skip the write and report nothing back.
    if (format->count == sizeof format->entries / sizeof format->entries[0]) return nullptr;
    GuestFormatEntry* e = &format->entries[format->count++];
    std::memset(e, 0, sizeof *e);
    // Cut to fit, the zero after it left by the clear above.
    std::memcpy(e->key, key, std::min(std::strlen(key), sizeof e->key - 1));
    return e;
}

// The getters leave the destination alone for a key the format lacks.
void get_text(GuestContext* ctx) {
    const GuestFormatEntry* e = format_find(format_of(ctx), key_of(ctx));
    if (e && e->kind == 2) *reinterpret_cast<uint64_t*>(ctx->x[2]) = e->pointer;
    // x0 brings the format in and takes the answer out, so it is overwritten last.
    ctx->x[0] = e && e->kind == 2;
}
void get_int(GuestContext* ctx) {
    const GuestFormatEntry* e = format_find(format_of(ctx), key_of(ctx));
    if (e && e->kind == 1) *reinterpret_cast<int32_t*>(ctx->x[2]) = e->value;
    ctx->x[0] = e && e->kind == 1;
}
void get_buffer(GuestContext* ctx) {
    const GuestFormatEntry* e = format_find(format_of(ctx), key_of(ctx));
    if (e && e->kind == 3) *reinterpret_cast<uint64_t*>(ctx->x[2]) = e->pointer;
    ctx->x[0] = e && e->kind == 3;
}
void set_text(GuestContext* ctx) {
    if (GuestFormatEntry* e = entry_for_write(format_of(ctx), key_of(ctx))) {
        e->kind = 2;
        e->pointer = ctx->x[2];
    }
}
void set_rect(GuestContext* ctx) {
    if (GuestFormatEntry* e = entry_for_write(format_of(ctx), key_of(ctx))) {
        e->kind = 4;
        // The four sides come in separate registers, x2 to x5, each cut to its low 32 bits.
        for (int k = 0; k < 4; ++k) e->rect[k] = static_cast<int32_t>(ctx->x[2 + k]);
    }
}
void set_int(GuestContext* ctx) {
    if (GuestFormatEntry* e = entry_for_write(format_of(ctx), key_of(ctx))) {
        e->kind = 1;
        e->value = static_cast<int32_t>(ctx->x[2]);
    }
}

void buffer_set_range(GuestContext* ctx) {
    buffer_of(ctx)->offset = ctx->x[1];
    buffer_of(ctx)->size = ctx->x[2];
}
void buffer_base(GuestContext* ctx) {
    ctx->x[0] = buffer_of(ctx)->base;
}
void buffer_data(GuestContext* ctx) {
    const GuestBuffer* b = buffer_of(ctx);
    // A null base stays null whatever the offset: base 0x1000 with offset 0x20 gives 0x1020, base
    // 0 with the same offset gives 0.
    ctx->x[0] = b->base ? b->base + b->offset : 0;
}
void buffer_capacity(GuestContext* ctx) {
    ctx->x[0] = buffer_of(ctx)->capacity;
}
void buffer_size(GuestContext* ctx) {
    ctx->x[0] = buffer_of(ctx)->size;
}
void buffer_wrap(GuestContext* ctx) {
    // Wrapping allocates nothing. The size starts at 0, not at the capacity, until
    // buffer_set_range sets it.
    GuestBuffer* b = buffer_of(ctx);
    *b = GuestBuffer{ctx->x[1], 0, 0, ctx->x[2]};
}

void signal_event(GuestContext* ctx) {
    const uint64_t event = ctx->x[0];
    if (event) reinterpret_cast<GuestEvent*>(event)->signals += 1;
    // Called for a null event too, and after the count, so the observer reads the raised value.
    // The acquire pairs with the release in set_event_observer.
    if (EventObserver observer = event_observer.load(std::memory_order_acquire)) observer(event);
}

void game_constructor(GuestContext* ctx) {
    constructor_runs.fetch_add(1, std::memory_order_relaxed);
    auto* object = reinterpret_cast<uint64_t*>(ctx->x[0]);
    // A run on a null object has been counted by now but writes nothing.
    if (!object) return;
    object[0] = 0x7004dc8308;
    object[1] = kGameCodecImplementation;
}
void game_release(GuestContext* ctx) {
    release_runs.fetch_add(1, std::memory_order_relaxed);
    const auto* object = reinterpret_cast<const uint64_t*>(ctx->x[0]);
    // Overwritten by each release, with 0 standing for a null object, so only the latest run can
    // be read back.
    release_saw.store(object ? object[1] : 0, std::memory_order_relaxed);
    ctx->x[0] = 0;
}

// K is a template argument because a guest function receives nothing but the context; each K
// yields its own function to point at.
template <uint32_t K> void game_entry(GuestContext* ctx) {
    ctx->x[0] = kGameEntryResult + K;
}

// Entries lie 32 bytes apart: K = 3 sits at 0x7004820f30 and answers 0x6a3e0003.
template <uint32_t... K> constexpr auto entry_definitions(std::integer_sequence<uint32_t, K...>) {
    return std::array<GuestFunctionDefinition, sizeof...(K)>{
        GuestFunctionDefinition{0x7004820ed0 + 32ull * K, &game_entry<K>}...};
}

// Defined above `entries`, which is built from a span over this array and so needs it initialised
// first.
const auto kGameEntries = entry_definitions(std::make_integer_sequence<uint32_t, 17>{});

const GuestFunctions accessors{
    {0x7004823f90, &get_text},         {0x7004823ea0, &get_int},
    {0x7004823fa0, &get_buffer},       {0x7004823f50, &set_text},
    {0x7004823f70, &set_rect},         {0x7004823e90, &set_int},
    {0x7004823b30, &buffer_set_range}, {0x7004823b40, &buffer_base},
    {0x7004823b50, &buffer_data},      {0x7004823b60, &buffer_capacity},
    {0x7004823b70, &buffer_size},      {0x7004823c40, &buffer_wrap},
    {0x700532e770, &signal_event},     {0x7004820db0, &game_constructor},
    {0x7004820e30, &game_release},     {0x7004820e80, &game_release},
};
const GuestFunctions entries{std::span<const GuestFunctionDefinition>(kGameEntries)};

} // namespace

GuestFormatEntry* format_find(GuestMediaFormat* format, const char* key) {
    if (!format || !key) return nullptr;
    for (uint32_t k = 0; k < format->count; ++k)
        if (std::strcmp(format->entries[k].key, key) == 0) return &format->entries[k];
    return nullptr;
}

void format_set_int(GuestMediaFormat* format, const char* key, int32_t value) {
    GuestContext ctx{};
    ctx.x[0] = reinterpret_cast<uint64_t>(format);
    ctx.x[1] = reinterpret_cast<uint64_t>(key);
    // Going through uint32_t stops sign extension: -1 becomes 0xFFFFFFFF in x2, and set_int
    // narrows it back to -1.
    ctx.x[2] = static_cast<uint32_t>(value);
    set_int(&ctx);
}

void format_set_text(GuestMediaFormat* format, const char* key, const char* text) {
    GuestContext ctx{};
    ctx.x[0] = reinterpret_cast<uint64_t>(format);
    ctx.x[1] = reinterpret_cast<uint64_t>(key);
    // The entry keeps this pointer, not the characters, so the text must outlive its use through
    // the format.
    ctx.x[2] = reinterpret_cast<uint64_t>(text);
    set_text(&ctx);
}

void format_set_buffer(GuestMediaFormat* format, const char* key, GuestBuffer* buffer) {
    // The accessors include no setter for buffers, so the entry is filled directly here.
    if (GuestFormatEntry* e = entry_for_write(format, key)) {
        e->kind = 3;
        e->pointer = reinterpret_cast<uint64_t>(buffer);
    }
}

uint64_t game_constructor_runs() {
    return constructor_runs.load(std::memory_order_relaxed);
}
uint64_t game_release_runs() {
    return release_runs.load(std::memory_order_relaxed);
}
uint64_t game_release_saw_implementation() {
    return release_saw.load(std::memory_order_relaxed);
}
void set_event_observer(EventObserver observer) {
    event_observer.store(observer, std::memory_order_release);
}

} // namespace nx::fixture
