// Kernel calls that belong to no other stage: system information and the
// debug break. Each returns false when the call is not served, and the router
// then ends the process through nx::unhandled_svc.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>
#include <optional>

namespace nx {

// The game's program id, configured with the game's data at build time.
uint64_t guest_program_id();

// 8 bytes from the system's preferred random generator; empty when it fails.
std::optional<uint64_t> guest_random_u64();

// GetInfo: W1 is the information type; X2 and X3 are not examined. On success
// X0 = 0 and X1 = the value; unserved types leave the context untouched.
bool svc_get_info(GuestContext& ctx);

// Break: prints the guest frame records reachable from X29 and the detail line
// to standard error. Always false: a break ends the process as unserved.
bool svc_break(const GuestContext& ctx);

} // namespace nx
