// Tutorial texts that name the player's real controls. The game builds its
// tutorial messages from a message table; a hook in four of its builders
// hands each English tutorial message here, and a rebuilt message naming the
// bound key, mouse button, wheel or controller button comes back in its place.
#pragma once

#include "nx/settings/settings_record.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace nx::plat {

// What one rebuilt message is built from, taken afresh for each message.
struct TutorialBindings {
    uint32_t layout_kind = 0; // LayoutKind: 0 keyboard and mouse, 1..4 controllers
    uint64_t gamepad_map = nx::settings::kDefaultPadMap; // field n: console button of action n
    std::array<uint16_t, nx::settings::kActionCount> keys{};
};

TutorialBindings take_tutorial_bindings();

// The name of a key in prompts (the settings' names, with more keys named).
std::u16string key_display_name(uint32_t code);
// The name of console button `index` (0..15) under a layout kind's names.
const char* button_name(uint32_t layout_kind, uint32_t index);

// Message tags: a unit with its top five bits 11011 is a tag followed by
// (unit >> 8) & 7 parameters. 0 breaks the line, kMessageEnd ends it; a
// marked text is wrapped in [kMarkTag, kMarkOpen] .. [kMarkTag, kMarkClose].
inline constexpr char16_t kMessageEnd = 0xD821;
inline constexpr char16_t kMessageStart = 0xD841;
inline constexpr char16_t kMessageIdTag = 0xDA61;
inline constexpr char16_t kMarkTag = 0xD901;
inline constexpr char16_t kMarkOpen = 4;
inline constexpr char16_t kMarkClose = 1;

// The phrase naming action n's key or button, marked ("the [Tab key]").
std::u16string control_phrase(const TutorialBindings& bindings, int action);
// The verb phrase of action n ("press the [Tab key]", "scroll the [mouse
// wheel up]").
std::u16string binding_phrase(const TutorialBindings& bindings, int action);
// The English sentence of family 1..7 with '\n' line breaks; empty otherwise.
std::u16string tutorial_sentence(int family, const TutorialBindings& bindings);

// The message's text without its tags, line breaks as '\n'; empty when no end
// unit comes within the first 1,023 units.
std::u16string message_plain_text(const char16_t* message);

// The guest hook: the address the game is to read the message from, either
// `message` itself or a rebuilt message in the calling thread's ring of 8,
// valid until the thread has rebuilt 8 more. Null stays null.
uint64_t rewrite_tutorial_message(uint64_t message);

// Rings made and not yet given back by the end of their fiber or thread.
size_t live_tutorial_rings();

} // namespace nx::plat
