// The generated code's map from guest function entries to host functions:
// one constant table per guest module, produced by the translator with the
// generated functions (or by the stand-in tables in guest/).
#pragma once

#include "nx/core/guest_context.h"

#include <array>
#include <cstdint>

namespace nx {

struct ModuleFunctionTable {
    const uint64_t* entries;        // strictly ascending guest entry addresses
    uint64_t count;                 // 0: the module has no functions
    const GuestFunction* functions; // one per entry, same order, never null
};

enum class GuestModule : uint32_t { Main, Subsdk0, Subsdk1, Sdk };
inline constexpr uint32_t kGuestModuleCount = 4;

inline constexpr uint64_t kMainModuleBase = 0x7000000000;
inline constexpr uint64_t kSubsdk0ModuleBase = 0x7003e00000;
inline constexpr uint64_t kSubsdk1ModuleBase = 0x7004800000;
inline constexpr uint64_t kSdkModuleBase = 0x7005000000;

using GuestModuleTables = std::array<ModuleFunctionTable, kGuestModuleCount>;

// Provided by whatever supplies the generated code: the tables of main,
// subsdk0, subsdk1 and sdk, in that order, which is also the search order.
// The runtime never changes them, so readers need no lock.
const GuestModuleTables& guest_module_tables();

} // namespace nx
