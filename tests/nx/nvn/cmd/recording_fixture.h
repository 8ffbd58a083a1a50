// Helpers of the recording-entry tests: a register file in one line, the
// list a command buffer recorded, and a stand-in guest driver whose getters
// answer from the object's bytes as the real driver's do.
#pragma once

#include "cmd_fixture.h"

#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/resources/driver_getters.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <type_traits>

namespace nx::nvn::test {

// Fills x0, x1 and so on in list order and leaves the rest as value-initialised: registers({0, 4,
// 0, 6}) gives x1 = 4 and x3 = 6. The list length is not checked against the size of the register
// array. Floating-point arguments have to be set separately.
inline CPU registers(std::initializer_list<uint64_t> x) {
    CPU cpu{};
    unsigned k = 0;
    for (uint64_t v : x) cpu.x[k++] = v;
    return cpu;
}

// Records with the entry on a fresh command buffer and returns the list.
template <typename Entry> CmdListRef record_one(Entry entry, CPU cpu) {
    const uint64_t cb = new_command_buffer();
    // The entry takes its command buffer from x0, so whatever the caller put there is replaced.
    // The CPU was passed by value and the caller's copy stays as it was.
    cpu.x[0] = cb;
    begin_recording(cb);
    entry(cpu);
    return end_and_peek(cb);
}

// at() throws when the index is outside the list, as it is for a command without payload in a list
// that stores none. The reference is valid only as long as the list.
inline const CmdPayload& payload_of(const CmdList& list, const Cmd& c) {
    return list.payloads.at(c.payload_index);
}

// The stand-in driver. `answer_offset` is added to every scalar state answer,
// so a test can make the driver change its mind.
struct StandInDriver {
    // The getters can run on several threads at once, so the counters are atomic. Relaxed order is
    // enough, since only the totals matter.
    static inline std::atomic<uint64_t> state_calls{0};
    static inline std::atomic<uint64_t> view_calls{0};
    // Only answers returned through *result are shifted. Kinds 0, 5, 6, 10 and 16 write through
    // their output pointers and ignore it.
    static inline std::atomic<uint32_t> answer_offset{0};

    static uint32_t u32(uint64_t address, size_t offset) {
        uint32_t v;
        std::memcpy(&v, reinterpret_cast<const uint8_t*>(address) + offset, 4);
        return v;
    }
    static void out32(uint64_t address, uint32_t v) {
        std::memcpy(reinterpret_cast<void*>(address), &v, 4);
    }

    // a[0] is the address of the state object. The further arguments are output addresses or, for
    // kinds 7, 10, 15 and 16, first a selector. The argument count is not looked at, so the caller
    // must pass as many as the kind uses, six for kind 10.
    static bool state(CPU&, uint32_t kind, const uint64_t* a, size_t, uint64_t* result) {
        state_calls.fetch_add(1, std::memory_order_relaxed);
        const uint64_t s = a[0];
        // The second word is read only for kinds that need it. Other state objects may be just 4
        // bytes long, and reading on would leave the object.
        const bool eight =
            kind == 3 || kind == 5 || kind == 15 || kind == 16; // the kinds reading w1
        const uint32_t w = u32(s, 0), w1 = eight ? u32(s, 4) : 0;
        const auto byte = [&](int k) { return (w >> (8 * k)) & 0xFF; };
        const uint32_t plus = answer_offset.load(std::memory_order_relaxed);
        uint64_t r = 0;
        switch (kind) {
        // The two outputs differ in width: 4 bytes for the field from bit 21 and 8 bytes for the
        // offset from bit 7. With w = (12 << 21) | (16 << 7) they are 12 and 16.
        case 0: {
            out32(a[1], (w >> 21) & 0x3FF);
            const uint64_t offset = (w >> 7) & 0x3FFF;
            std::memcpy(reinterpret_cast<void*>(a[2]), &offset, 8);
            return true;
        }
        case 1:
            r = w & 31;
            break;
        case 2:
            r = w;
            break;
        case 3:
            r = w1;
            break;
        case 4:
            r = w & 7;
            break;
        case 5:
            out32(a[1], w1 & 0x7F);
            out32(a[2], (w1 >> 8) & 0x7F);
            out32(a[3], (w1 >> 16) & 0x7F);
            out32(a[4], (w1 >> 24) & 0x7F);
            return true;
        case 6:
            out32(a[1], byte(3) & 7);
            out32(a[2], (w >> 28) & 7);
            return true;
        case 7:
            r = (byte(1) >> a[1]) & 1;
            break;
        case 8:
            r = byte(2);
            break;
        case 9:
            r = byte(3) & 15;
            break;
        // a[1] picks a group of four bits, wrapping after eight groups, and each bit goes to its
        // own one-byte output. With w = 0x21 and a[1] = 1 the shift is 4, n is 2 and the outputs
        // are 0, 1, 0, 0.
        case 10: {
            const uint32_t n = (w >> (4 * a[1] % 32)) & 0xFF;
            for (int c = 0; c < 4; ++c) *reinterpret_cast<uint8_t*>(a[2 + c]) = (n >> c) & 1;
            return true;
        }
        case 11:
            r = byte(0) & 1;
            break;
        case 12:
            r = (w >> 1) & 1;
            break;
        case 13:
            r = (w >> 4) & 15;
            break;
        case 14:
            r = (w >> 2) & 1;
            break;
        case 15:
            r = (a[1] == 2 ? w1 >> 16 : w1) & 15;
            break;
        // The outputs are not in bit order. With w1 = 0x3210 and a[1] other than 2, a[2] receives
        // 1, a[3] receives 3 and a[4] receives 2. A selector of 2 takes the upper half of w1
        // instead.
        case 16: {
            const uint32_t sh = a[1] == 2 ? 16 : 0;
            out32(a[2], (w1 >> (sh + 4)) & 15);
            out32(a[3], (w1 >> (sh + 12)) & 15);
            out32(a[4], (w1 >> (sh + 8)) & 15);
            return true;
        }
        case 17:
            r = w & 3;
            break;
        case 18:
            r = (w >> 2) & 1;
            break;
        case 19:
            r = (w >> 3) & 3;
            break;
        case 20:
            r = (w >> 15) & 15;
            break;
        case 21:
            r = (w >> 1) & 1;
            break;
        default:
            return false;
        }
        *result = r + plus;
        return true;
    }

