/*
 * Reads, writes and calls into guest memory by plain address. A failed read gives 0, so callers
 * cannot tell it from a stored 0; current_game_record relies on that, following two words and
 * stopping when the first is 0.
 */
#include "nx/dev/guest_access.h"

#include "nx/core/dispatch.h"
#include "nx/core/quiet_read.h"

#include <cstring>

namespace nx::dev {

uint64_t guest_u64(uint64_t address) {
    uint64_t value = 0;
    return read_guest_quietly(address, value) ? value : 0;
}

uint32_t guest_u32(uint64_t address) {
    uint32_t value = 0;
    return read_guest_quietly(address, value) ? value : 0;
}

uint8_t guest_u8(uint64_t address) {
    uint8_t value = 0;
    return read_guest_quietly(address, value) ? value : 0;
}

bool guest_write(uint64_t address, const void* bytes, size_t size) {
    if (address == 0 || !guest_range_readable(address, size)) return false;
    std::memcpy(reinterpret_cast<void*>(address), bytes, size);
    return true;
}

void make_scratch_context(const GuestContext& caller, uint64_t lowered, GuestContext* out) {
    std::memcpy(out, &caller, sizeof *out);
    // Aligned first, then lowered, so `lowered` must be a multiple of 16 to keep the alignment:
    // 0x1018 lowered by 0x20 gives 0x1010, then 0xFF0.
    out->sp = (caller.sp & ~uint64_t{15}) - lowered;
}

void call_game_function(GuestContext* ctx, uint64_t address) {
    ctx->pc = address;
    dispatch(ctx);
}

uint64_t current_game_record() {
    const uint64_t holder = guest_u64(kGameRecordRoot);
    return holder ? guest_u64(holder) : 0;
}

} // namespace nx::dev
