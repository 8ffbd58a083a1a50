// Guest functions and host entries shared by the bridge tests: a few lines
// each, following the generated-code contract and the host entry form.
#pragma once

#include "guest/guest_functions.h"
#include "nx/nvn/entry/cpu.h"

#include <cstdint>

namespace nx::test::bridge {

// Guest functions.
inline constexpr uint64_t kGuestSum = 0x7000021000; // x0 = 100·x0 + 10·x1 + x2; clobbers x1..x17
inline constexpr uint64_t kGuestNested = 0x7000021100;    // x0 = mix(5, 6) + 1000 through a stub
inline constexpr uint64_t kGuestFloat = 0x7000021200;     // s0 = 1.5·x0, rest of v0 clobbered
inline constexpr uint64_t kModuleFunction = 0x7000021300; // x7 = 0x1300
inline constexpr uint64_t kSdkNeighbour = 0x70053af440;   // x7 = 0x440; beside a replaced function

// Host entries registered by the fixture.
inline constexpr const char* kMix = "nvnTestMix"; // x0 = 3·x1 + x2, v0.lo + 1; converted only
inline constexpr const char* kAdd = "nvnTestAdd"; // x0 += x1; with a direct twin
inline constexpr const char* kCallback = "nvnTestCallback"; // x0 = guest sum(x0, x1, x2)
inline constexpr const char* kNestedCallback = "nvnTestNestedCallback";
inline constexpr const char* kFloatCallback = "nvnTestFloatCallback"; // s1 = guest float(4)

// Per-thread tallies of how entries ran.
struct BridgeTally {
    uint32_t direct_runs;
    uint32_t converted_runs;
    uint32_t callback_register_faults; // caller registers changed by a guest callback
    uint32_t nested_context_faults;    // outer bridged context not restored
};
BridgeTally& tally();

} // namespace nx::test::bridge
