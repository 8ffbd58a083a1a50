#include "nx/plat/input_link.h"

#include "nx/hle/applet.h"
#include "nx/hle/hid_feeder.h"
#include "nx/plat/pad.h"

#include <algorithm>

namespace nx::plat {

namespace {
// Player 1 always counts, also before the first poll has counted anyone.
uint32_t connected_players() {
    return std::max<uint32_t>(connected_player_count(), 1);
}
} // namespace

void connect_input_feeder() {
    hle::set_pad_poll(&poll_player_pads);
    hle::set_connected_players_source(&connected_players);
}

} // namespace nx::plat
