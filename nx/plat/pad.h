// The two player pads the guest sees, and the device list they are chosen
// from. One poll reads every input source, publishes the device list, resolves
// each player's device and returns both pads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nx::plat {

// Button bits in the console controller's order. Bits 16 and up are carried
// through unchanged (only the bench pad sets them).
enum PadButton : uint32_t {
    kPadA = 0,
    kPadB = 1,
    kPadX = 2,
    kPadY = 3,
    kPadLeftStick = 4,
    kPadRightStick = 5,
    kPadL = 6,
    kPadR = 7,
    kPadZL = 8,
    kPadZR = 9,
    kPadPlus = 10,
    kPadMinus = 11,
    kPadLeft = 12,
    kPadUp = 13,
    kPadRight = 14,
    kPadDown = 15,
};

// Axis order of PadState::axes and DeviceEntry::axes; -32767..32767, Y up.
enum PadAxis : uint32_t { kLeftX = 0, kLeftY = 1, kRightX = 2, kRightY = 3 };

inline constexpr int32_t kAxisMax = 32767;

// The prompt family of a device. Keyboard and mouse is 0.
enum LayoutKind : int32_t {
    kLayoutKeyboard = 0,
    kLayoutXbox = 1,
    kLayoutDualSense = 2,
    kLayoutNintendo = 3,
    kLayoutPlayStation = 4,
};

struct PadState {
    uint64_t buttons = 0;
    std::array<int32_t, 4> axes{};

    bool operator==(const PadState&) const = default;
};
static_assert(sizeof(PadState) == 24);
static_assert(offsetof(PadState, buttons) == 0);
static_assert(offsetof(PadState, axes) == 8);

struct TwoPlayerPadState {
    std::array<PadState, 2> pads{};
    std::array<uint8_t, 2> connected{}; // player 1, player 2
};

// One controller of the published device list: its buttons in PadState bit
// order before any player remap, its axes, and its layout kind (1..4).
struct DeviceEntry {
    std::string id; // unique per device: "qa:controller-1", "hid:...", "wgi:...", "xinput:0"
    std::string name;
    uint64_t buttons = 0;
    std::array<int32_t, 4> axes{};
    int32_t layout = kLayoutXbox;

    bool operator==(const DeviceEntry&) const = default;
};

// One full poll of every source; fills both pads and their connection flags.
// Called on the guest input feeder's thread (one poller at a time).
void poll_input(TwoPlayerPadState& state);

// The feeder's form of the poll: both players' button words, their four axes
// and the two connection flags (0 or 1).
void poll_player_pads(uint64_t buttons[2], int32_t axes[2][4], uint32_t connected[2]);

// Players connected at the last poll: 1 or 2 (player 1 always counts), 0
// before the first poll.
uint32_t connected_player_count();

// A copy of the device list of the last poll, taken whole under its lock.
std::vector<DeviceEntry> device_list_copy();

// The first-poll form: player 1's buttons and axes only.
void poll_player1(uint64_t& buttons, int32_t axes[4]);

} // namespace nx::plat
