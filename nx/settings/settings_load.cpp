/*
 * Builds the complete settings from a parsed file, starting from defaults and overwriting them
 * with values that pass their checks. General values come first, then the file version, which
 * reading the players depends on, and then each player's preset, older compact bindings and named
 * sections, in that order, so later sources override earlier ones. The two device choices are
 * reconciled once both players are read.
 */
#include "nx/settings/settings_load.h"

#include "nx/settings/settings_bindings.h"

#include <string>

namespace nx::settings {
namespace {

constexpr std::string_view kMain = "Vorelin";

// A missing key arrives as empty text, which parse_int refuses, so the default already in out
// stays.
template <typename Allowed>
void read_int(const IniDocument& doc, std::string_view key, std::int32_t& out, Allowed allowed) {
    if (auto v = parse_int(doc.value(kMain, key)); v && allowed(*v)) out = *v;
}

void read_bool(const IniDocument& doc, std::string_view section, std::string_view key, bool& out) {
    if (auto v = parse_bool(doc.value(section, key))) out = *v;
}

// The length must match exactly and no prefix is accepted: with four digits, "001B" gives 27 while
// "1B" is refused.
std::optional<std::uint64_t> parse_hex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        value = (value << 4) | static_cast<std::uint64_t>(d);
    }
    return value;
}

// A key-name value: "vk" and a number, or a name of key_name.
std::optional<std::int64_t> parse_key_value(std::string_view raw) {
    const std::string value = ascii_lower(raw);
    // Numbers such as "vk-5" pass through here as negative, so callers must check the range
    // themselves.
    if (value.size() > 2 && value.compare(0, 2, "vk") == 0) {
        if (auto code = parse_int(std::string_view(value).substr(2))) return *code;
        return std::nullopt;
    }
    if (value.empty()) return std::nullopt;
    // Digits are names here, so "5" means the key with code 53, not code 5. Skipping "Key" keeps
    // that text from matching the first nameless code.
    for (std::uint32_t code = 1; code <= 257; ++code) {
        const std::string_view name = key_name(code);
        if (name != "Key" && ascii_lower(name) == value) return code;
    }
    return std::nullopt;
}

// Needs a valid MovementPreset, since it indexes the preset table, and starts from the bindings
// already in player, so a section may list just the keys it changes.
void read_player_sections(const IniDocument& doc, int index, PlayerBindings& player) {
    const std::string number = std::to_string(index + 1);
    const std::string keyboard = "Player" + number + ".Keyboard";
    const std::string gamepad = "Player" + number + ".Gamepad";
    const MovementKeys& movement = kPresetMovementKeys[player.MovementPreset];

    KeyCodes codes = player.key_codes;
    std::uint64_t map = player.pad_map;
    for (int action = 0; action < kActionCount; ++action) {
        if (auto code = parse_key_value(doc.value(keyboard, action_name(action)))) {
            // Codes of other actions are not checked by key_codes_valid, so they may use the full
            // 16-bit range, including 0.
            const std::int64_t limit = is_action_key(action) ? 257 : 65535;
            const std::int64_t low = is_action_key(action) ? 1 : 0;
            if (*code >= low && *code <= limit) codes[action] = static_cast<std::uint16_t>(*code);
        }
        if (action >= kPadActionCount) continue;
        const std::string button = ascii_lower(doc.value(gamepad, action_name(action)));
        for (int b = 0; b < kPadActionCount; ++b) {
            // A missing entry gives empty text, which matches no button name and leaves the nibble
            // alone.
            if (button == ascii_lower(pad_button_name(b))) {
                // Clear the nibble before filling it: button 3 for action 2 clears bits 8 to 11
                // and then adds 0x300.
                map &= ~(std::uint64_t{0xF} << (4 * action));
                map |= static_cast<std::uint64_t>(b) << (4 * action);
                break;
            }
        }
    }
    // The preset owns the movement keys: a hand-edited movement key that is
    // not the preset's would make every later change of the settings fail the
    // binding rules, so it keeps the preset's key.
    for (int i = 0; i < 4; ++i) codes[kMoveLeft + i] = movement[i];
    // Checked after all entries are in, because swapping two keys passes through a moment where
    // both actions share one. The keyboard is taken or refused as a whole, so one duplicate drops
    // the section's other changes too; the pad map is judged separately.
    if (key_codes_valid(codes, player.MovementPreset)) player.key_codes = codes;
    if (pad_map_valid(map)) player.pad_map = map;
}

