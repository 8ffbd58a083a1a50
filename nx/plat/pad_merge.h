// The pieces of the input poll that hold no process state: button remaps,
// the merge of several devices, duplicate-name numbering, the mouse stick and
// the automatic device of player 1.
#pragma once

#include "nx/plat/pad.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nx::plat {

// Output bit k (0..15) := input bit (nibble k of the map); bits 16 and up
// pass through.
uint64_t remap_buttons(uint64_t buttons, uint64_t map);

// The device's pad under a player's map, with the stick pairs exchanged when
// swap_sticks is set.
PadState device_pad(const DeviceEntry& device, uint64_t map, bool swap_sticks);

// Buttons OR-ed; per axis the larger magnitude wins (the earlier on a tie).
void merge_pad(PadState& into, const PadState& other);

// Appends " 1", " 2", ... to every name that occurs more than once, in list
// order.
void number_duplicate_names(std::vector<DeviceEntry>& devices);

// The right stick from mouse motion: a smoothed velocity in counts per
// second, full deflection at about 2,571 counts per second.
class MouseStick {
public:
    // dx, dy: counts since the previous update (y down); now in ns.
    void update(double dx, double dy, uint64_t now_ns, int32_t& x, int32_t& y);
    void reset_velocity() { vx_ = vy_ = 0.0; }

private:
    double vx_ = 0.0;
    double vy_ = 0.0;
    uint64_t previous_ns_ = 0;
};

// Which device player 1 plays on while its choice is "auto": the device that
// was pressed last, with keyboard and mouse winning within one poll.
class AutoDeviceTracker {
public:
    struct Result {
        std::string id; // a device id or "keyboard"
        int32_t layout = kLayoutKeyboard;
        uint64_t generation = 0; // raised whenever id, layout or the bench flag changes
    };

    const Result& update(const std::string& p1_device, const std::vector<DeviceEntry>& devices,
                         uint64_t key_button_count, bool bench);

private:
    std::map<std::string, uint64_t> previous_;
    uint64_t last_key_button_count_ = 0;
    std::string current_ = "keyboard";
    bool last_bench_ = false;
    bool has_result_ = false;
    Result result_;
};

} // namespace nx::plat
