// The bench pad: a named shared block through which test tools drive both
// players and read back what the poll made of it, without a real device.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace nx::plat {

// "Local\VorelinBenchPad-<pid>", little-endian; tools write the input
// fields, the poll writes the output fields. Every field is one aligned word,
// read or written whole, so the two processes need no lock.
struct BenchPadBlock {
    uint64_t pad1_buttons;     // in
    int32_t pad1_axes[4];      // in
    uint32_t pad1_layout;      // in: 1..4, anything else counts as 1
    uint32_t held_key;         // in: a virtual-key code, or 0x100/0x101 for the wheel
    int32_t mouse_dx;          // in
    int32_t mouse_dy;          // in
    uint32_t mouse_sequence;   // in: the deltas are taken when it changes
    uint32_t pointer_capture;  // out
    uint64_t player1_buttons;  // out
    int32_t player1_axes[4];   // out
    uint32_t prompt_layout;    // out
    uint32_t last_input_code;  // out
    int32_t pointer_values[5]; // in: pointer query kinds 0..4
    uint32_t reserved;
    uint64_t pad2_buttons;      // in
    int32_t pad2_axes[4];       // in
    uint32_t pad2_layout;       // in
    uint32_t pad2_present;      // in
    uint64_t player2_buttons;   // out
    int32_t player2_axes[4];    // out
    uint32_t player2_connected; // out
    uint32_t player1_connected; // out
};
static_assert(sizeof(BenchPadBlock) == 168);
static_assert(offsetof(BenchPadBlock, pad1_buttons) == 0);
static_assert(offsetof(BenchPadBlock, pad1_axes) == 8);
static_assert(offsetof(BenchPadBlock, pad1_layout) == 24);
static_assert(offsetof(BenchPadBlock, held_key) == 28);
static_assert(offsetof(BenchPadBlock, mouse_dx) == 32);
static_assert(offsetof(BenchPadBlock, mouse_dy) == 36);
static_assert(offsetof(BenchPadBlock, mouse_sequence) == 40);
static_assert(offsetof(BenchPadBlock, pointer_capture) == 44);
static_assert(offsetof(BenchPadBlock, player1_buttons) == 48);
static_assert(offsetof(BenchPadBlock, player1_axes) == 56);
static_assert(offsetof(BenchPadBlock, prompt_layout) == 72);
static_assert(offsetof(BenchPadBlock, last_input_code) == 76);
static_assert(offsetof(BenchPadBlock, pointer_values) == 80);
static_assert(offsetof(BenchPadBlock, reserved) == 100);
static_assert(offsetof(BenchPadBlock, pad2_buttons) == 104);
static_assert(offsetof(BenchPadBlock, pad2_axes) == 112);
static_assert(offsetof(BenchPadBlock, pad2_layout) == 128);
static_assert(offsetof(BenchPadBlock, pad2_present) == 132);
static_assert(offsetof(BenchPadBlock, player2_buttons) == 136);
static_assert(offsetof(BenchPadBlock, player2_axes) == 144);
static_assert(offsetof(BenchPadBlock, player2_connected) == 160);
static_assert(offsetof(BenchPadBlock, player1_connected) == 164);

// The process's block, created on first use and kept; null when it cannot be
// made. It is made with access for the current user only, and a block of that
// name that already exists (made by someone else first) is not used.
BenchPadBlock* bench_pad_block();
// The mapping's handle (for inspecting its security); null as above.
HANDLE bench_pad_mapping();

// "Local\VorelinBenchPad-<pid>".
void bench_pad_name(DWORD process_id, wchar_t* out, size_t capacity);

// One aligned word of the block, read or written whole.
template <typename T> T bench_load(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
template <typename T> void bench_store(T& field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

// Any input field set, or background mode on.
bool bench_pad_active(const BenchPadBlock& block);

} // namespace nx::plat
