// The fake game's options page around the PC page's hooks: a page object,
// the item visibility table, the system save holder and its record, and
// recording stand-ins of the page's main step, build, update, five drawing
// functions and teardown (each calling its hook where the game's does), of
// the three input handlers (the Left/Right handler stepping a setting), the
// text factory with fake text objects, the application object's text
// release, the setting read, the item change and the dialog's open, cancel,
// finished and result. Item n's setting index is n. A service table of its
// own logs every host control.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/options/pc_page.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nx::options::fake {

inline constexpr uint64_t kPageObjects = 0x7220000000;
inline constexpr uint64_t kPcPage = kPageObjects; // the page object
inline constexpr uint64_t kSecondPcPage = kPageObjects + 0x1000;
inline constexpr uint64_t kSaveInner = kPageObjects + 0x2000; // the word the holder points at
inline constexpr uint64_t kSaveRecord = kPageObjects + 0x3000;
inline constexpr uint64_t kTextObjects = kPageObjects + 0x10000; // 64 bytes each
inline constexpr uint64_t kTextRelease = 0x7000f10030;           // the owner's release slot
inline constexpr uint64_t kTextDraw = 0x7000f10050;
inline constexpr uint64_t kTextWidth = 0x7000f10060;
inline constexpr uint64_t kTextPromptDraw = 0x7000f10070;
inline constexpr uint64_t kPageDrawn = 0x7000f10100; // pc_page_after_drawing ran
inline constexpr uint64_t kSpriteDrawer = kPageObjects + 0x5000;
inline constexpr uint64_t kDialog = kPageObjects + 0x6000; // the game's message dialog
// The page's three bottom prompt text objects (right, middle, left), each
// reporting the width set with set_prompt_width.
inline constexpr uint64_t kPromptObjects[3] = {kPageObjects + 0x5100, kPageObjects + 0x5140,
                                               kPageObjects + 0x5180};
// The game's own selection bar and header elements, as sprites of these ids.
inline constexpr uint32_t kGameBarSprite = 7;
inline constexpr uint32_t kHeaderSpriteBase = 100; // + element
inline constexpr float kGameSliderX = 500;         // menu units, the game's slider origin
inline constexpr float kGameSliderY = 400;

struct ControlCall {
    uint32_t code;
    int32_t argument;
    bool modal; // a UI modal bit was set when it came
};

struct ValueCall {
    uint32_t held;
    uint32_t directions;
    uint32_t repeat;
    uint32_t filtered; // the direction word after the page's filter
};

struct PageScript {
    std::map<uint32_t, int64_t> reads;   // argument-0 answers
    std::map<uint32_t, int64_t> answers; // non-zero argument answers; 1 otherwise
    std::vector<ControlCall> log;
    uint64_t now_ms = 0;
    bool factory_null = false;
    // The game's dialog as the page's questions see it: the message of each
    // open in calls(), "finished" and "result" answered from here; or, with
    // live_dialog, the dialog object at kDialog run by run_dialog_update.
    bool dialog_finished = false;
    int32_t dialog_result = -1;
    bool live_dialog = false;
    uint32_t random_value = 0;            // what the game's random number answers
    std::map<uint64_t, int64_t> settings; // setting index -> value
    std::vector<std::string> devices;     // connected devices, in list order
    std::map<int32_t, std::string> keys;  // key names by action; "Key N" otherwise
    // The page's Left/Right handler: the pad words it found at each call
    // and, on a Right, the focused item's setting stepped on, wrapping at
    // its count here (no count: the setting stays).
    std::vector<ValueCall> value_calls;
    std::map<uint64_t, int64_t> setting_counts;
    // The page's tab handler switches tabs on the pressed word's tab bits
    // (after the page's tab filter); off, it only records its call.
    bool switch_tabs = false;
};

PageScript& page_script();
// What the page runs over: the page's own service table (input queries from
// script().query, every host control logged), or the program's services,
// the real window and controls, as the built-in sample shows the page.
enum class PageServices { scripted, real };
// Commits the page's memory, clears the page objects, the visibility table
// and the save holder, installs the services asked for and clears the PC
// page state. Call after reset(), except over the real services.
void reset_page(PageServices over = PageServices::scripted);

uint32_t& page_word(uint64_t offset, uint64_t page = kPcPage);
// An entry of the game's message table: its number of choices and layout.
void set_message(uint32_t id, int16_t choices, bool narrow);
// Runs the fake main step once, as the game's page task does each frame.
void run_main_step(uint64_t page = kPcPage);
// Runs the game's dialog task once: idle (2), build (3), shown (4) with the
// host's countdown, pointer input and gates, closing by its counters.
void run_dialog_update();
// Points the holder at the record, or leaves a null at `null_at` (1 the
// holder, 2 the word it points at).
void set_save_holder(int null_at = 0);

// The text objects the factory made, by creation order: the text each was
// made from, and the releases seen (by object).
std::vector<std::u16string>& made_texts();
std::vector<uint64_t>& released_objects();
uint64_t text_object(size_t creation_index);
// What the update's hook answered and the pressed word it handed back.
std::vector<PageUpdateStep>& update_steps();

// Sets the page's prompt objects (all three by default) in its fields with
// `widths` (menu units), the fade level, multiplier and scroll, and the
// sprite drawer.
void set_page_look(uint8_t fade, float multiplier, float scroll, const float (&widths)[3],
                   uint64_t page = kPcPage);

// The drawing calls recorded since the last reset, one line each:
//   sprite ID 0xCCCCCCCC X Y SX SY
//   text "TEXT" 0xCCCCCCCC X Y S
//   button "TEXT" 0xCCCCCCCC X Y
// (a factory text's own text, or <prompt N> for the page's prompt N),
// floats as %g and, with `bits`, each float's bits after the line. A call
// whose registers break the drawing conventions ends in " regs!".
std::vector<std::string> drawn_calls(bool bits = false);

// Control codes called with a non-zero argument, in order.
std::vector<std::pair<uint32_t, int32_t>> control_writes();

} // namespace nx::options::fake
