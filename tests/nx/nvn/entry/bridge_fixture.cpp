/*
 * Supplies small guest functions and host entries whose arithmetic shows whether arguments and
 * results crossed the bridge intact. Two namespace-scope objects, built at start-up, tie the guest
 * addresses to functions and the entry names to handlers. The plain handlers count their runs,
 * while the callbacks count caller state that a guest call changed instead of failing on the spot.
 * Both counts go to a per-thread tally, so a test must read tally() on the thread that made the
 * calls.
 */
#include "tests/nx/nvn/entry/bridge_fixture.h"

#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "nx/nvn/entry/graphics_thread_state.h"

#include <cstring>
#include <type_traits>

namespace nx::test::bridge {

namespace {

// Plain counters: trivially destructible, as every per-thread object must be.
thread_local BridgeTally thread_tally;
static_assert(std::is_trivially_destructible_v<decltype(thread_tally)>);

void guest_sum(GuestContext* ctx) {
    // Weights of 100, 10 and 1 expose swapped arguments: 1, 2, 3 gives 123 and 2, 1, 3 gives 213.
    ctx->x[0] = 100 * ctx->x[0] + 10 * ctx->x[1] + ctx->x[2];
    for (int i = 1; i <= 17; ++i) ctx->x[i] = 0xBAD0 + i; // what a callee may clobber
}

void guest_nested(GuestContext* ctx) {
    ctx->x[1] = 5;
    ctx->x[2] = 6;
    fixture::call_indirect(ctx, nvn::graphics_proc_address(kMix), kGuestNested + 0x10);
    ctx->x[0] += 1000;
}

void guest_float(GuestContext* ctx) {
    const float value = 1.5f * static_cast<float>(ctx->x[0]);
    // The upper bits of v0 get junk because a float result occupies its low 32 bits alone; a
    // reader taking more gets a wrong value.
    ctx->v[0] = {__builtin_bit_cast(uint32_t, value) | (uint64_t{0xDEAD} << 32), 0xDEAD};
}

void module_function(GuestContext* ctx) {
    ctx->x[7] = 0x1300;
}
void sdk_neighbour(GuestContext* ctx) {
    ctx->x[7] = 0x440;
}

const fixture::GuestFunctions guest_functions{
    {kGuestSum, &guest_sum},         {kGuestNested, &guest_nested},
    {kGuestFloat, &guest_float},     {kModuleFunction, &module_function},
    {kSdkNeighbour, &sdk_neighbour},
};

void mix(CPU& cpu) {
    ++thread_tally.converted_runs;
    cpu.x[0] = 3 * cpu.x[1] + cpu.x[2];
    cpu.v[0].lo += 1;
}

void add(CPU& cpu) {
    ++thread_tally.converted_runs;
    cpu.x[0] += cpu.x[1];
}
void add_direct(GuestContext* ctx) {
    ++thread_tally.direct_runs;
    ctx->x[0] += ctx->x[1];
}

void callback(CPU& cpu) {
    uint64_t before[31];
    std::memcpy(before, cpu.x, sizeof before);
    const uint64_t sum = nvn::call_guest_u64(cpu, kGuestSum, {cpu.x[0], cpu.x[1], cpu.x[2]});
    // The comparison must come before x[0] takes the result, which would itself count as a change.
    if (std::memcmp(before, cpu.x, sizeof before) != 0) ++thread_tally.callback_register_faults;
    cpu.x[0] = sum;
}

void nested_callback(CPU& cpu) {
    GuestContext* const outer = nvn::graphics_thread_state().bridged_context;
    const uint64_t nested = nvn::call_guest_u64(cpu, kGuestNested, {});
    if (nvn::graphics_thread_state().bridged_context != outer) ++thread_tally.nested_context_faults;
    const uint64_t sum = nvn::call_guest_u64(cpu, kGuestSum, {1, 2, 3});
    cpu.x[0] = nested;
    cpu.x[1] = sum;
}

void float_callback(CPU& cpu) {
    const CpuVector v0 = cpu.v[0];
    uint64_t before[31];
    std::memcpy(before, cpu.x, sizeof before);
    const float result = nvn::call_guest_float(cpu, kGuestFloat, {4});
    if (std::memcmp(before, cpu.x, sizeof before) != 0 || cpu.v[0].lo != v0.lo ||
        cpu.v[0].hi != v0.hi)
        ++thread_tally.callback_register_faults;
    set_s_register(cpu, 1, result);
}

const nvn::GraphicsEntryRegistration fixture_entries{
    {kMix, &mix},
    {kAdd, &add, &add_direct},
    {kCallback, &callback},
    {kNestedCallback, &nested_callback},
    {kFloatCallback, &float_callback},
};

} // namespace

BridgeTally& tally() {
    return thread_tally;
}

} // namespace nx::test::bridge
