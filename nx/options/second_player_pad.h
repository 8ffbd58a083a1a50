// The game asks per player whether that player's pad is usable, from a list
// of controller ids it took into use earlier. The host can give the second
// player a device after the game built that list, so the query of player 2
// first has the game rebuild the list through its own routine.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx::options {

// The guest word pointing at the game's id list: a record whose first two
// words are the begin and end of an array of u32 ids.
inline constexpr uint64_t kControllerIdList = 0x7000ccef78;
// The game's routine that asks the system for its controllers and rebuilds
// the list (X0 2, X1 0, X2 2).
inline constexpr uint64_t kRebuildControllerList = 0x70002fdd80;

// At the entry of the game's per-player pad query (X0 the player index).
// Leaves every byte of the context as it found it.
void ensure_second_player_pad(GuestContext* ctx);

} // namespace nx::options
