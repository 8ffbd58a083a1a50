// How the developer start's islands reach the game: its words read through
// quiet reads (what cannot be read counts as missing), its values written
// only where they can be read, and its functions called on a context of
// their own.
#pragma once

#include "nx/core/guest_context.h"

#include <cstddef>
#include <cstdint>

namespace nx::dev {

// The value at address, or 0 when it cannot be read.
uint64_t guest_u64(uint64_t address);
uint32_t guest_u32(uint64_t address);
uint8_t guest_u8(uint64_t address);
// False, and nothing written, when the range cannot be read (so is not the
// game's memory).
bool guest_write(uint64_t address, const void* bytes, size_t size);
template <typename T> bool guest_store(uint64_t address, T value) {
    return guest_write(address, &value, sizeof value);
}

// A full copy of `caller` whose stack pointer is aligned down to 16 bytes and
// lowered by `lowered`; calls made on it leave the caller's registers alone.
void make_scratch_context(const GuestContext& caller, uint64_t lowered, GuestContext* out);

// Calls the game's function at `address` on `ctx` as translated code does a
// direct call: the registers as prepared, the result in ctx->x[0].
void call_game_function(GuestContext* ctx, uint64_t address);

// The game record: the object reached through guest word 0x7000cc9f60 and
// the word it points at; 0 when there is none.
inline constexpr uint64_t kGameRecordRoot = 0x7000cc9f60;
uint64_t current_game_record();

} // namespace nx::dev
