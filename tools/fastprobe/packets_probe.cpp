/*
 * Lays render packets from a text file into guest memory, runs the render packet walk over them
 * through the dispatcher, and reports the final registers and the NVN commands recorded. The guest
 * memory is mapped once per process, and must be before reset_world can rebuild the engine objects
 * for a list. Handler addresses without a registered guest function are collected while the list
 * is read, and serve_unlisted steps over them during the walk. Recording starts only after the
 * whole list has parsed, so a bad line returns with no recording open.
 */
#include "tools/fastprobe/packets_probe.h"

#include "guest/engine_tables.h"
#include "guest/guest_functions.h"
#include "nx/core/dispatch.h"
#include "nx/fast/front_end.h"
#include "nx/fast/packet_handlers.h"
#include "nx/fast/puzzle_objects.h"
#include "nx/fast/render_packets.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/command_handles.h"
#include "nx/nvn/entry/driver_proc.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/graphics_bridge.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace fastprobe {

namespace {

using namespace nx;

// The packets' world: 1 MiB of probe memory.
constexpr uint64_t kWorld = 0x7110000000, kWorldSize = 0x100000;
constexpr uint64_t kSingleton = kWorld;             // the engine singleton, 32 KiB
constexpr uint64_t kContext = kWorld + 0x8000;      // graphics context; command buffer at 184
constexpr uint64_t kPoolObject = kWorld + 0x8400;   // the NVN pool and buffer behind every
constexpr uint64_t kBufferObject = kWorld + 0x8600; // engine buffer
constexpr uint64_t kJob = kWorld + 0x9000;          // a skinning job
constexpr uint64_t kSkin = kWorld + 0x9400;         // a skin buffers object
constexpr uint64_t kBinding = kWorld + 0x9800;      // a vertex binding object
constexpr uint64_t kUpload = kWorld + 0xA000;       // the upload allocator's memory
constexpr uint64_t kPoolMemory = kWorld + 0x20000, kPoolSize = 0x10000;
constexpr uint64_t kList = kWorld + 0x40000, kListSize = 0x80000;
constexpr uint64_t kStackTop = kWorld + 0xF0000;
constexpr uint64_t kVariables = 0x7000ccfa00;
// The return address given to simulated calls. It is printed as lr after the walk, so a link
// register that was not restored shows.
constexpr uint64_t kCaller = 0x7000123450;

template <typename T> void put(uint64_t address, T v) {
    std::memcpy(reinterpret_cast<void*>(address), &v, sizeof v);
}
template <typename T> T get(uint64_t address) {
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}

// Commits the page of a fixed guest address, inside a reservation when one
// holds it, else in one of its own.
bool commit(uint64_t address, uint64_t size) {
    // Commits start on a 4 KiB page, while a reservation must start on a 64 KiB boundary: an
    // address ending in 0x12345 commits from 0x12000 inside a reservation from 0x10000. The
    // fallback reserves one such block, so the committed range has to end within it.
    void* at = reinterpret_cast<void*>(address & ~uint64_t{0xfff});
    if (VirtualAlloc(at, size, MEM_COMMIT, PAGE_READWRITE)) return true;
    return VirtualAlloc(reinterpret_cast<void*>(address & ~uint64_t{0xffff}), 0x10000, MEM_RESERVE,
                        PAGE_NOACCESS) &&
           VirtualAlloc(at, size, MEM_COMMIT, PAGE_READWRITE);
}

// Arguments go into x0 upward and the result comes back in x0. Host pointers such as the builders
// below can be passed as they are, because guest addresses are used directly as host addresses.
uint64_t call_entry(const char* name, std::initializer_list<uint64_t> args) {
    GuestContext ctx{};
    unsigned k = 0;
    for (uint64_t a : args) ctx.x[k++] = a;
    ctx.sp = kStackTop;
    nx::fixture::call_indirect(&ctx, nvn::graphics_proc_address(name), kCaller);
    return ctx.x[0];
}

// The handlers the list names that nothing serves: each steps past its
// packet by the u32 at packet + 8. Every other target goes to the bridge.
std::set<uint64_t> unserved;
// Set to zero just before each walk and printed in the answer.
uint32_t dispatched = 0;
// The cursor lives in the state that x0 points to. The skipped length counts the handler word too:
// a packet with 8 bytes after its handler is 16 long, so its HEX must begin with 10000000.
int serve_unlisted(GuestContext* ctx, uint64_t target) {
    if (unserved.count(target)) {
        ++dispatched;
        const uint64_t cursor = get<uint64_t>(ctx->x[0] + nx::fast::kStateCursor);
        put<uint64_t>(ctx->x[0] + nx::fast::kStateCursor, cursor + get<uint32_t>(cursor + 8));
        return 1;
    }
    // Targets in this range are counted as well, but the bridge still handles them.
    if (target >= 0x70002fb200 && target < 0x70002fc500) ++dispatched;
    return nvn::graphics_dispatch(ctx, target);
}

// The first result is remembered, so a failed mapping is not tried again and a successful one is
// not repeated.
bool make_world() {
    static bool made = false, ok = false;
    if (made) return ok;
    made = true;
    ok = commit(nx::fast::kEngineSingletonPointer, 0x1000) &&
         commit(nx::fast::kDrawModeTable, 0x1000) &&
         VirtualAlloc(reinterpret_cast<void*>(kWorld), kWorldSize, MEM_RESERVE | MEM_COMMIT,
                      PAGE_READWRITE);
    if (!ok) return false;
    nx::fixture::write_engine_tables();
    uint8_t builder[64] = {};
    const uint64_t flags = 0x9;
    // The three values sit at offsets 16, 24 and 32 of the builder: for the pool its memory, size
    // and flags, and after the wipe below, for the buffer its pool, offset and size. The pool must
    // come first because the buffer's builder refers to it.
    std::memcpy(builder + 16, &kPoolMemory, 8);
    std::memcpy(builder + 24, &kPoolSize, 8);
    std::memcpy(builder + 32, &flags, 8);
    call_entry("nvnMemoryPoolInitialize", {kPoolObject, reinterpret_cast<uint64_t>(builder)});
    std::memset(builder, 0, sizeof builder);
    const uint64_t offset = 0, bytes = 0x1000;
    std::memcpy(builder + 16, &kPoolObject, 8);
    std::memcpy(builder + 24, &offset, 8);
    std::memcpy(builder + 32, &bytes, 8);
    call_entry("nvnBufferInitialize", {kBufferObject, reinterpret_cast<uint64_t>(builder)});
    // Installed after the two setup calls and left in place. Since serve_unlisted passes on what
    // it does not know, other graphics calls still reach the bridge.
    set_graphics_dispatch(&serve_unlisted);
    return true;
}

// The singleton, its objects and the slots as a fresh game would have them.
void reset_world(uint64_t cb) {
    using namespace nx::fast;
    // The wipe must come first: the context pointer, the allocator and the packet data buffer set
    // below all lie inside the singleton and would be lost.
    std::memset(reinterpret_cast<void*>(kSingleton), 0, 0x8000);
    put<uint64_t>(kEngineSingletonPointer, kSingleton);
    put<uint64_t>(kSingleton + kSingletonContext, kContext);
    put<uint64_t>(kContext + kContextCommandBuffer, cb);
    const uint64_t allocator = kSingleton + kSingletonAllocator;
    // Each engine buffer set up in this function points to the same NVN buffer object, so one pool
    // and one buffer are enough for the whole world.
    put<uint64_t>(allocator + kEngineBufferNvnBuffer, kBufferObject);
    put<uint64_t>(allocator + kAllocatorMapped, kUpload);
    put<uint32_t>(allocator + kAllocatorAlignment, 16);
    put<uint64_t>(kSingleton + kSingletonPacketData + kEngineBufferNvnBuffer, kBufferObject);
    for (uint64_t object :
         {kSkin + kSkinDeformBuffer, kSkin + kSkinMorphBuffer, kBinding + kBinding1Buffer})
        put<uint64_t>(object + kEngineBufferNvnBuffer, kBufferObject);
    put<uint32_t>(kJob + kJobGroupSize, 64);
    put<uint32_t>(kBinding + kBinding0Size, 0x100);
    const struct {
        uint64_t slot;
        const char* name;
    } slots[] = {{kSlotBufferGetAddress, "nvnBufferGetAddress"},
                 {kSlotDispatchCompute, "nvnCommandBufferDispatchCompute"},
                 {kSlotDrawArrays, "nvnCommandBufferDrawArrays"},
                 {kSlotDrawElementsBaseVertex, "nvnCommandBufferDrawElementsBaseVertex"},
                 {kSlotBindProgram, "nvnCommandBufferBindProgram"},
                 {kSlotBindVertexBuffer, "nvnCommandBufferBindVertexBuffer"},
                 {kSlotBindUniformBuffer, "nvnCommandBufferBindUniformBuffer"},
                 {kSlotBindStorageBuffer, "nvnCommandBufferBindStorageBuffer"}};
    for (const auto& s : slots) {
        // A slot holds the address of a variable, and the variable holds the function's address,
        // so a call goes through two loads. Variables keep the slots' spacing: a slot 16 bytes
        // past kSlotBufferMap uses kVariables + 16.
        const uint64_t variable = kVariables + (s.slot - kSlotBufferMap);
        put<uint64_t>(s.slot, variable);
        put<uint64_t>(variable, nvn::graphics_get_proc_address(s.name, &nvn::traced_proc_stub));
    }
}

// The 0x prefix is required, so a decimal handler is refused rather than misread. Zero parses here
// and is turned down by the caller.
bool parse_hex_number(const std::string& text, uint64_t& value) {
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    char* end = nullptr;
    value = std::strtoull(text.c_str() + 2, &end, 16);
    return end && *end == '\0';
}

// Appends to bytes, so the caller starts with an empty string. Empty text is valid and stands for
// a packet with nothing after its handler word.
bool parse_bytes(const std::string& text, std::string& bytes) {
    if (text.size() % 2) return false;
    for (size_t k = 0; k < text.size(); k += 2) {
        const char two[3] = {text[k], text[k + 1], 0};
        char* end = nullptr;
        const unsigned long b = std::strtoul(two, &end, 16);
        if (!end || *end) return false;
        bytes += static_cast<char>(b);
    }
    return true;
}

} // namespace

