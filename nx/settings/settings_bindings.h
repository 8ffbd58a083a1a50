#pragma once
// Key and pad-button names, and the rules a player's bindings must obey.

#include "nx/settings/settings_record.h"

#include <cstdint>

namespace nx::settings {

// Display and settings-file name of a key code; "Key" for codes without one.
// The text is static.
const char* key_name(std::uint32_t code);

// Settings-file names of the 27 keyboard actions and the 12 pad buttons.
const char* action_name(int action);
const char* pad_button_name(int button);

// Actions 0 to 11, 20, 21 and 26: the keys a player may rebind freely.
bool is_action_key(int action);

// Nibbles 0 to 11 are distinct buttons 0 to 11, nibbles 12 to 15 hold their index.
bool pad_map_valid(std::uint64_t map);

// Preset 0 to 2, movement keys exactly the preset's, action keys 1 to 257,
// distinct, and none of them a movement key.
bool key_codes_valid(const KeyCodes& codes, int preset);

bool player_bindings_valid(const PlayerBindings& player);

// Both players' bindings obey the rules.
bool bindings_valid(const Settings& settings);

// Moves the movement keys to a new preset and rebinds the action keys that
// would collide with them; false (codes unchanged) when that cannot be done.
bool apply_movement_preset(KeyCodes& codes, int old_preset, int new_preset);

} // namespace nx::settings
