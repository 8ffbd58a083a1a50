// What the character-model mirror must drop when the graphics layer resets a
// guest object it may hold: a command buffer's pending draw and lookup flag,
// a buffer's constant links and base address. Both take the mirror lock.
#pragma once

#include <cstdint>

namespace nx::fast {

// Called when a command buffer is initialised, begins recording or is
// finalised.
void mirror_forget_command_buffer(uint64_t guest_address);
// Called before a buffer is initialised and before it is finalised.
void mirror_forget_buffer(uint64_t guest_address);

} // namespace nx::fast
