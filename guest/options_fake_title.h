// The fake game's title sequence around its hooks: the title menu object
// (row list, cursor words, intro byte, attract count), its item table, the
// state and saved-selection words, the layout element of the
// press-any-button screen with its value functions, and stand-ins of the
// main function, the logos, the opening movie, the press-any-button screen,
// the menu loop, the cursor step and the rows refresh, each calling its
// hooks where the game's do. The frame wait is one loop step: it runs the
// script's per-frame callback. Use with options_fake_page.h (texts, the
// application object and the dialog's calls).
#pragma once

#include "guest/options_fake_page.h"
#include "nx/core/guest_context.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nx::options::fake {

inline constexpr uint64_t kTitleObjects = 0x7230000000;
inline constexpr uint64_t kTitleMenu = kTitleObjects + 0x1000;
inline constexpr uint64_t kTitleItems = kTitleObjects + 0x2000;
inline constexpr uint64_t kTitleRowNodes = kTitleObjects + 0x3000; // 0x40 each
inline constexpr uint64_t kTitleElement = kTitleObjects + 0x4000;
inline constexpr uint64_t kTitleSequenceMain = 0x700028ff40;
inline constexpr uint64_t kTitleLogo = 0x7000290960;
inline constexpr uint64_t kTitleMovie = 0x7000290b60;
inline constexpr uint64_t kTitleMenuLoop = 0x7000291be0;
inline constexpr uint64_t kTitleCursorStep = 0x7000294530;
inline constexpr uint64_t kTitleRowColour = 0x70002e11c0;
inline constexpr uint64_t kTitleAfterEase = 0x7000292b90;
inline constexpr uint64_t kTitleOwnSetUp = 0x7000f20200; // the attract-count set-up
inline constexpr uint64_t kTitleHandlers = 0x7000f20100; // + 0x10 per entry
inline constexpr uint32_t kTitleBackSound = 3063;
inline constexpr uint32_t kTitleOpenSound = 3062;
// Frames the logos and the movie run before a skip counts.
inline constexpr uint32_t kTitleSkipMinimum = 15;
inline constexpr uint32_t kTitleMovieFrames = 120;

struct TitleScript {
    // The layout element: missing handle (1) or element (2), its value.
    int missing = 0;
    float start_value = 20.0f;
    float frame_time = 0.0f;   // what the game's frame time answers
    std::vector<float> values; // each value set on the element, in order
    // The frame wait: waits so far, and what runs at each.
    uint64_t waits = 0;
    uint64_t wait_limit = 200000; // past it the run aborts: a loop that never ends
    std::function<void(uint64_t wait)> on_frame;
    // Ticks: presentation above 30 Hz with a tick every `tick_every` frames.
    bool high_rate = false;
    uint32_t tick_every = 1;
    // The players, the quit requests, code 45's answer and the capture log.
    uint32_t two_players = 1;
    uint32_t quits = 0;
    int64_t held_key = 0;
    std::vector<int32_t> capture;
    // The game's own answers.
    bool accepts_confirm = true;
    std::vector<uint64_t> handler_results; // per entry 0..5
    std::vector<uint32_t> handlers_run;
    uint32_t state_word = 0;
    int16_t saved_selection = -1;
    // What the attract loop's press-any-button screen waits before its
    // movie replays (V0; V1 is 0).
    float attract_seconds = 10.0f;
    // What the stand-ins did, one word each: "logo", "movie busy=B",
    // "press ease=E", "layout-call", "own-set-up", "after-ease",
    // "menu-loop", "attract", "continue".
    std::vector<std::string> log;
    // The story-movie test at each movie call, and the frames each logo ran.
    std::vector<int> busy_seen;
    std::vector<uint64_t> logo_frames;
    std::vector<uint64_t> movie_frames;
    // Rows refresh calls: their cursor, and the colour address per row.
    std::vector<uint16_t> refresh_cursors;
    std::vector<uint64_t> row_colours;
    std::vector<uint32_t> sounds; // through the game's sound functions
    // Each wait for a press: the frame waits before and after it, the ticks
    // it waits at most, whether it is over and whether on a press.
    struct PressWait {
        uint64_t began;
        uint64_t ended;
        int64_t ticks;
        bool over;
        uint32_t pressed;
    };
    std::vector<PressWait> press_waits;
};

TitleScript& title_script();
// After reset() and reset_page(): the title objects (five rows with texts,
// entry 4's row at 3), the words, the layout element, a service table of
// its own, a cleared title state. Over the real services (after
// reset_page(PageServices::real) alone) the program's services and the title
// state stay as they are: the built-in sample plays the title once, from the
// state the program started with.
void reset_title(PageServices over = PageServices::scripted);

int16_t& title_cursor(uint64_t offset = 0xb0);
uint64_t title_row_node(int index);
// Runs a stand-in on the caller's context: X0 the menu object, and for the
// cursor step X1 the field, X2 the items, X3 the count, X4 the flags.
uint64_t run_title(uint64_t function);
uint64_t run_cursor_step(uint64_t offset, uint32_t count, uint64_t flags = 0);
// The frame wait, as the stand-ins call it.
void title_wait_frame();

} // namespace nx::options::fake
