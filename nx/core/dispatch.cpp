#include "nx/core/dispatch.h"

#include "nx/core/contract_switches.h"
#include "nx/core/guest_addresses.h"
#include "nx/core/hook_census.h"
#include "nx/core/host_fiber.h"
#include "nx/core/host_thread_state.h"
#include "nx/core/module_function_table.h"
#include "nx/core/process_exit.h"
#include "nx/core/quiet_read.h"

#include "nx/core/console.h"
#include <algorithm>
#include <atomic>
#include <cstdio>

namespace nx {

uint32_t lookup_cache_enabled = 1;

namespace {

std::atomic<GraphicsDispatch> graphics_interceptor{nullptr};
std::atomic<CodecDispatch> codec_interceptor{nullptr};
const bool hooks_counted =
    nx::census::hook("nx/core", "set_graphics_dispatch", graphics_interceptor) &&
    nx::census::hook("nx/core", "set_codec_dispatch", codec_interceptor);

// The targets offered to the graphics interceptor: from `graphics_from` up,
// and graphics_first + 0..graphics_span. From 0 up is every target. Reading
// `graphics_from` first, with acquire, pairs it with the range it was
// published with (a plain load on x86).
std::atomic<uint64_t> graphics_from{0};
std::atomic<uint64_t> graphics_first{0};
std::atomic<uint64_t> graphics_span{0};

inline bool offered_to_graphics(uint64_t target) {
    return target >= graphics_from.load(std::memory_order_acquire) ||
           target - graphics_first.load(std::memory_order_relaxed) <=
               graphics_span.load(std::memory_order_relaxed);
}

// A target is claimed when the dispatcher itself or an interceptor may serve
// it: claimed targets never enter the lookup cache, so a cache hit needs no
// further test. The claims change only when the graphics interceptor or its
// targets change; each change bumps the generation, and a thread whose cache
// was filled under an older one empties it before it trusts a hit again.
std::atomic<uint32_t> claims_generation{0};

bool claimed(uint64_t target) {
    if (target == kGuestThreadCoreMaskSetter || target == kGuestFiberInitializer ||
        target == kGuestFiberSwitch || target == kModuleInitializerRunner ||
        target == kLoaderCallback)
        return true;
    if (target - kCodecFirst <= kCodecLast - kCodecFirst) return true;
    return graphics_interceptor.load(std::memory_order_acquire) != nullptr &&
           offered_to_graphics(target);
}

void claims_changed() {
    claims_generation.fetch_add(1, std::memory_order_release);
}

// Empties the thread's cache when it was filled under other claims.
void follow_claims(HostThreadState& state) {
    const uint32_t generation = claims_generation.load(std::memory_order_acquire);
    if (state.claims_generation == generation) return;
    state.lookup_cache = GuestLookupCache{};
    state.claims_generation = generation;
}

bool search_table(const ModuleFunctionTable& table, uint64_t address, GuestFunction* out) {
    uint64_t lo = 0;
    uint64_t hi = table.count;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        const uint64_t entry = table.entries[mid];
        if (entry == address) {
            *out = table.functions[mid];
            return true;
        }
        if (entry < address)
            lo = mid + 1;
        else
            hi = mid;
    }
    return false;
}

bool search_tables(uint64_t address, GuestFunction* out) {
    for (const ModuleFunctionTable& table : guest_module_tables())
        if (search_table(table, address, out)) return true;
    return false;
}

// The cache's entry for address, or null while the cache is off.
inline GuestLookupCache::Entry* cache_slot(uint64_t address) {
    if (!lookup_cache_enabled) return nullptr;
    return &host_thread_state().lookup_cache.entries[GuestLookupCache::index_of(address)];
}

bool find_guest_function(uint64_t address, GuestFunction* out) {
    GuestLookupCache::Entry* slot = cache_slot(address);
    if (slot && slot->function && slot->address == address) {
        *out = slot->function;
        return true;
    }
    if (!search_tables(address, out)) return false;
    if (slot && *out && !claimed(address)) {
        follow_claims(host_thread_state());
        *slot = {address, *out};
    }
    return true;
}

uint32_t quiet_u32(uint64_t address, uint32_t fallback) {
    uint32_t value = fallback;
    read_guest_quietly(address, value);
    return value;
}

void trace_core_mask_setter(const GuestContext* ctx) {
    if (!switches::trace_thread_affinity()) return;
    const uint64_t target = ctx->x[1];
    const uint32_t handle = target ? quiet_u32(target + kThreadTypeHandle, ~0u) : ~0u;
    uint64_t current_type = 0;
    read_guest_quietly(ctx->tpidrro_el0 + kTlsThreadTypePointer, current_type);
    const uint32_t current_handle =
        current_type ? quiet_u32(current_type + kThreadTypeHandle, ~0u) : ~0u;
    nx::print(
        stderr,
        "THREAD_AFFINITY target=%#llx handle=%#x core=%d mask=%#llx lr=%#llx fp=%#llx "
        "sp=%#llx tls=%#llx current_type=%#llx current_handle=%#x slot=%u\n",
        static_cast<unsigned long long>(target), handle, static_cast<int>(ctx->x[2]),
        static_cast<unsigned long long>(ctx->x[3]), static_cast<unsigned long long>(ctx->x[30]),
        static_cast<unsigned long long>(ctx->x[29]), static_cast<unsigned long long>(ctx->sp),
        static_cast<unsigned long long>(ctx->tpidrro_el0),
        static_cast<unsigned long long>(current_type), current_handle, host_thread_state().slot);
}

void run_module_initializers(GuestContext* ctx) {
    const uint64_t return_address = ctx->x[30];
    for (uint64_t initializer : kModuleInitializers) {
        ctx->pc = initializer;
        nx::print(stdout, "Initializer %#llx\n", static_cast<unsigned long long>(initializer));
        dispatch(ctx);
    }
    ctx->x[30] = return_address;
}

[[noreturn]] void missing_dispatch(const GuestContext* ctx, uint64_t target) {
    nx::print(stderr, "Missing dispatch %#llx from %#llx LR %#llx\n",
              static_cast<unsigned long long>(target),
              static_cast<unsigned long long>(host_thread_state().last_guest_function),
              static_cast<unsigned long long>(ctx->x[30]));
    end_process(kExitMissingTarget);
}

// Slow paths stay out of line so that the common path keeps a small frame.
__attribute__((noinline)) void before_interceptors(GuestContext* ctx, uint64_t target) {
    if (target == kGuestThreadCoreMaskSetter)
        trace_core_mask_setter(ctx);
    else
        forget_host_fiber(ctx->x[0]);
}

__attribute__((noinline)) void serve_magic_address(GuestContext* ctx, uint64_t target) {
    if (target == kModuleInitializerRunner)
        run_module_initializers(ctx);
    else if (target == kLoaderCallback)
        nx::print(stdout, "Loader callback reached\n");
    else
        switch_guest_fiber(ctx);
}

// Above every address the dispatcher or the codec claims: a target there
// that the graphics interceptor is offered can be offered before the others.
constexpr uint64_t kAboveOtherClaims =
    std::max({kGuestThreadCoreMaskSetter, kGuestFiberInitializer, kGuestFiberSwitch,
              kModuleInitializerRunner, kLoaderCallback, kCodecLast}) +
    1;

// Everything but a cache hit: the claims in their order of precedence, then
// the tables. `graphics_asked`: the interceptor already declined the target.
__attribute__((noinline)) void dispatch_uncached(GuestContext* ctx, uint64_t target,
                                                 bool graphics_asked = false) {
    follow_claims(host_thread_state());
    if (target == kGuestThreadCoreMaskSetter || target == kGuestFiberInitializer)
        before_interceptors(ctx, target);

    if (target - kCodecFirst <= kCodecLast - kCodecFirst)
        if (CodecDispatch codec = codec_interceptor.load(std::memory_order_acquire))
            if (codec(ctx)) return;
    if (!graphics_asked)
        if (GraphicsDispatch graphics = graphics_interceptor.load(std::memory_order_acquire))
            if (offered_to_graphics(target) && graphics(ctx, target)) return;

    // The SDK's own fiber switch is a guest function too: the magic addresses
    // have to be taken before the tables could answer for them.
    if (target == kModuleInitializerRunner || target == kLoaderCallback ||
        target == kGuestFiberSwitch) {
        serve_magic_address(ctx, target);
        return;
    }
    GuestFunction function;
    if (!find_guest_function(target, &function)) missing_dispatch(ctx, target);
    function(ctx);
}

// Graphics stubs are claimed, so they always miss; above the other claims
// they go to the interceptor first, without the long way's set-up. The lower
// bound is read first, as in offered_to_graphics. Out of line, so that a hit
// keeps its frame-less path.
__attribute__((noinline)) void dispatch_missed(GuestContext* ctx, uint64_t target) {
    if (target >= kAboveOtherClaims && target >= graphics_from.load(std::memory_order_acquire)) {
        if (GraphicsDispatch graphics = graphics_interceptor.load(std::memory_order_acquire)) {
            if (graphics(ctx, target)) return;
            dispatch_uncached(ctx, target, true);
            return;
        }
    }
    dispatch_uncached(ctx, target);
}

} // namespace