std::string packets(const std::vector<std::string>& words) {
    if (words.size() != 1) return "error: usage: packets FILE";
    std::ifstream file(words[0]);
    if (!file) return "error: packets: cannot open " + words[0];
    if (!make_world()) return "error: packets: the guest pages could not be mapped";
    // Each run takes a new address, 0x1000 further on: 0x1180000000, then 0x1180001000. This keeps
    // one run's recording apart from the state of an earlier command buffer.
    static uint64_t next_command_buffer = 0x1180000000;
    const uint64_t cb = next_command_buffer;
    next_command_buffer += 0x1000;
    nvn::initialize_command_buffer(cb);
    reset_world(cb);

    // One packet a line: its handler, then its bytes after the handler word.
    uint64_t at = kList, count = 0;
    int number = 0;
    for (std::string line; std::getline(file, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream in(line);
        std::string handler_text, hex, extra;
        if (!(in >> handler_text) || handler_text[0] == '#') continue;
        in >> hex;
        uint64_t handler = 0;
        std::string bytes;
        // A zero handler is refused because a zero word marks the list's end. The last test reads
        // a third word, and finding one makes the line an error.
        if (!parse_hex_number(handler_text, handler) || handler == 0 || !parse_bytes(hex, bytes) ||
            (in >> extra))
            return "error: packets: line " + std::to_string(number) + " is not HANDLER [HEX]";
        // Counts the handler word, the payload and 8 more bytes for the end marker, so the zero
        // written after the loop fits: a 16-byte payload needs 32 bytes left.
        if (at + 8 + bytes.size() + 8 > kList + kListSize)
            return "error: packets: the list is longer than 512 KiB";
        put<uint64_t>(at, handler);
        std::memcpy(reinterpret_cast<void*>(at + 8), bytes.data(), bytes.size());
        at += 8 + bytes.size();
        ++count;
        GuestFunction f = nullptr;
        // Decided while the list is read, so the set is complete before the walk meets its first
        // packet.
        if (!lookup_guest_function(handler, &f)) unserved.insert(handler);
    }
    put<uint64_t>(at, 0);

    GuestContext ctx{};
    ctx.x[0] = kList;
    ctx.x[30] = kCaller;
    // A recognisable value, printed as fp at the end: a walk that restores its frame pointer shows
    // 0x29 again.
    ctx.x[29] = 0x29;
    ctx.sp = kStackTop;
    ctx.exclusive_address = kNoExclusive;
    dispatched = 0;
    // Recording encloses the dispatch, so commands issued by the packet handlers end up in the
    // list that is counted below.
    nvn::begin_recording(cb);
    ctx.pc = nx::fast::kRenderPacketWalk;
    dispatch(&ctx);
    const nvn::CmdListRef list = nvn::peek_cmd_list(nvn::end_recording(cb, 0));
    const nx::fast::RenderPacketSwitches s = nx::fast::render_packet_switches();
    char head[320];
    // The cursor is read from the word 32 bytes below the starting stack pointer once the walk has
    // returned, and printed relative to kList. Packets of 16 and 24 bytes put the end marker at
    // +0x28.
    std::snprintf(head, sizeof head,
                  "packets %llu flags=%u census=%lld dispatched=%u x8=%#llx fp=%#llx lr=%#llx "
                  "sp=%#llx cursor=+%#llx cmds=%zu",
                  static_cast<unsigned long long>(count), s.flags, static_cast<long long>(s.census),
                  dispatched, static_cast<unsigned long long>(ctx.x[8]),
                  static_cast<unsigned long long>(ctx.x[29]),
                  static_cast<unsigned long long>(ctx.x[30]),
                  static_cast<unsigned long long>(ctx.sp),
                  static_cast<unsigned long long>(get<uint64_t>(kStackTop - 32) - kList),
                  list->commands.size());
    std::string out = head;
    // Op numbers follow in the order recorded, so two runs can be compared by command sequence and
    // not just by count.
    for (const nvn::Cmd& c : list->commands) out += " op" + std::to_string(c.op);
    return out;
}

} // namespace fastprobe
