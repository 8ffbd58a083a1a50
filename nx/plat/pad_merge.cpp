/*
 * Turns raw device entries into pads and works out stick and device choices from one poll to the
 * next. A device passes through its button map and stick swap first, and merging then combines the
 * results. The mouse stick and the device tracker keep the previous poll's values, so each needs
 * one update per poll, in time order.
 */
#include "nx/plat/pad_merge.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

namespace nx::plat {

uint64_t remap_buttons(uint64_t buttons, uint64_t map) {
    uint64_t out = buttons & ~0xFFFFull;
    for (int k = 0; k < 16; ++k) {
        // Nibble k names the source of output k: a map ending in 0x01 puts input 1 on output 0 and
        // input 0 on output 1. One input may feed several outputs.
        const unsigned source = static_cast<unsigned>(map >> (4 * k)) & 0xF;
        if (buttons >> source & 1) out |= uint64_t(1) << k;
    }
    return out;
}

PadState device_pad(const DeviceEntry& device, uint64_t map, bool swap_sticks) {
    PadState pad;
    pad.buttons = remap_buttons(device.buttons, map);
    pad.axes = device.axes;
    if (swap_sticks) {
        std::swap(pad.axes[kLeftX], pad.axes[kRightX]);
        std::swap(pad.axes[kLeftY], pad.axes[kRightY]);
    }
    return pad;
}

void merge_pad(PadState& into, const PadState& other) {
    into.buttons |= other.buttons;
    // Widening to 64 bits first keeps the magnitude of INT32_MIN from overflowing.
    for (size_t i = 0; i < into.axes.size(); ++i)
        if (std::abs(int64_t(other.axes[i])) > std::abs(int64_t(into.axes[i])))
            into.axes[i] = other.axes[i];
}

void number_duplicate_names(std::vector<DeviceEntry>& devices) {
    std::unordered_map<std::string, int> count;
    // Counting finishes before any rename, so the lookups below still match: "Pad", "Mouse", "Pad"
    // becomes "Pad 1", "Mouse", "Pad 2".
    for (const DeviceEntry& d : devices) ++count[d.name];
    std::unordered_map<std::string, int> next;
    for (DeviceEntry& d : devices) {
        if (count[d.name] < 2) continue;
        const int number = ++next[d.name];
        d.name += " " + std::to_string(number);
    }
}

void MouseStick::update(double dx, double dy, uint64_t now_ns, int32_t& x, int32_t& y) {
    const double dt = previous_ns_ && now_ns > previous_ns_
                          ? static_cast<double>(now_ns - previous_ns_) / 1e9
                          : 0.0;
    previous_ns_ = now_ns;
    // The first update, a clock that has not advanced and a gap above 0.1 s give no usable speed,
    // so the stick rests.
    if (!(dt > 0.0) || !std::isfinite(dt) || dt > 0.1) {
        vx_ = vy_ = 0.0;
    } else {
        // Exponential smoothing with an 18 ms time constant, independent of the poll rate: after
        // 18 ms about 37% of the old velocity remains.
        const double a = std::exp(-dt / 0.018);
        vx_ = a * vx_ + (1.0 - a) * dx / dt;
        vy_ = a * vy_ + (1.0 - a) * -dy / dt;
    }
    const auto stick = [](double v) {
        return static_cast<int32_t>(std::clamp(v * 7.0 / 18000.0, -1.0, 1.0) * kAxisMax);
    };
    x = stick(vx_);
    y = stick(vy_);
}

const AutoDeviceTracker::Result& AutoDeviceTracker::update(const std::string& p1_device,
                                                           const std::vector<DeviceEntry>& devices,
                                                           uint64_t key_button_count, bool bench) {
    const DeviceEntry* candidate = nullptr;
    std::map<std::string, uint64_t> seen;
    for (const DeviceEntry& d : devices) {
        const auto it = previous_.find(d.id);
        const uint64_t before = it == previous_.end() ? 0 : it->second;
        if (d.buttons & ~before & 0xFFFF) candidate = &d;
        seen[d.id] = d.buttons;
    }
    previous_ = std::move(seen);

    if (p1_device == "auto") {
        if (candidate) current_ = candidate->id;
        // Tested after the pad candidate, so it overrides a pad pressed in the same poll.
        if (key_button_count != last_key_button_count_) current_ = "keyboard";
    } else {
        current_ = p1_device;
    }
    last_key_button_count_ = key_button_count;

    int32_t layout = kLayoutKeyboard;
    if (current_ != "keyboard") {
        const auto it = std::find_if(devices.begin(), devices.end(),
                                     [&](const DeviceEntry& d) { return d.id == current_; });
        // The chosen device has left the list, so player 1 falls back to the keyboard.
        if (it == devices.end())
            current_ = "keyboard";
        else
            layout = it->layout;
    }
    if (!has_result_ || current_ != result_.id || layout != result_.layout ||
        bench != last_bench_) {
        ++result_.generation;
        has_result_ = true;
    }
    result_.id = current_;
    result_.layout = layout;
    last_bench_ = bench;
    return result_;
}

} // namespace nx::plat
