// Hands the player pads to the input feeder, which cannot reach this layer by
// itself.
#pragma once

namespace nx::plat {

// Sets the feeder's pad poll to this layer's poll_player_pads, and the applet
// services' count of connected players to the poll's. Call before the guest
// maps its input shared memory.
void connect_input_feeder();

} // namespace nx::plat