    // Byte 0 of a view holds one flag per property it sets.
    static bool view(CPU&, uint32_t kind, const uint64_t* a, size_t, uint64_t* result) {
        // The return value says whether the kind is known, while *result says whether the view
        // sets that property. The outputs are written in either case. Kind 2 tests flag bit 3 and
        // kind 3 tests bit 2, so the kind is not the bit number.
        view_calls.fetch_add(1, std::memory_order_relaxed);
        const auto* v = reinterpret_cast<const uint8_t*>(a[0]);
        switch (kind) {
        case 0:
            out32(a[1], v[1]);
            out32(a[2], v[2]);
            *result = v[0] & 1;
            return true;
        case 1: {
            uint16_t first, count;
            std::memcpy(&first, v + 4, 2);
            std::memcpy(&count, v + 6, 2);
            out32(a[1], first);
            out32(a[2], count);
            *result = (v[0] >> 1) & 1;
            return true;
        }
        case 2:
            for (int c = 0; c < 4; ++c) out32(a[1 + c], u32(a[0], 12 + 4 * c));
            *result = (v[0] >> 3) & 1;
            return true;
        case 3:
            out32(a[1], u32(a[0], 8));
            *result = (v[0] >> 2) & 1;
            return true;
        default:
            return false;
        }
    }

    static void* scratch(CPU&, size_t) {
        // One page per thread, so threads cannot overwrite each other's outputs. Within a thread
        // each call returns the same page, whatever size was asked for, so earlier contents last
        // only until the next use.
        static thread_local uint8_t page[4096];
        static_assert(std::is_trivially_destructible_v<decltype(page)>);
        return page;
    }

    static void install() { set_driver_getters({&view, &state, &scratch}); }
};

// A texture view of the stand-in driver's layout.
struct alignas(8) StandInView {
    // The offsets must match what StandInDriver::view reads: levels at 1 and 2, layers at 4 and 6,
    // format at 8 and swizzle from 12 to 27, which stays zero here.
    uint8_t bytes[32] = {};
    StandInView(uint8_t base_level, uint16_t first_layer, uint32_t format) {
        bytes[0] = 0x7; // levels, layers and format set; swizzle not
        bytes[1] = base_level;
        bytes[2] = 1;
        std::memcpy(bytes + 4, &first_layer, 2);
        const uint16_t one = 1;
        std::memcpy(bytes + 6, &one, 2);
        std::memcpy(bytes + 8, &format, 4);
    }
    // Points into this object, so the view has to outlive the entry call that receives the
    // address.
    uint64_t address() const { return reinterpret_cast<uint64_t>(bytes); }
};

} // namespace nx::nvn::test