void read_player(const IniDocument& doc, int index, std::int32_t version, Settings& settings) {
    PlayerBindings& player = settings.player(index);
    const std::string prefix = index == 0 ? "" : "P2";
    auto key = [&](const char* name) { return prefix + name; };

    // The preset has to be settled first: the default keys, the older key list and the key checks
    // all depend on it.
    player.MovementPreset = 0;
    if (auto v = parse_int(doc.value(kMain, key("MovementPreset"))); v && *v >= 0 && *v <= 2)
        player.MovementPreset = *v;
    read_bool(doc, kMain, key("SwapSticks"), player.SwapSticks);
    player.key_codes = default_key_codes(player.MovementPreset);

    if (auto map = parse_hex(doc.value(kMain, key("Bindings")), 16); map && pad_map_valid(*map)) {
        // Files before version 6 wrote the identity map where they meant the default.
        player.pad_map = (*map == kIdentityPadMap && version < 6) ? kDefaultPadMap : *map;
    }

    const std::string_view legacy_keys = doc.value(kMain, key("Keyboard"));
    // 27 actions of four hex digits each make 108 characters; any other length is ignored.
    if (legacy_keys.size() == 108) {
        KeyCodes codes{};
        bool ok = true;
        for (int i = 0; i < kActionCount && ok; ++i) {
            auto code = parse_hex(legacy_keys.substr(4 * i, 4), 4);
            if (!code)
                ok = false;
            else
                codes[i] = static_cast<std::uint16_t>(*code);
        }
        // The same preset on both sides changes no preset but replaces the movement keys and
        // resolves collisions with them. If that fails, the preset's default keys stay.
        if (ok && apply_movement_preset(codes, player.MovementPreset, player.MovementPreset))
            player.key_codes = codes;
    }

    read_player_sections(doc, index, player);

    // Player 1's device key carries a prefix, unlike that player's other keys, so the key helper
    // cannot build it.
    const std::string_view device = doc.value(kMain, index == 0 ? "P1Device" : "P2Device");
    if (!device.empty()) (index == 0 ? settings.P1Device : settings.P2Device) = std::string(device);
}

} // namespace

FileContents read_settings(const IniDocument& doc) {
    FileContents out;
    Settings& s = out.settings;

    read_int(doc, "Fps", s.Fps, fps_allowed);
    read_int(doc, "WindowHeight", s.WindowHeight, window_height_allowed);
    read_int(doc, "AntiAliasing", s.AntiAliasing, anti_aliasing_allowed);
    read_int(doc, "MovieInterpolation", s.MovieInterpolation, movie_interpolation_allowed);
    read_int(doc, "ButtonPrompts", s.ButtonPrompts, button_prompts_allowed);
    read_bool(doc, kMain, "Fullscreen", s.Fullscreen);

    // A file without a readable version counts as older than 6.
    std::int32_t version = 0;
    if (auto v = parse_int(doc.value(kMain, "Version"))) version = *v;
    read_player(doc, 0, version, s);
    read_player(doc, 1, version, s);

    // Player 1 must be settled first, because the next test reads the result. With "none" for
    // player 1 and a named device for player 2, player 1 becomes "auto" and player 2 "none".
    if (s.P1Device == "none") s.P1Device = "auto";
    if (s.P2Device == "auto" || s.P1Device == "auto" || s.P2Device == s.P1Device)
        s.P2Device = "none";

    read_bool(doc, kMain, "devmenu", out.devmenu);
    for (int i = 0; i < kGameOptionCount; ++i) {
        const std::string_view text = doc.value("Game", game_option_name(i));
        std::optional<std::int32_t> value;
        if (game_option_is_boolean(i)) {
            if (auto b = parse_bool(text)) value = *b ? 1 : 0;
        } else {
            value = parse_int(text);
        }
        // Setting the present flag here is what makes format_settings write the option again, so a
        // refused value disappears at the next save.
        if (value && game_option_allowed(i, *value)) out.game_options[i] = {*value, true};
    }
    read_bool(doc, "Progress", "ZikkarIntroSeen", out.intro.ZikkarIntroSeen);
    read_bool(doc, "Progress", "VasternumIntroSeen", out.intro.VasternumIntroSeen);
    read_bool(doc, "Progress", "ZenvarIntroSeen", out.intro.ZenvarIntroSeen);
    return out;
}

} // namespace nx::settings
