// The developer level picker as the window thread and the input poll meet it:
// the in-game overlay that F8 toggles in developer-menu mode, and the picker
// window. Until the picker itself is built there is no picker window, so its
// dialog filter never consumes a message; the overlay's state, its input
// suppression and its navigation input are kept here.
#pragma once

#include "nx/plat/picker_link.h"

#include <windows.h>

#include <cstdint>

namespace nx::dev {

// Navigation bits of overlay_direction_edges, as the input poll sets them.
using nx::plat::kNavigateBack;
using nx::plat::kNavigateConfirm;
using nx::plat::kNavigateDown;
using nx::plat::kNavigateLeft;
using nx::plat::kNavigateRight;
using nx::plat::kNavigateUp;

// True while the overlay or the picker window is open, and for 180 ms after
// the overlay was closed: the pads read zero and the pointer is not captured.
bool input_suppressed();

// Takes the bits held now on any controller; returns those not held at the
// previous call. While the overlay is open they are added to its pending
// navigation input. Called once per input poll.
uint32_t overlay_direction_edges(uint32_t mask);

// Offered every message of the window thread's loop before translation and
// dispatch; true means consumed.
bool picker_dialog_filter(const MSG* message);

// Offered every message of the game window first; on true the message is
// consumed and *result is what the window procedure returns.
bool picker_window_hook(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);

bool overlay_open();

// The navigation bits gathered since the last call, cleared by it.
uint32_t take_overlay_navigation();

} // namespace nx::dev
