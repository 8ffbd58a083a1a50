#include "nx/fast/render_packets.h"

#include "nx/core/dispatch.h"
#include "nx/core/env_switch.h"
#include "nx/fast/packet_handlers.h"
#include "nx/nvn/entry/render_log.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace nx::fast {

const PacketHandlerRow kPacketHandlerTable[kPacketHandlerRows] = {
    {0x70002fb210, 0, nullptr},
    {0x70002fb2d0, 0, nullptr},
    {kMatrixPacketHandler, 0, nullptr},
    {kIndexedDrawHandler, 0, &engine_indexed_draw_packet},
    {0x70002fb3e0, 1, nullptr},
    {kSkinPacketHandler, 1, &engine_puzzle_skin_packet},
    {0x70002fb790, 1, nullptr},
    {0x70002fc050, 1, nullptr},
    {kVertexBufferHandler, 1, &engine_vertex_buffer_packet},
    {kArrayDrawHandler, 1, &engine_array_draw_packet},
    {0x70002fc220, 1, nullptr},
    {0x70002fc270, 1, nullptr},
    {0x70002fc2f0, 1, nullptr},
    {0x70002fc330, 1, nullptr},
    {0x70002fc3c0, 1, nullptr},
    {0x70002fc480, 1, nullptr},
    {kVertexBindingHandler, 1, &engine_vertex_binding_packet},
};

namespace {

template <typename T> T load(uint64_t address) {
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}
template <typename T> void store(uint64_t address, T v) {
    std::memcpy(reinterpret_cast<void*>(address), &v, sizeof v);
}

// Every known handler lies in one 5 KiB stretch, 16-byte aligned: an index
// from the address finds its slot without a search. Rotating the offset by
// four puts a misaligned address's low bits on top, so one compare rejects
// both a misaligned handler and one outside the stretch.
constexpr uint64_t kHandlerSpanStart = 0x70002fb200;
constexpr uint64_t kHandlerSpanSlots = (0x70002fc4d0 - kHandlerSpanStart) / 16;

inline uint64_t slot_of(uint64_t handler) {
    return std::rotr(handler - kHandlerSpanStart, 4);
}

// What the walk calls for a handler, with the process's flags already
// applied: the row's replacement or the handler's own code from the module
// table, or null for the dispatcher (a handler without a row, one its flag
// bit leaves out, or one the table lacks, which the dispatcher then reports
// as any other call would). A bit-1 handler is called with the branch target
// field set, as the dispatcher would leave it.
struct DirectCall {
    GuestFunction function;
    bool sets_pc;
};

struct Walk {
    RenderPacketSwitches switches;
    DirectCall direct[kHandlerSpanSlots];
};

Walk make_walk() {
    Walk w{};
    w.switches = render_packet_switches();
    for (const PacketHandlerRow& row : kPacketHandlerTable) {
        if ((w.switches.flags & (1u << row.flag_bit)) == 0) continue;
        GuestFunction f = row.replacement;
        if (!f && !lookup_guest_function(row.handler, &f)) f = nullptr;
        w.direct[slot_of(row.handler)] = {f, row.flag_bit == 1};
    }
    return w;
}

const Walk& walk() {
    static const Walk w = make_walk();
    return w;
}

// ---- Census -------------------------------------------------------------------------

constexpr uint64_t kCensusPackets = 3000000;
constexpr uint32_t kCensusHandlers = 256;
constexpr uint32_t kDrawBytes = 40;
constexpr uint32_t kBetweenBytes = 512;
constexpr uint64_t kRawWindowAfter = 200000; // matrix packets before the window opens
constexpr uint64_t kRawWindowPackets = 8000;
constexpr uint64_t kRawLineBytes = 96;
constexpr uint64_t kRawHashBytes = 4096;
constexpr const char* kCensusFile = "packets90.txt";
constexpr const char* kRawFile = "packets90-raw.txt";

struct HandlerCount {
    uint64_t handler, count, bytes;
};

struct Census {
    uint64_t total = 0;
    bool done = false;
    HandlerCount table[kCensusHandlers] = {};
    uint64_t draws = 0, identical = 0, identical_equal = 0;
    uint8_t previous_draw[kDrawBytes] = {};
    uint8_t between[kBetweenBytes] = {};
    uint32_t between_length = 0;
    bool between_overflowed = false;
    uint8_t previous_between[kBetweenBytes] = {};
    uint32_t previous_between_length = 0;
    uint64_t run = 0;
    uint64_t histogram[8] = {};
};

struct RawDump {
    uint64_t packets = 0;
    uint64_t matrix_packets = 0;
    int64_t window_start = -1;
    std::FILE* file = nullptr;
    bool closed = false;
};

std::mutex census_mutex;
Census census;
RawDump raw;
bool census_open_failed = false, raw_open_failed = false;

// A file the census cannot open loses only that file: one line says so, once.
void report_unopened(bool& reported, const char* name, const char* consequence) {
    if (reported) return;
    reported = true;
    nvn::render_log("parallel90: cannot open %s for writing; %s", name, consequence);
}

void append(std::string& text, const char* format, ...)
    __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)));
