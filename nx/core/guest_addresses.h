// Fixed guest addresses the dispatcher serves itself or offers to an
// interceptor: the loader's two magic addresses, the guest SDK functions it
// takes over or traces, and the game's media codec.
#pragma once

#include <cstdint>

namespace nx {

inline constexpr uint64_t kModuleInitializerRunner = 0x7100000020; // handed to the SDK start in X3
inline constexpr uint64_t kLoaderCallback = 0x7100000010;          // handed in X2
inline constexpr uint64_t kGuestFiberSwitch = 0x700532f170;        // X0 = fiber, 0 = back to thread
inline constexpr uint64_t kGuestFiberInitializer = 0x700532eff0;   // X0 = fiber object
inline constexpr uint64_t kGuestThreadCoreMaskSetter = 0x7005338e00;

// The game's media-codec entry points that the movie shim may serve all lie
// in this range: the dispatcher offers the shim no other target.
inline constexpr uint64_t kCodecFirst = 0x7004820db0; // the codec constructor
inline constexpr uint64_t kCodecLast = 0x70048210d0;

// The modules' initialisers in the order the runner calls them.
inline constexpr uint64_t kModuleInitializers[] = {0x7005000030, 0x7004800030, 0x7003e00030,
                                                   0x7000000030};

// Guest fiber object fields and the thread-type area the TLS page points at.
inline constexpr uint64_t kFiberEntryOffset = 40;
inline constexpr uint64_t kFiberArgumentOffset = 48;
inline constexpr uint64_t kFiberStackBaseOffset = 56;
inline constexpr uint64_t kFiberStackSizeOffset = 72;
inline constexpr uint64_t kTlsThreadTypePointer = 0x1F8; // holds the address of offset 0x200
inline constexpr uint64_t kTlsThreadTypeArea = 0x200;
inline constexpr uint64_t kThreadTypeCurrentFiber = 112;
inline constexpr uint64_t kThreadTypeHandle = 0x1B0;

} // namespace nx
