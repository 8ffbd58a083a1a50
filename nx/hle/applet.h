// appletOE (handle 7): the application proxy and its common state, message
// queue, launch parameter and language, library applets and the storages
// that carry data to and from them. Only the controller-support applet
// (id 12) does anything: it answers how many players are connected.
#pragma once

#include "nx/hle/ipc_message.h"
#include "nx/hle/ipc_reply.h"
#include "nx/hle/ipc_service.h"

#include <cstdint>
#include <string>

namespace nx {

// Serves one appletOE request on a domain session: writes the reply, or
// returns false with the line to print before the process ends.
bool handle_applet_request(uint32_t object, uint32_t command, const hle::IpcMessage& message,
                           hle::IpcReply& reply, std::string* fatal_line);

} // namespace nx

namespace nx::hle {

inline constexpr uint32_t kAppletStorageLimit = 32;
inline constexpr uint64_t kAppletStorageMaxSize = 0x100000;
inline constexpr uint32_t kControllerSupportApplet = 12;

IpcStatus serve_applet(IpcCall& call);
// Puts appletOE (back) into the service table. The table starts with it;
// tests that replace an entry put it back this way.
void install_applet_service();

// Where the controller-support applet learns how many players are
// connected (player 1 always counts). Until it is set, one player.
void set_connected_players_source(uint32_t (*count)());

// Fresh storages, queue and applet state for tests.
void reset_applet_state_for_testing();

} // namespace nx::hle
