// The edits the controls pages make to one player's bindings and to the two
// device choices: plain functions on settings records, so the control codes
// stay a thin table and every rule can be tried on a record.
#pragma once

#include "nx/plat/pad.h"
#include "nx/settings/settings_record.h"

#include <cstdint>
#include <vector>

namespace nx::plat {

// Binds `key` to keyboard slot `slot`; a rebindable slot already holding the
// key takes the slot's previous key in exchange. False (nothing changed)
// for a key outside 1..257, a slot the player may not rebind, a key of the
// movement preset, or bindings that would break the settings' rules.
bool bind_key(nx::settings::PlayerBindings& player, int slot, int32_t key);

// Sets map field `field` (0..11) to console button `value` (0..11): the
// lowest of fields 0..11 holding the value gives it up for the field's old
// one. False for a field or value out of range.
bool set_map_field(nx::settings::PlayerBindings& player, int field, int32_t value);

// The movement preset's default keys for every slot.
void reset_key_bindings(nx::settings::PlayerBindings& player);

// Next (direction > 0) or previous preset, cyclic over 0..2, with the action
// keys moved out of the new movement keys' way; false when that cannot be
// done (nothing changed).
bool cycle_movement_preset(nx::settings::PlayerBindings& player, int32_t direction);

// A device choice of the controls page: 1 "auto" (player 1) or "none"
// (player 2), 2 "keyboard", n >= 3 device n - 3 of `devices`. Applies the
// rules that keep the two choices apart; false for a choice outside
// 1..devices.size() + 2 (nothing changed).
bool assign_device(nx::settings::Settings& settings, int player, int32_t choice,
                   const std::vector<DeviceEntry>& devices);

// The page's index of a player's committed choice: 1 "keyboard", 2 + n the
// id of device n, 0 for anything else.
int32_t device_choice_index(const nx::settings::Settings& settings, int player,
                            const std::vector<DeviceEntry>& devices);

} // namespace nx::plat
