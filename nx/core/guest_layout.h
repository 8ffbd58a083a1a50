// Fixed guest address space: every range the game's code expects at a fixed
// address. Guest addresses are host addresses, so these are host addresses too.
#pragma once

#include "nx/core/guest_addresses.h"

#include <array>
#include <cstdint>

namespace nx::layout {

inline constexpr uint64_t kNeverMappedEnd = 0x8000000;

inline constexpr uint64_t kHeapBase = 0x1000000000;
inline constexpr uint64_t kHeapReserveSize = 0x100000000; // 4 GiB
inline constexpr uint64_t kHeapGranule = 0x200000;        // heap sizes are multiples of 2 MiB

inline constexpr uint64_t kAliasSize = 0x1000000000; // 64 GiB
// Tried in this order; the first reservation that succeeds is the alias region.
inline constexpr std::array<uint64_t, 3> kAliasCandidates = {0x2000000000, 0x4000000000,
                                                             0x5000000000};

inline constexpr uint64_t kStackRegionBase = 0x3000000000;
inline constexpr uint64_t kStackRegionSize = 0x40000000; // 1 GiB
inline constexpr uint64_t kMainStackSize = 0x100000;     // committed at boot
inline constexpr uint64_t kMainStackTop = kStackRegionBase + kMainStackSize;
inline constexpr uint64_t kStackAliasBegin = 0x3000100000;
inline constexpr uint64_t kStackAliasEnd = 0x3040000000;

inline constexpr uint64_t kTlsPageSize = 0x1000;
inline constexpr uint64_t kMainTlsPage = 0x3100000000;
inline constexpr uint64_t kThreadTlsBase = 0x3100010000;
inline constexpr uint64_t kThreadTlsStride = 0x10000;
inline constexpr unsigned kGuestThreadRecords = 64;

constexpr uint64_t thread_tls_page(unsigned record) {
    return kThreadTlsBase + uint64_t{record} * kThreadTlsStride;
}

struct ModuleImage {
    const char* path; // relative to the executable's folder; the pack entry drops "assets/"
    uint64_t address;
    uint64_t size;
};

// In load order.
inline constexpr std::array<ModuleImage, 4> kModuleImages = {{
    {"assets/main.image", 0x7000000000, 0x3cce000},
    {"assets/subsdk0.image", 0x7003e00000, 0x944000},
    {"assets/subsdk1.image", 0x7004800000, 0x715000},
    {"assets/sdk.image", 0x7005000000, 0xcfb000},
}};

// Where the main guest thread starts; the loader's addresses it receives in
// X2 and X3 are the dispatcher's own (guest_addresses.h).
inline constexpr uint64_t kSdkStart = 0x700529d9e0;

} // namespace nx::layout