void set_graphics_dispatch(GraphicsDispatch interceptor) {
    graphics_from.store(0, std::memory_order_relaxed);
    graphics_interceptor.store(interceptor, std::memory_order_release);
    claims_changed();
}

void set_codec_dispatch(CodecDispatch interceptor) {
    codec_interceptor.store(interceptor, std::memory_order_release);
}

void set_graphics_targets(uint64_t from, uint64_t first, uint64_t last) {
    graphics_first.store(first, std::memory_order_relaxed);
    graphics_span.store(last - first, std::memory_order_relaxed);
    graphics_from.store(from, std::memory_order_release);
    claims_changed();
}

int lookup_guest_function(uint64_t address, GuestFunction* out) {
    return find_guest_function(address, out) ? 1 : 0;
}

// The common path: the thread's state, one cache probe and the indirect call.
// A hit is an unclaimed target (claimed ones are never cached) under the
// current claims; with the cache off nothing is stored, so nothing hits.
void dispatch(GuestContext* ctx) {
    const uint64_t target = ctx->pc;
    // A thread whose state is not made yet (or not in a TEB slot) takes the
    // long way, which makes it.
    if (const HostThreadState* state = host_thread_state_if_made()) [[likely]] {
        const GuestLookupCache::Entry& slot =
            state->lookup_cache.entries[GuestLookupCache::index_of(target)];
        if (slot.address == target && slot.function &&
            state->claims_generation == claims_generation.load(std::memory_order_relaxed))
            [[likely]] {
            slot.function(ctx);
            return;
        }
    }
    dispatch_missed(ctx, target);
}

void call_original_guest_function(GuestContext* ctx, uint64_t address) {
    ctx->pc = address;
    GuestFunction function;
    if (!find_guest_function(address, &function)) {
        nx::print(stderr, "Missing original guest function %#llx\n",
                  static_cast<unsigned long long>(address));
        end_process(kExitMissingTarget);
    }
    function(ctx);
}

} // namespace nx
