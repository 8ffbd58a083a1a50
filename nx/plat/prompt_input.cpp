/*
 * Answers questions about the prompt player's device and key bindings from values published
 * elsewhere, keeping no state of its own.
 */
#include "nx/plat/prompt_input.h"

#include "nx/plat/input_activity.h"
#include "nx/settings/settings.h"

namespace nx::plat {

namespace {
// ButtonPrompts 1..4 (Xbox, Switch, PS4, PS5) as layout kinds.
constexpr uint32_t kPromptStyleKinds[4] = {1, 3, 4, 2};
} // namespace

uint32_t device_layout() {
    const PadPublished& published = pad_published();
    if (published.shared_input.load() && !published.not_on_auto.load())
        return input_activity().active_layout.load();
    return static_cast<uint32_t>(published.player1_layout.load());
}

uint32_t layout_kind() {
    const uint32_t layout = device_layout();
    // Keyboard and mouse wins over the chosen style. Otherwise style 3 gives kind 4, and a style
    // outside 1..4 keeps the device layout.
    if (layout == 0) return 0;
    const int32_t style = nx::settings::button_prompts();
    if (style >= 1 && style <= 4) return kPromptStyleKinds[style - 1];
    return layout;
}

uint16_t bound_key(int action) {
    return nx::settings::key_for_action(action, kPromptPlayer);
}

uint64_t binding_state() {
    // The shift binds before the OR: generation 5 for player 0 gives 10.
    return static_cast<uint64_t>(kPromptPlayer) | nx::settings::binding_generation(kPromptPlayer)
                                                      << 1;
}

uint32_t two_players_connected() {
    return pad_published().connected_players.load() > 1 ? 1 : 0;
}

} // namespace nx::plat
