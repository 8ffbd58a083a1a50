#include "nx/core/svc_info.h"

#include "nx/core/guest_layout.h"
#include "nx/core/guest_memory.h"
#include "nx/core/quiet_read.h"
#include "nx/core/svc_result.h"

#include <cstdio>
#include <cstring>

#include <windows.h>

#include "nx/core/console.h"
#include <bcrypt.h> // needs the Windows types first

#ifndef VORELIN_PROGRAM_ID
#define VORELIN_PROGRAM_ID 0x0100000000000000ULL
#endif

namespace nx {
namespace {

// Frame records live on guest stacks and the heap; anything outside this
// window is not a frame pointer the walk trusts.
constexpr uint64_t kFrameWindowBegin = 0x1000000000;
constexpr uint64_t kFrameWindowEnd = 0x7000000000;
constexpr uint64_t kFrameMaxStride = 0x100000;
constexpr int kMaxFrames = 16;

bool in_frame_window(uint64_t address) {
    return address >= kFrameWindowBegin && address < kFrameWindowEnd;
}

// A break is often the guest reporting corrupted state, so every read is
// checked: a fault here would hide the break's own exit status.
bool read_guest(uint64_t address, void* out, size_t size) {
    return read_guest_quietly(address, out, size);
}

} // namespace

uint64_t guest_program_id() {
    return VORELIN_PROGRAM_ID;
}

std::optional<uint64_t> guest_random_u64() {
    uint64_t value = 0;
    NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof value,
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return std::nullopt;
    return value;
}

bool svc_get_info(GuestContext& ctx) {
    uint64_t value = 0;
    switch (static_cast<uint32_t>(ctx.x[1])) {
    case 0:
        value = 7;
        break; // cores 0 to 2
    case 1:
        value = 0x0FFFFFFFF0000000;
        break; // priorities 28 to 59
    case 2:
        value = guest_memory().alias_base;
        break;
    case 3:
        value = layout::kAliasSize;
        break;
    case 4:
        value = layout::kHeapBase;
        break;
    case 5:
        value = layout::kHeapReserveSize;
        break;
    case 6:
        value = 0x100000000;
        break; // total memory
    case 7:
        value = 0x8000000;
        break; // used memory
    case 8:
        value = 0;
        break;
    case 11: {
        std::optional<uint64_t> random = guest_random_u64();
        if (!random) return false;
        value = *random;
        break;
    }
    case 12:
        value = layout::kNeverMappedEnd;
        break; // address-space base
    case 13:
        value = 0x7FF8000000;
        break; // address-space size
    case 14:
        value = layout::kStackRegionBase;
        break;
    case 15:
        value = layout::kStackRegionSize;
        break;
    case 16:
        value = 0x2000000;
        break; // system resource size
    case 17:
        value = 0;
        break; // system resource used
    case 18:
        value = guest_program_id();
        break;
    case 21:
        value = 0x100000000;
        break;
    case 22:
        value = 0x8000000;
        break;
    default:
        return false;
    }
    ctx.x[0] = kResultSuccess;
    ctx.x[1] = value;
    return true;
}

bool svc_break(const GuestContext& ctx) {
    uint64_t frame = ctx.x[29];
    if (in_frame_window(frame)) {
        for (int i = 0; i < kMaxFrames; ++i) {
            uint64_t record[2];
            if (!read_guest(frame, record, sizeof record)) break;
            nx::print(stderr, "frame %d fp=%#llx lr=%#llx\n", i,
                      static_cast<unsigned long long>(frame),
                      static_cast<unsigned long long>(record[1]));
            uint64_t next = record[0];
            if (next <= frame || next - frame > kFrameMaxStride || !in_frame_window(next)) break;
            frame = next;
        }
    }
    uint32_t value = 0;
    if (ctx.x[1] != 0 && ctx.x[2] >= 4) (void)read_guest(ctx.x[1], &value, sizeof value);
    nx::print(stderr, "Break detail value=%#x lr=%#llx sp=%#llx\n", value,
              static_cast<unsigned long long>(ctx.x[30]), static_cast<unsigned long long>(ctx.sp));
    return false;
}

} // namespace nx
