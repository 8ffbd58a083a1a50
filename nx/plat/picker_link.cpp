/*
 * Holds one table of callbacks and forwards every question to it, answering false or 0 while the
 * matching callback is null. set_picker_hooks replaces the whole table.
 */
#include "nx/plat/picker_link.h"

#include "nx/core/hook_census.h"

namespace nx::plat {
namespace {

PickerHooks hooks{};
const bool hooks_counted =
    nx::census::members("nx/plat", "set_picker_hooks", "PickerHooks", hooks,
                        {"input_suppressed", "direction_edges", "dialog_filter", "window_hook"});

} // namespace

void set_picker_hooks(const PickerHooks& set) {
    // A plain copy without a lock, so install the hooks before other threads ask.
    hooks = set;
}

bool picker_input_suppressed() {
    return hooks.input_suppressed && hooks.input_suppressed();
}

uint32_t picker_direction_edges(uint32_t mask) {
    return hooks.direction_edges ? hooks.direction_edges(mask) : 0;
}

bool picker_dialog_filter(const MSG* message) {
    return hooks.dialog_filter && hooks.dialog_filter(message);
}

// Without a hook *result stays unwritten, so read it only on true.
bool picker_window_hook(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
    return hooks.window_hook && hooks.window_hook(window, message, wparam, lparam, result);
}

} // namespace nx::plat
