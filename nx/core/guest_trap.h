// An undefined or trapping guest instruction: generated code calls this and
// never continues past it.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx {

[[noreturn]] void guest_trap(GuestContext* ctx, uint64_t guest_address);

} // namespace nx
