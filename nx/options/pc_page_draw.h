// What the host draws on the PC settings page, after the game's own drawing
// of each running frame: the host rows and help lines of tabs 0, 1, 2 and 4,
// the Controls tab's device list, and the full-screen bindings editor that
// covers the Controls tab. It only draws: values come from host controls and
// the page state, texts go through the cached text slots.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx::options {

inline constexpr uint32_t kWhite = 0xffffff00;
inline constexpr uint32_t kAccent = 0xff369800;
inline constexpr uint32_t kDim = 0x68686800;

// The page's text alpha from its fade level at `fade_offset`: the integer
// part of that byte times the page's fade multiplier, kept to 0 to 255.
uint32_t page_text_alpha(uint64_t page, uint64_t fade_offset);

// One of the game's sprites through the page's sprite drawer, on the layer
// the page's host drawing uses; nothing when the page has no drawer.
void draw_page_sprite(const GuestContext& ctx, uint64_t page, uint32_t sprite, uint32_t colour,
                      float x, float y, float scale_x, float scale_y);

void pc_page_texts(GuestContext* ctx, uint64_t page);

} // namespace nx::options
