/*
 * Carries guest branches into host graphics entries and back. A branch is first looked up in the
 * thread's dispatch cache; a miss resolves the target through the registry and may store the
 * answer. The entry then runs either directly on the guest context or on a converted CPU copy that
 * is written back afterwards. Converted calls record their context in the thread state, and guest
 * callbacks need it to run. The switches are read once, on first use, and kept as bits in one
 * atomic.
 */
#include "nx/nvn/entry/graphics_bridge.h"

#include "nx/core/dispatch.h"
#include "nx/core/hook_census.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/graphics_thread_state.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/entry/sdk_functions.h"
#include "nx/nvn/entry/switches.h"

#include <emmintrin.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace nx::nvn {

namespace {

constexpr uint64_t kNzcvBits = 0xF0000000;

std::atomic<TypedIndexedDrawRecorder> typed_indexed_draw_recorder{nullptr};
const bool hook_counted = nx::census::hook("nx/nvn/entry", "set_typed_indexed_draw_recorder",
                                           typed_indexed_draw_recorder);

// The switches as the hot path reads them: one load, no guard of a
// function-local static. 0 until the first call reads them.
constexpr uint32_t kSwitchesRead = 1;
constexpr uint32_t kFastDispatch = 2;
constexpr uint32_t kDirectVariants = 4;
constexpr uint32_t kLogFirstDirectCalls = 8;
std::atomic<uint32_t> bridge_switches{0};

__attribute__((noinline)) uint32_t read_bridge_switches() {
    const int mode = direct_graphics_switch();
    // kSwitchesRead keeps the word non-zero even with everything off, so switches_now does not
    // read the switches again. Mode 2 with fast dispatch gives 1 + 2 + 4 + 8 = 15; mode 0 without
    // it gives 1.
    const uint32_t bits = kSwitchesRead | (fast_dispatch_enabled() ? kFastDispatch : 0) |
                          (mode ? kDirectVariants : 0) | (mode == 2 ? kLogFirstDirectCalls : 0);
    bridge_switches.store(bits, std::memory_order_relaxed);
    return bits;
}

inline uint32_t switches_now() {
    const uint32_t bits = bridge_switches.load(std::memory_order_relaxed);
    return bits ? bits : read_bridge_switches();
}

// The conversions copy about 800 bytes each way on every converted call; a
// call of the C library's memcpy for each block costs more than the copy.
template <size_t... I>
inline void copy_blocks(void* to, const void* from, std::index_sequence<I...>) {
    auto* out = static_cast<__m128i*>(to);
    auto* in = static_cast<const __m128i*>(from);
    (_mm_storeu_si128(out + I, _mm_loadu_si128(in + I)), ...);
}
template <size_t Bytes> inline void copy_bytes(void* to, const void* from) {
    static_assert(Bytes % 8 == 0);
    // Whole 16-byte blocks first, then a trailing 8 bytes if the size is not a multiple of 16: 248
    // bytes are 15 blocks (240 bytes) and one last word.
    copy_blocks(to, from, std::make_index_sequence<Bytes / 16>());
    if constexpr (Bytes % 16 != 0) {
        uint64_t last;
        std::memcpy(&last, static_cast<const char*>(from) + Bytes - 8, 8);
        std::memcpy(static_cast<char*>(to) + Bytes - 8, &last, 8);
    }
}

// Neither a stub nor inside the replaced SDK functions' range: two compares.
inline bool never_graphics(uint64_t target) {
    return target < kGraphicsStubBase &&
           target - kInterceptedSdkFirst > kInterceptedSdkLast - kInterceptedSdkFirst;
}

__attribute__((noinline)) void note_first_direct_call(GraphicsThreadState& state,
                                                      const StubRecord* record) {
    const uint32_t count = state.first_direct_call_count;
    for (uint32_t i = 0; i < count; ++i)
        if (state.first_direct_calls[i] == record) return;
    // Once the 32 slots are full, further entries go unlogged on this thread.
    if (count == kFirstDirectCallSlots) return;
    state.first_direct_calls[count] = record;
    state.first_direct_call_count = count + 1;
    render_log("native renderer recording: %s", record->name.c_str());
}

inline void run_direct(GuestContext* ctx, DirectEntryFunction f) {
    // X30 holds the guest's return address and is tested before f runs, since f works on the same
    // context. The recorder is asked only for the one call site, and f still runs if it declines.
    if (ctx->x[30] != kTypedIndexedDrawSite || !record_typed_indexed_draw(f, ctx)) [[likely]]
        f(ctx);
    // These two lines leave sp_copy and the flags in the form cpu_to_guest_context would, so guest
    // code cannot tell which path served it.
    ctx->sp_copy = ctx->sp;
    ctx->nzcv &= kNzcvBits;
}

inline int serve(GuestContext* ctx, GraphicsThreadState& state, const StubRecord* record,
                 DirectEntryFunction direct, uint32_t switches) {
    state.current_entry = record;
    if (!direct) {
        call_host_with_cpu_struct(ctx, record->host_function);
        return 1;
    }
    if (switches & kLogFirstDirectCalls) [[unlikely]]
        note_first_direct_call(state, record);
    run_direct(ctx, direct);
    return 1;
}

__attribute__((noinline)) int dispatch_uncached(GuestContext* ctx, uint64_t target,
                                                uint32_t switches) {
    uint64_t stub = target;
    // A replaced SDK function has no stub address of its own, so its name is exchanged for a stub
    // and both kinds of target share one record lookup.
    if (const char* name = intercepted_sdk_function_name(target))
        stub = graphics_get_proc_address(name, &unimplemented_graphics_call);
    const StubRecord* record = find_stub_record(stub);
    // Returning before graphics_thread_state() keeps a thread that makes no graphics calls from
    // getting a block.
    if (!record) return 0;
    const DirectEntryFunction direct =
        (switches & kDirectVariants) ? direct_graphics_function(record->host_function) : nullptr;
    GraphicsThreadState& state = graphics_thread_state();
    if (switches & kFastDispatch)
        state.dispatch_cache[dispatch_cache_index(target)] = {target, record, direct};
    return serve(ctx, state, record, direct, switches);
}

// A hit needs no switch: entries are only stored while fast dispatch is on,
// and only for graphics targets, so a non-graphics target never hits and the
// range test can wait for a miss. In mode 2 an entry's first direct call on
// this thread went through dispatch_uncached, which noted it when it stored
// the entry, so a hit has nothing left to log. A thread without its block
// yet cannot hit either; the miss path makes it.
__attribute__((noinline)) int graphics_dispatch_missed(GuestContext* ctx, uint64_t target) {
    const uint32_t switches = switches_now();
    if ((switches & kFastDispatch) && never_graphics(target)) return 0;
    return dispatch_uncached(ctx, target, switches);
}

} // namespace

