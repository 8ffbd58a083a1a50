// The walk over the game's render packet lists, the body of its guest
// function 0x70002fb1d0: each packet's first word is the handler that
// executes it (0 ends the list), and the handler moves the cursor past its
// own packet. Seventeen known handlers are called directly rather than
// through the dispatcher, five of them through host replacements; an
// optional census counts the packets per handler and how often draws repeat,
// or dumps a window of raw packets.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx::fast {

inline constexpr uint64_t kRenderPacketWalk = 0x70002fb1d0;
inline constexpr uint64_t kRenderPacketWalkReturn = 0x70002fb1f0; // LR at each handler
// The game's functions that hand the walk a list in X0.
inline constexpr uint64_t kRenderPacketCallers[3] = {0x70002eb4c0, 0x70002eb630, 0x70002eb7a0};

// X0 the first packet. On return X8 is 0 and FP, LR and SP are as at entry.
void execute_render_packets(GuestContext* ctx);

// The known handlers, with the flag bit that lets the walk call each directly.
struct PacketHandlerRow {
    uint64_t handler;
    uint32_t flag_bit;
    GuestFunction replacement; // null: the handler's own code, from the module table
};
inline constexpr uint32_t kPacketHandlerRows = 17;
extern const PacketHandlerRow kPacketHandlerTable[kPacketHandlerRows];

// The handler whose packets the census separates draws with, and whose bytes
// 8..15 (a matrix pointer) it sets aside when comparing.
inline constexpr uint64_t kMatrixPacketHandler = 0x70002fb3a0;

// The switches as the walk reads them, once per process at its first walk.
struct RenderPacketSwitches {
    uint32_t flags; // bit 0: the first four handlers direct; bit 1: the others
    int64_t census; // 1: census, 2: raw dump, anything else nothing
};
RenderPacketSwitches render_packet_switches();
// The same rules over given values (null: unset), for tests.
RenderPacketSwitches parse_render_packet_switches(const char* parallel, const char* direct,
                                                  const char* census);

// The census's starting value of FNV-1a 64 (not the usual offset basis).
inline constexpr uint64_t kPacketHashStart = 0x14650fb0739d0383ull;
uint64_t packet_hash(const uint8_t* bytes, uint64_t length);

} // namespace nx::fast
