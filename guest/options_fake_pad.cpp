#include "guest/options_fake_pad.h"

#include "nx/core/address_space.h"
#include "nx/hle/hid_memory.h"

#include <atomic>
#include <cstring>

namespace nx::options::fake {
namespace {

// Console button bit -> the game's menu bit. X stays out: the host reads it
// as the Apply button (control 40) and the game's menus give it no meaning.
struct ButtonBit {
    uint32_t console;
    uint32_t game;
};
constexpr ButtonBit kButtonBits[] = {
    {0, kConfirm},     // A
    {1, kBack},        // B
    {6, kPreviousTab}, // L
    {7, kNextTab},     // R
    {12, kLeft},       // d-pad
    {13, kUp},         {14, kRight}, {15, kDown},
};

// Beside the pad word, in the page the word needs anyway: nothing else of the
// game lives there while the sample runs.
constexpr uint64_t kSampleRecord = kPadPointer + 0x10;

int32_t record_axis(int32_t axis) {
    const int32_t clamped = axis < -32767 ? -32767 : axis > 32767 ? 32767 : axis;
    return clamped * 127 / 32767;
}

SamplePadMemory g_memory;

template <typename T> T load(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

} // namespace

PadRecord sample_pad_frame(SamplePadMemory& memory, uint64_t buttons, int32_t stick_x,
                           int32_t stick_y) {
    uint32_t held = 0;
    for (const ButtonBit& b : kButtonBits)
        if ((buttons >> b.console & 1) != 0) held |= b.game;
    PadRecord r{};
    r.held = held;
    r.pressed = held & ~memory.held;
    const uint32_t dirs = held & kDirections;
    if (dirs == 0 || dirs != (memory.held & kDirections)) {
        memory.repeat_frames = 0;
        r.repeat = dirs;
    } else {
        const uint32_t n = ++memory.repeat_frames;
        const bool fires =
            n >= kFirstRepeatFrames && (n - kFirstRepeatFrames) % kNextRepeatFrames == 0;
        r.repeat = fires ? dirs : 0;
    }
    // The menus' filter takes the d-pad's directions from the direction
    // word: it fires as the repeat word does, never merely while held.
    r.directions = r.repeat;
    r.directions_20 = r.repeat;
    r.stick_x = record_axis(stick_x);
    r.stick_y = -record_axis(stick_y); // the record's y is negative up
    memory.held = held;
    return r;
}

bool update_sample_pad() {
    void* shared = nx::hle::input_shared_memory();
    static const bool committed = nx::commit_guest_range(kPadPointer & ~0xFFFFull, 0x10000);
    if (shared == nullptr || !committed) return false;
    nx::hle::ControllerEntry* entry = nx::hle::controller_entry(shared, 0);
    // The feeder writes a state's second sample first and its sample last:
    // read in the other order, a state being written shows two samples that
    // differ, and the record then keeps its last buttons.
    const uint64_t newest = load(entry->newest) % nx::hle::kControllerRingSize;
    nx::hle::ControllerState& state = entry->ring[newest];
    const uint64_t sample = load(state.sample);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint64_t buttons = load(state.buttons);
    const int32_t x = load(state.sticks[0]);
    const int32_t y = load(state.sticks[1]);
    const bool connected = (load(state.attributes) & 1) != 0;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (load(state.sample_again) != sample) {
        buttons = 0;
        for (const ButtonBit& b : kButtonBits)
            if ((g_memory.held & b.game) != 0) buttons |= uint64_t{1} << b.console;
    } else if (!connected) {
        buttons = 0;
    }
    const PadRecord record = sample_pad_frame(g_memory, buttons, x, y);
    std::memcpy(reinterpret_cast<void*>(kSampleRecord), &record, sizeof record);
    const uint64_t pointer = kSampleRecord;
    std::memcpy(reinterpret_cast<void*>(kPadPointer), &pointer, sizeof pointer);
    return true;
}

} // namespace nx::options::fake
