// What the sample's graphics units share: the guest addresses that more than
// one of them uses, and the way the game calls an NVN entry, through the
// address nvnDeviceGetProcAddress gave for its name.
#pragma once

#include "guest/guest_functions.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace nx::sample {

inline constexpr uint64_t kHeap = 0x1000000000;
// The window texture (guest/sample_present.cpp makes it, the frame draws into
// it) and the queue that renders and presents.
inline constexpr uint64_t kWindowTexture = kHeap + 0x290000;
inline constexpr uint64_t kQueue = kHeap + 0x2D0000;
// The window guest/sample_present.cpp makes over the window texture, and the
// word its texture index is acquired into.
inline constexpr uint64_t kWindow = kHeap + 0x2E5000;
inline constexpr uint64_t kWindowIndex = kHeap + 0x2E6000;
// The frame's guest functions (guest/sample_frame.cpp): its set-up and first
// frame, and the submission of one more frame before a present.
inline constexpr uint64_t kFrameEntry = 0x7000000E00;
inline constexpr uint64_t kFrameSubmit = 0x7000000E80;
// The picture's 2×2 texture (guest/sample_frame.cpp).
inline constexpr uint64_t kPictureTexture = kHeap + 0x801A00;
// The picture's skinning (guest/sample_frame.cpp): its compute program, the
// data pool, and the places in that pool of the dispatch's arguments (16
// bytes), its four source corners (64 bytes each) and the skinned corners
// the picture's draw reads (32 bytes each). The sample's characters skin
// the same corners again through player 1's palette.
inline constexpr uint64_t kSkinProgram = kHeap + 0x802500;
inline constexpr uint64_t kFrameDataPool = kHeap + 0x801400;
inline constexpr uint64_t kSkinArgsAt = 0x300, kSkinSourceAt = 0x500, kSkinnedAt = 0x600;
inline constexpr uint64_t kComputeStage = 5, kComputeStageBits = 0x20;

inline constexpr uint64_t kBootstrapLoader = 0x7005454d90; // in the SDK module

// Calls NVN entries from one guest function: names are written into the
// caller's own scratch area (as the game's string constants are), and every
// call gets a return address inside the function.
class NvnCaller {
public:
    NvnCaller(GuestContext* ctx, uint64_t names, uint64_t names_size, uint64_t function)
        : ctx_(ctx), names_(names), names_end_(names + names_size), function_(function) {
        ctx_->x[0] = name_at("nvnDeviceGetProcAddress");
        nx::fixture::call_indirect(ctx_, kBootstrapLoader, next_return());
        get_proc_ = ctx_->x[0];
    }

    bool ready() const { return get_proc_ != 0; }

    // The entry's address, 0 when the driver serves no such name.
    uint64_t proc(const char* name) {
        ctx_->x[0] = 0; // the device: the sample has none of its own
        ctx_->x[1] = name_at(name);
        nx::fixture::call_indirect(ctx_, get_proc_, next_return());
        return ctx_->x[0];
    }
    // Calls the entry with integer arguments from X0; answers X0 (all ones
    // when the name has no entry).
    uint64_t call(const char* name, std::initializer_list<uint64_t> x) {
        const uint64_t entry = proc(name);
        return entry ? call_at(entry, x) : ~uint64_t{0};
    }
    // The same with a float in S0 (the rest of V0 zero).
    uint64_t call_s0(const char* name, float s0, std::initializer_list<uint64_t> x) {
        const uint64_t entry = proc(name);
        if (!entry) return ~uint64_t{0};
        uint32_t bits;
        std::memcpy(&bits, &s0, 4);
        ctx_->v[0].lo = bits;
        ctx_->v[0].hi = 0;
        return call_at(entry, x);
    }
    uint64_t call_at(uint64_t entry, std::initializer_list<uint64_t> x) {
        unsigned k = 0;
        for (uint64_t v : x) ctx_->x[k++] = v;
        nx::fixture::call_indirect(ctx_, entry, next_return());
        return ctx_->x[0];
    }

private:
    // Names are reused once the area is full: each is read by the loader at
    // once and never again.
    uint64_t name_at(const char* name) {
        const size_t length = std::strlen(name) + 1;
        if (next_ + length > names_end_) next_ = names_;
        const uint64_t address = next_;
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), name, length);
        next_ += (length + 15) & ~size_t{15};
        return address;
    }
    uint64_t next_return() { return function_ + 0x10 + 4 * (step_++ % 16); }

    GuestContext* ctx_;
    uint64_t names_, names_end_, function_;
    uint64_t next_ = names_;
    uint64_t get_proc_ = 0;
    uint64_t step_ = 0;
};

} // namespace nx::sample
