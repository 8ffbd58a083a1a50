// The trace switches as boot sets them from the environment. ctest runs this
// executable once per environment case; NX_TEST_EXPECT_TRACE holds the switch
// value the case expects.
#include "guest/guest_functions.h"
#include "nx/core/call_trace.h"
#include "nx/core/contract_switches.h"
#include "nx/core/dispatch.h"
#include "nx/core/host_thread_state.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr uint64_t kTracedEntry = 0x7000003000;

void traced_function(nx::GuestContext* ctx) {
    nx::fixture::trace_entry(ctx, kTracedEntry);
    ctx->x[0] += 1;
}

const nx::fixture::GuestFunctions functions{{kTracedEntry, &traced_function}};

uint32_t expected_switch() {
    const char* value = std::getenv("NX_TEST_EXPECT_TRACE");
    return value && value[0] == '1' ? 1 : 0;
}

TEST(TraceSwitches, FollowTheEnvironment) {
    nx::apply_contract_switches();
    EXPECT_EQ(expected_switch(), nx::entry_trace_enabled);
    EXPECT_EQ(expected_switch(), nx::boot_trace_enabled);

    nx::GuestContext ctx{};
    ctx.x[0] = 0x55;
    ctx.x[30] = 0x7000000444;
    ctx.pc = kTracedEntry;
    nx::dispatch(&ctx);
    EXPECT_EQ(0x56u, ctx.x[0]);

    nx::CallTrace& trace = nx::call_trace();
    if (expected_switch()) {
        EXPECT_EQ(kTracedEntry, nx::host_thread_state().last_guest_function);
        EXPECT_EQ(kTracedEntry, trace.entry[0].load());
        EXPECT_EQ(0x7000000444u, trace.caller_lr[0].load());
        EXPECT_EQ(0x55u, trace.x0[0].load());
    } else {
        // Without the switches the hook is never called: nothing is recorded.
        EXPECT_EQ(0u, nx::host_thread_state().last_guest_function);
        for (uint32_t slot = 0; slot < nx::kTraceSlots; ++slot) {
            EXPECT_EQ(0u, trace.entry[slot].load());
            EXPECT_EQ(0u, trace.caller_lr[slot].load());
            EXPECT_EQ(0u, trace.x0[slot].load());
        }
    }
}

} // namespace
