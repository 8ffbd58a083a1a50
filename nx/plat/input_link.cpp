#include "nx/plat/input_link.h"

#include "nx/hle/hid_feeder.h"
#include "nx/plat/pad.h"

namespace nx::plat {

void connect_input_feeder() {
    hle::set_pad_poll(&poll_player_pads);
}

} // namespace nx::plat