int direct_graphics_mode() {
    return direct_graphics_switch();
}

int graphics_dispatch(GuestContext* ctx, uint64_t target) {
    const HostThreadState* host = host_thread_state_if_made();
    GraphicsThreadState* const state = host ? host->graphics : nullptr;
    if (state) [[likely]] {
        const DispatchCacheEntry& entry = state->dispatch_cache[dispatch_cache_index(target)];
        // The record test matters because an empty, zero-filled slot would otherwise match target
        // 0.
        if (entry.target == target && entry.record) [[likely]] {
            // Set before the entry runs, so that unimplemented_graphics_call can name the call
            // being served.
            state->current_entry = entry.record;
            if (const DirectEntryFunction direct = entry.direct) [[likely]]
                run_direct(ctx, direct);
            else
                call_host_with_cpu_struct(ctx, entry.record->host_function);
            return 1;
        }
    }
    return graphics_dispatch_missed(ctx, target);
}

void install_graphics_bridge() {
    set_graphics_dispatch(&graphics_dispatch);
    if (switches_now() & kFastDispatch)
        set_graphics_targets(kGraphicsStubBase, kInterceptedSdkFirst, kInterceptedSdkLast);
}

int graphics_dispatch_first_call(GuestContext* ctx, uint64_t target) {
    install_graphics_bridge();
    // The call that triggered the installation is served here as well, so it is not lost.
    return graphics_dispatch(ctx, target);
}

void guest_context_to_cpu(const GuestContext* ctx, CPU& cpu) {
    copy_bytes<sizeof cpu.x>(cpu.x, ctx->x);
    cpu.sp = ctx->sp;
    copy_bytes<sizeof cpu.v>(cpu.v, ctx->v);
    // NZCV sits in bits 31 to 28: 0x60000000 sets flag_z and flag_c and clears the other two.
    const uint64_t nzcv = ctx->nzcv;
    cpu.flag_n = (nzcv >> 31) & 1;
    cpu.flag_z = (nzcv >> 30) & 1;
    cpu.flag_c = (nzcv >> 29) & 1;
    cpu.flag_v = (nzcv >> 28) & 1;
    cpu.fpcr = ctx->fpcr;
    cpu.fpsr = ctx->fpsr;
    cpu.tpidr_el0 = ctx->tpidr_el0;
    cpu.tpidrro_el0 = ctx->tpidrro_el0;
    cpu.exclusive_address = ctx->exclusive_address;
    cpu.exclusive_value = ctx->exclusive_value;
    cpu.system_word = ctx->system_word;
}

