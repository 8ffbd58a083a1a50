// Host texts on the game's own text objects. A text slot keeps the object the
// game's text factory made and the text it was made from, so a still page
// makes no new guest objects; a changed text releases the old object first,
// the one way the game releases its text objects.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx::options {

inline constexpr uint64_t kMakeTextObject = 0x70002abad0; // X0 UTF-16 text, X1 1, X2 0
inline constexpr uint64_t kApplicationObject = 0x700009c1a0;
inline constexpr uint64_t kTextOwnerMember = 0x40; // of the application object
inline constexpr uint64_t kReleaseTextSlot = 0x30; // of that member's table
inline constexpr uint64_t kTextDrawSlot = 0x28;    // of a text object's table
inline constexpr int kTextSlotCount = 80;
inline constexpr int kTextUnits = 64; // a slot's text, terminator included

// UTF-8 into `out`, zero-padded: at most 63 units, never half a surrogate
// pair, an invalid or cut sequence as U+FFFD. ASCII widens unit for unit.
void utf8_to_slot_text(const char* text, char16_t (&out)[kTextUnits]);

// Releases the text object held in the word at `holder` (a guest address)
// and clears the word; nothing when it holds none.
void release_text_object(const GuestContext& ctx, uint64_t holder);

struct TextSlot;

// The object cached in `slot` for `text`: the one it holds when its text is
// the same, else a new one from the game's factory (the old one released
// first). 0 when the factory makes none; the next call tries again.
uint64_t cached_text_object(const GuestContext& ctx, TextSlot& slot, const char* text);

// Draws `text` through text slot `slot` (0 to 79) at screen (x, y), scaled,
// in an RGBA colour with alpha in the low byte. A factory that makes no
// object draws nothing, and the slot tries again at the next call.
void draw_slot_text(const GuestContext& ctx, int slot, const char* text, float x, float y,
                    float scale, uint32_t colour);

} // namespace nx::options
