// The native paths' mirror of guest graphics objects. Nothing is mirrored
// yet, so forgetting an object has nothing to remove.
#pragma once

#include <cstdint>

namespace nx::fast {

// Called when a command buffer is initialised, begins recording or is
// finalised.
void mirror_forget_command_buffer(uint64_t guest_address);
// Called before a buffer is initialised and before it is finalised.
void mirror_forget_buffer(uint64_t guest_address);

} // namespace nx::fast