void cpu_to_guest_context(const CPU& cpu, GuestContext* ctx) {
    copy_bytes<sizeof cpu.x>(ctx->x, cpu.x);
    ctx->sp = cpu.sp;
    ctx->sp_copy = cpu.sp;
    copy_bytes<sizeof cpu.v>(ctx->v, cpu.v);
    // Comparing with zero first turns any non-zero flag byte into exactly one bit; shifting the
    // raw byte could spill into its neighbours.
    ctx->nzcv = (uint64_t{cpu.flag_n != 0} << 31) | (uint64_t{cpu.flag_z != 0} << 30) |
                (uint64_t{cpu.flag_c != 0} << 29) | (uint64_t{cpu.flag_v != 0} << 28);
    ctx->fpcr = cpu.fpcr;
    ctx->fpsr = cpu.fpsr;
    ctx->tpidr_el0 = cpu.tpidr_el0;
    ctx->tpidrro_el0 = cpu.tpidrro_el0;
    ctx->exclusive_address = cpu.exclusive_address;
    ctx->exclusive_value = cpu.exclusive_value;
    ctx->system_word = cpu.system_word;
}

void call_host_with_cpu_struct(GuestContext* ctx, HostEntryFunction f) {
    GraphicsThreadState& state = graphics_thread_state();
    // Converted calls nest when a guest callback makes another graphics call, so the outer context
    // is kept and put back at the end.
    GuestContext* const outer = state.bridged_context;
    state.bridged_context = ctx;
    // A fresh register file per call: nested and concurrent calls never share one.
    CPU cpu;
    guest_context_to_cpu(ctx, cpu);
    f(cpu);
    cpu_to_guest_context(cpu, ctx);
    state.bridged_context = outer;
}

void call_direct_graphics(GuestContext* ctx, DirectEntryFunction f) {
    run_direct(ctx, f);
}

void call_guest_from_host(CPU& cpu, uint64_t address) {
    GuestContext* const ctx = graphics_thread_state().bridged_context;
    // Only call_host_with_cpu_struct sets this pointer; a direct variant does not, so one running
    // outside any converted call ends the process here.
    if (!ctx) fatal_graphics_error("Graphics guest callback lacks CPU context");
    // The entry may have changed registers in its copy, so the context is brought up to date
    // before the guest runs and the copy is refreshed after it.
    cpu_to_guest_context(cpu, ctx);
    call_original_guest_function(ctx, address);
    guest_context_to_cpu(ctx, cpu);
}

namespace {

void load_arguments(CPU& cpu, std::initializer_list<uint64_t> arguments) {
    // The guest calling convention passes only eight integer arguments in registers, X0 to X7;
    // nothing here writes to the guest stack.
    if (arguments.size() > 8) fatal_graphics_error("Guest callback with more than 8 arguments");
    uint32_t i = 0;
    for (uint64_t argument : arguments) cpu.x[i++] = argument;
}

} // namespace

uint64_t call_guest_u64(CPU& cpu, uint64_t address, std::initializer_list<uint64_t> arguments) {
    uint64_t saved[31];
    std::memcpy(saved, cpu.x, sizeof saved);
    load_arguments(cpu, arguments);
    call_guest_from_host(cpu, address);
    // The result has to be taken before the restore, which overwrites X0. Only X0 to X30 are put
    // back; SP, flags and vector registers keep what the callback left.
    const uint64_t result = cpu.x[0];
    std::memcpy(cpu.x, saved, sizeof saved);
    return result;
}

float call_guest_float(CPU& cpu, uint64_t address, std::initializer_list<uint64_t> arguments) {
    uint64_t saved[31];
    std::memcpy(saved, cpu.x, sizeof saved);
    // S0 is the low part of V0, so the float result would otherwise destroy the caller's V0. The
    // other vector registers are not saved.
    const CpuVector saved_v0 = cpu.v[0];
    load_arguments(cpu, arguments);
    call_guest_from_host(cpu, address);
    const float result = s_register(cpu, 0);
    std::memcpy(cpu.x, saved, sizeof saved);
    cpu.v[0] = saved_v0;
    return result;
}

void set_typed_indexed_draw_recorder(TypedIndexedDrawRecorder recorder) {
    // Pairs with the acquire load below: a thread that sees the recorder also sees whatever was
    // written before it was set.
    typed_indexed_draw_recorder.store(recorder, std::memory_order_release);
}

int record_typed_indexed_draw(DirectEntryFunction f, GuestContext* ctx) {
    const TypedIndexedDrawRecorder recorder =
        typed_indexed_draw_recorder.load(std::memory_order_acquire);
    return recorder ? recorder(f, ctx) : 0;
}

} // namespace nx::nvn
