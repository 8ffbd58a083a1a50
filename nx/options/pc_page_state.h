// The host state of the PC settings page: one record for the whole process,
// reached through pc_page_state(). The page's own handlers fill it; the
// filters of the page's direction and tab handlers read it.
#pragma once

#include <cstdint>
#include <cstring>

namespace nx::options {

// A host text cached in a game text object, re-made when its text changes.
struct TextSlot {
    uint64_t object = 0;    // 0: nothing cached
    char16_t text[64] = {}; // what it was made from, zero-padded
};

struct PcPageState {
    uint64_t revert_deadline = 0; // GetTickCount64 ms of a display revert; 0 none
    char16_t countdown_text[64] = {};
    uint64_t active_page = 0;
    int32_t last_tab = -1;
    int32_t focus_block = 0;
    int32_t cursor_row = 0;
    int32_t first_row = 0;
    int32_t settle = 0;
    int32_t last_x_held = 0;
    int32_t move_baseline = 0;
    int32_t click_baseline = 0;
    int32_t selected_player = 0;
    int32_t device_list_open = 0;
    int32_t device_cursor = 0;
    int32_t device_first = 0;
    int32_t device_last_key = 0;
    const char* message = nullptr;
    int32_t keep_dialog = 0;
    int32_t dialog_kind = 0;
    int32_t editor_open = 0;
    int32_t capture_state = 0;
    int32_t capture_released = 0;
    int32_t capture_keys_released = 0; // a controller capture saw every key up
    int32_t dialog_open = 0;
    int32_t wait_release = 0;
    int32_t display_applying = 0;
    int32_t editor_last_x_held = 0;
    int32_t editor_move_baseline = 0;
    int32_t editor_click_baseline = 0;
    int32_t editor_last_key = 0;
    int32_t dragging = 0;
    int32_t button_pressed = 0;
    int32_t last_right = 0;
    float wheel_timer = 0;
    uint32_t editor_column = 0;
    uint32_t editor_row[2] = {};
    uint32_t editor_first[2] = {};
    int32_t editor_focus = 0;
    const char* editor_message = nullptr;
    TextSlot text_slots[80];
    TextSlot discard_text;
    TextSlot default_text;
    int32_t last_key_code = 0;
    int32_t tab_key_down = 0;
    uint32_t injected_tab_bits = 0; // queued by tab keys and buttons for the tab handler
    uint32_t repeat_bits = 0;       // 0x80 or 0x20 of a held arrow key
    int32_t held_arrow = 0;         // its key code; 0 none
    float repeat_timer = 0;
    uint64_t slider_page = 0;
    float slider_x = 0;
    float slider_y = 0;
};

PcPageState& pc_page_state();

// Zeroes the fields from `First` to `Last`, both included, in declaration
// order: the page's state is cleared in blocks the way it is laid out.
template <auto First, auto Last> void clear_fields(PcPageState& s) {
    auto* begin = reinterpret_cast<unsigned char*>(&(s.*First));
    auto* end = reinterpret_cast<unsigned char*>(&(s.*Last)) + sizeof(s.*Last);
    std::memset(begin, 0, static_cast<size_t>(end - begin));
}
// The bindings editor's block, cleared whenever an edit ends.
inline void clear_editor_block(PcPageState& s) {
    clear_fields<&PcPageState::editor_open, &PcPageState::editor_message>(s);
}

// The page object's fields the host reads and writes.
inline constexpr uint64_t kPageStep = 0x0;         // u32: 2 build, 3 running, 4 closing, 5 closed
inline constexpr uint64_t kPageContext = 0x4;      // u32: the menu that opened it, 0 to 6
inline constexpr uint64_t kPageTab = 0x8;          // u32: 0 to 4
inline constexpr uint64_t kPagePhase = 0xc;        // u32: 4 is the interactive phase
inline constexpr uint64_t kPageFocusedRow = 0x10;  // i32: the game's own focused row
inline constexpr uint64_t kPageQuestion = 0x14;    // u32: cleared before a save
inline constexpr uint64_t kPageBarCounter = 0x1c;  // u32: the selection bar's animation
inline constexpr uint64_t kPageScroll = 0xe0;      // f32: menu units
inline constexpr uint64_t kPageFade = 0x3c;        // byte: 0 to 255
inline constexpr uint64_t kPageEntryFade = 0x59;   // byte: tab 1's while it fades in or out
inline constexpr uint64_t kPageFadeScale = 0x9c;   // f32: text alpha = fade x this
inline constexpr uint64_t kPageEntryScroll = 0xa4; // f32: tab 1's while it fades in or out

// The game's item visibility bytes: 0 shown, 1 dimmed, 2 hidden, one per
// item (0 to 12) and context (0 to 6).
inline constexpr uint64_t kItemVisibility = 0x70007a0454;
inline constexpr uint32_t kItemCount = 13;
inline constexpr uint32_t kContextCount = 7;
inline uint8_t& item_visibility(uint32_t item, uint32_t context) {
    return *reinterpret_cast<uint8_t*>(kItemVisibility + 20 * uint64_t{item} + context);
}

// The UI modal bit the page holds while it is registered.
inline constexpr uint32_t kPcPageModalBit = 8;

} // namespace nx::options
