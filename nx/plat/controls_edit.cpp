/*
 * Carries out the edits of the controls pages on a settings record. bind_key and
 * cycle_movement_preset work on a copy of the key codes and store it once the checks have passed,
 * so a refused edit leaves the record untouched. Keyboard and pad edits settle a duplicate by a
 * swap, so the slot that loses its value receives the old one. The device functions keep the two
 * players' choices compatible and turn a stored choice back into a list index.
 */
#include "nx/plat/controls_edit.h"

#include "nx/settings/settings_bindings.h"

#include <algorithm>
#include <array>

namespace nx::plat {

namespace {

namespace st = nx::settings;

// bind_key accepts only these slots and also looks for duplicates only among them.
constexpr std::array<int, 15> kRebindable{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 20, 21, 26};

bool rebindable(int slot) {
    return std::find(kRebindable.begin(), kRebindable.end(), slot) != kRebindable.end();
}

const st::MovementKeys* preset_keys(int32_t preset) {
    if (preset < 0 || preset >= st::kPresetCount) return nullptr;
    return &st::kPresetMovementKeys[static_cast<size_t>(preset)];
}

// The pad map packs one 4-bit value per field, field 0 lowest: field 1 of 0x210 is 1, and
// with_field(0x210, 1, 5) gives 0x250.
uint32_t field_of(uint64_t map, int field) {
    return static_cast<uint32_t>(map >> (4 * field)) & 0xF;
}

uint64_t with_field(uint64_t map, int field, uint32_t value) {
    const int shift = 4 * field;
    return (map & ~(uint64_t{0xF} << shift)) | (uint64_t{value & 0xF} << shift);
}

bool listed(const std::vector<DeviceEntry>& devices, const std::string& id) {
    return std::any_of(devices.begin(), devices.end(),
                       [&](const DeviceEntry& d) { return d.id == id; });
}

} // namespace

bool bind_key(st::PlayerBindings& player, int slot, int32_t key) {
    if (key < 1 || key > 257 || !rebindable(slot)) return false;
    const st::MovementKeys* movement = preset_keys(player.MovementPreset);
    if (!movement) return false;
    const auto code = static_cast<uint16_t>(key);
    if (std::find(movement->begin(), movement->end(), code) != movement->end()) return false;
    st::KeyCodes codes = player.key_codes;
    const uint16_t previous = codes[static_cast<size_t>(slot)];
    // With 30 in slot 4 and 44 in slot 7, binding 44 to slot 4 leaves 30 in slot 7.
    for (int other : kRebindable)
        if (other != slot && codes[static_cast<size_t>(other)] == code)
            codes[static_cast<size_t>(other)] = previous;
    codes[static_cast<size_t>(slot)] = code;
    if (!st::key_codes_valid(codes, player.MovementPreset)) return false;
    player.key_codes = codes;
    return true;
}

bool set_map_field(st::PlayerBindings& player, int field, int32_t value) {
    if (field < 0 || field >= st::kPadActionCount || value < 0 || value >= st::kPadActionCount)
        return false;
    uint64_t map = player.pad_map;
    for (int holder = 0; holder < st::kPadActionCount; ++holder) {
        if (field_of(map, holder) != static_cast<uint32_t>(value)) continue;
        const uint32_t old = field_of(map, field);
        // The holder is written first and the field last, so the field ends with the new value
        // even when both are the same. Setting field 0 of 0x210 to 2 gives 0x012.
        map = with_field(with_field(map, holder, old), field, static_cast<uint32_t>(value));
        break;
    }
    player.pad_map = map;
    return true;
}

void reset_key_bindings(st::PlayerBindings& player) {
    player.key_codes = st::default_key_codes(player.MovementPreset);
}

bool cycle_movement_preset(st::PlayerBindings& player, int32_t direction) {
    const int32_t old = player.MovementPreset;
    if (old < 0 || old >= st::kPresetCount || direction == 0) return false;
    // Going back adds kPresetCount - 1 instead of subtracting 1, which keeps the remainder
    // non-negative: with three presets, 0 goes back to (0 + 2) % 3 = 2.
    const int32_t next = (old + (direction > 0 ? 1 : st::kPresetCount - 1)) % st::kPresetCount;
    st::KeyCodes codes = player.key_codes;
    if (!st::apply_movement_preset(codes, old, next)) return false;
    player.key_codes = codes;
    player.MovementPreset = next;
    return true;
}

bool assign_device(st::Settings& s, int player, int32_t choice,
                   const std::vector<DeviceEntry>& devices) {
    // Held in 64 bits so that count + 2 cannot overflow; two devices allow choices 1 to 4.
    const int64_t count = static_cast<int64_t>(devices.size());
    if (choice < 1 || choice > count + 2) return false;
    if (choice == 1) {
        // Player 1's first entry is "auto", player 2's "none".
        if (player == 0) {
            s.P1Device = "auto";
            s.P2Device = "none";
        } else {
            s.P2Device = "none";
        }
        return true;
    }
    const std::string chosen =
        choice == 2 ? std::string("keyboard") : devices[static_cast<size_t>(choice - 3)].id;
    if (player == 0) {
        s.P1Device = chosen;
        // One device cannot serve both players, so the later choice takes it from player 2.
        if (s.P2Device == chosen) s.P2Device = "none";
        return true;
    }
    s.P2Device = chosen;
    if (chosen != "keyboard") {
        s.P1Device = "keyboard";
        return true;
    }
    // Player 2 takes the keyboard: player 1 keeps a controller it already
    // has, or moves to the first one there is.
    if (s.P1Device != "auto" && s.P1Device != "keyboard" && listed(devices, s.P1Device))
        return true;
    for (const DeviceEntry& d : devices) {
        if (d.id == "keyboard") continue;
        s.P1Device = d.id;
        return true;
    }
    // With no controller listed, player 1 gets the keyboard and player 2 ends with none, yet the
    // choice still counts as applied.
    s.P1Device = "keyboard";
    s.P2Device = "none";
    return true;
}

// These indices run one lower than assign_device's choices: the first device reads back as 2 but
// is chosen with 3. "auto", "none" and a device no longer listed read as 0.
int32_t device_choice_index(const st::Settings& s, int player,
                            const std::vector<DeviceEntry>& devices) {
    const std::string& choice = player == 0 ? s.P1Device : s.P2Device;
    if (choice == "keyboard") return 1;
    for (size_t n = 0; n < devices.size(); ++n)
        if (devices[n].id == choice) return 2 + static_cast<int32_t>(n);
    return 0;
}

} // namespace nx::plat