void append(std::string& text, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) text.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

void write_census() {
    std::string text;
    append(text,
           "packets %llu, draws %llu, draw packets identical to the previous %llu, identical with "
           "identical packets between (matrix pointer aside) %llu\n",
           static_cast<unsigned long long>(census.total),
           static_cast<unsigned long long>(census.draws),
           static_cast<unsigned long long>(census.identical),
           static_cast<unsigned long long>(census.identical_equal));
    text += "runs ending (extra repeats 0..6, 7+):";
    for (uint64_t bucket : census.histogram)
        append(text, " %llu", static_cast<unsigned long long>(bucket));
    text += "\nfunction count avg_bytes\n";
    for (const HandlerCount& h : census.table) {
        if (h.handler == 0) break;
        append(text, "%llx %llu %.1f\n", static_cast<unsigned long long>(h.handler),
               static_cast<unsigned long long>(h.count),
               static_cast<double>(h.bytes) / static_cast<double>(h.count));
    }
    std::FILE* f = std::fopen(kCensusFile, "wb");
    if (!f)
        return report_unopened(census_open_failed, kCensusFile, "the packet census is not written");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

void census_step(uint64_t handler, uint64_t start, uint64_t length) {
    if (census.done) return;
    ++census.total;
    for (HandlerCount& h : census.table) {
        if (h.handler != 0 && h.handler != handler) continue;
        h.handler = handler;
        ++h.count;
        h.bytes += length;
        break;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(start);
    if (handler == kIndexedDrawHandler) {
        ++census.draws;
        const bool identical =
            length == kDrawBytes && std::memcmp(bytes, census.previous_draw, kDrawBytes) == 0;
        const bool equal =
            !census.between_overflowed && census.between_length == census.previous_between_length &&
            std::memcmp(census.between, census.previous_between, census.between_length) == 0;
        census.identical += identical;
        census.identical_equal += identical && equal;
        if (identical && equal) {
            ++census.run;
        } else {
            ++census.histogram[std::min<uint64_t>(census.run, 7)];
            census.run = 0;
        }
        if (length == kDrawBytes) std::memcpy(census.previous_draw, bytes, kDrawBytes);
        std::memcpy(census.previous_between, census.between, census.between_length);
        census.previous_between_length = census.between_length;
        census.between_length = 0;
        census.between_overflowed = false;
    } else if (!census.between_overflowed) {
        if (length > kBetweenBytes - census.between_length) {
            census.between_overflowed = true;
        } else {
            uint8_t* copy = census.between + census.between_length;
            std::memcpy(copy, bytes, length);
            if (handler == kMatrixPacketHandler && length >= 16) std::memset(copy + 8, 0, 8);
            census.between_length += static_cast<uint32_t>(length);
        }
    }
    if (census.total == kCensusPackets) {
        census.done = true;
        write_census();
    }
}

void raw_step(uint64_t handler, uint64_t start, uint64_t length) {
    const uint64_t c = raw.packets++;
    if (handler == kMatrixPacketHandler && ++raw.matrix_packets == kRawWindowAfter)
        raw.window_start = static_cast<int64_t>(c);
    if (raw.window_start < 0 || raw.closed) return;
    const uint64_t first = static_cast<uint64_t>(raw.window_start);
    if (c >= first && c < first + kRawWindowPackets) {
        if (!raw.file) {
            raw.file = std::fopen(kRawFile, "wb");
            if (!raw.file)
                return report_unopened(raw_open_failed, kRawFile,
                                       "the raw packet dump tries again at its next packet");
        }
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(start);
        std::string line;
        append(line, "%llu %llx %llu %016llx ", static_cast<unsigned long long>(c),
               static_cast<unsigned long long>(handler), static_cast<unsigned long long>(length),
               static_cast<unsigned long long>(
                   packet_hash(bytes, std::min<uint64_t>(length, kRawHashBytes))));
        const uint64_t shown = std::min<uint64_t>(length, kRawLineBytes);
        for (uint64_t k = 0; k < shown; ++k) append(line, "%02x", bytes[k]);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), raw.file);
    } else if (c == first + kRawWindowPackets && raw.file) {
        std::fclose(raw.file);
        raw.file = nullptr;
        raw.closed = true;
    }
}

// Walks on several threads share one census, so its step is serialised; the
// lock is taken only while a census mode is on.
void census_packet(int64_t mode, uint64_t handler, uint64_t start, uint64_t length) {
    if (mode != 1 && mode != 2) return;
    const std::lock_guard<std::mutex> lock(census_mutex);
    if (mode == 1)
        census_step(handler, start, length);
    else
        raw_step(handler, start, length);
}

std::optional<std::string> switch_text(const char* name) {
    return env::value(name);
}

} // namespace

uint64_t packet_hash(const uint8_t* bytes, uint64_t length) {
    uint64_t h = kPacketHashStart;
    for (uint64_t k = 0; k < length; ++k) {
        h ^= bytes[k];
        h *= 0x100000001b3ull;
    }
    return h;
}

RenderPacketSwitches parse_render_packet_switches(const char* parallel, const char* direct,
                                                  const char* census_value) {
    RenderPacketSwitches s{3, 0};
    if (parallel && *parallel && std::atol(parallel) == 0)
        s.flags = 0;
    else if (direct && *direct)
        s.flags = std::atol(direct) != 0 ? 3 : 1;
    if (census_value && *census_value) s.census = std::atol(census_value);
    return s;
}

RenderPacketSwitches render_packet_switches() {
    // switch VORELIN_PARALLEL90 [on]: a value that reads as the number 0 sends
    // every render packet through the dispatcher, the five packet replacements
    // included; anything else (or unset, or empty) calls the known handlers
    // directly.
    const std::optional<std::string> parallel = switch_text("VORELIN_PARALLEL90");
    // VORELIN_DIRECT_GRAPHICS (described with the graphics bridge's reader) is
    // read here in the walk's own way: an empty value counts as unset, and one
    // that reads as 0 leaves only the four bit-0 handlers called directly.
    const std::optional<std::string> direct = switch_text("VORELIN_DIRECT_GRAPHICS");
    // switch VORELIN_PARALLEL90_CENSUS [0]: 1 counts the first 3,000,000 render
    // packets per handler and how often draws repeat, into "packets90.txt"; 2
    // dumps 8,000 raw packets, from the 200,000th matrix packet on, into
    // "packets90-raw.txt".
    const std::optional<std::string> census_value = switch_text("VORELIN_PARALLEL90_CENSUS");
    return parse_render_packet_switches(parallel ? parallel->c_str() : nullptr,
                                        direct ? direct->c_str() : nullptr,
                                        census_value ? census_value->c_str() : nullptr);
}

namespace {

// The loop of the walk. With no census mode on, the census step is left out
// of the loop altogether rather than tested per packet.
//
// The context pointer and the cursor's address stay in R15 and R14 for the
// whole loop. Every handler saves and restores the callee-saved registers it
// uses, and compiled guest code takes RBX first: a walk that held either in
// RBX had it stored and reloaded by each handler, which put the next
// packet's context stores or cursor read behind that round trip and cost a
// sixth of the walk with a no-op handler. Out of line, the loop keeps these
// registers free of the census's own needs.
template <bool Census>
[[gnu::noinline]] void walk_packets(GuestContext* context, const Walk& w, uint64_t sp,
                                    int64_t census_mode) {
    register GuestContext* ctx asm("r15") = context;
    register uint64_t cursor_slot asm("r14") = sp - 32;
    for (;;) {
        // Holds them in those registers at the top of every packet.
        asm volatile("" : "+r"(ctx), "+r"(cursor_slot));
        const uint64_t start = load<uint64_t>(cursor_slot);
        const uint64_t handler = load<uint64_t>(start);
        if (handler == 0) break;
        ctx->x[0] = sp - 40;
        ctx->x[8] = handler;
        ctx->x[29] = sp - 16;
        ctx->x[30] = kRenderPacketWalkReturn;
        ctx->sp = sp - 48;
        const uint64_t slot = slot_of(handler);
        const DirectCall* d = slot < kHandlerSpanSlots ? &w.direct[slot] : nullptr;
        if (d && d->function) [[likely]] {
            if (d->sets_pc) ctx->pc = handler;
            d->function(ctx);
        } else {
            ctx->pc = handler;
            dispatch(ctx);
        }
        if constexpr (Census)
            census_packet(census_mode, handler, start, load<uint64_t>(cursor_slot) - start);
    }
}

} // namespace

void execute_render_packets(GuestContext* ctx) {
    const Walk& w = walk();
    const int64_t census_mode = w.switches.census;
    const uint64_t sp = ctx->sp;
    store<uint64_t>(sp - 16, ctx->x[29]);
    store<uint64_t>(sp - 8, ctx->x[30]);
    store<uint64_t>(sp - 32, ctx->x[0]);
    if (census_mode == 1 || census_mode == 2) [[unlikely]]
        walk_packets<true>(ctx, w, sp, census_mode);
    else
        walk_packets<false>(ctx, w, sp, census_mode);
    ctx->x[8] = 0;
    ctx->x[29] = load<uint64_t>(sp - 16);
    ctx->x[30] = load<uint64_t>(sp - 8);
    ctx->sp = sp;
}

} // namespace nx::fast
