// nx_options_probe: drives the menu hooks from the outside, one frame or call
// per input line, over the fake game around them.
#include "guest/options_fake.h"
#include "guest/options_fake_checkpoint.h"
#include "guest/options_fake_page.h"
#include "guest/options_fake_title.h"
#include "nx/core/console.h"
#include "nx/options/checkpoint_menu.h"
#include "nx/options/choice_screen.h"
#include "nx/options/confirm_dialog.h"
#include "nx/options/display_apply.h"
#include "nx/options/guest_call.h"
#include "nx/options/guest_words.h"
#include "nx/options/options_list.h"
#include "nx/options/pc_page.h"
#include "nx/options/pc_page_draw.h"
#include "nx/options/pc_page_input.h"
#include "nx/options/pc_page_pointer.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/services.h"
#include "nx/options/title_ease.h"
#include "nx/options/title_menu.h"
#include "nx/plat/window.h"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fk = nx::options::fake;
namespace op = nx::options;

// Runs the menu hooks from the command line: main picks a probe by its first argument, and the
// probe prepares the fake game, feeds it inputs, calls a hook and prints what came back. The fake
// behind fk:: is shared state that outlives a single call, so probes reset it before use, and what
// one input line leaves there is what the next line starts from. The line-driven probes take their
// lines from the arguments or, when none are given, from standard input. Status 0 means the probe
// ran, 2 that its arguments or a line were unusable, 1 that no window could be opened.
constexpr const char* kHelp =
    "usage: nx_options_probe list [TOP SLOT [FRAME...]]\n"
    "       nx_options_probe choice [CALL...]\n"
    "       nx_options_probe pane X Y NODE...\n"
    "       nx_options_probe draw [KEY=VALUE...]\n"
    "       nx_options_probe dialog MESSAGE CHOICES NARROW [LINE...]\n"
    "       nx_options_probe pointer [KEY=VALUE...] [LINE...]\n"
    "       nx_options_probe row LIST X Y\n"
    "       nx_options_probe ease START [DT...]\n"
    "       nx_options_probe quit ANSWER\n"
    "\n"
    "list: the first option list, registered and primed, its first visible row\n"
    "  TOP (default 0) and focused slot SLOT (default 0). Reads one frame a line\n"
    "  from standard input (or one FRAME argument each), ten numbers:\n"
    "    MOVES CLICKS X Y INSIDE WHEEL PRESSED HELD CODE45 CODE36\n"
    "  (the pointer move and left-press counters, the pointer in the 1920x1080\n"
    "  picture, 1 when inside it, the raw wheel total, the pressed and held\n"
    "  words of player 1's pad, host controls 45 and 36; PRESSED and HELD may be\n"
    "  0x hexadecimal), and prints a line a frame:\n"
    "    frame=N word=0xWWWWWWWW slot=S first=T steps=K\n"
    "  the word handed on to the game, the focused slot, the first visible row\n"
    "  and the one-row step calls made in that frame.\n"
    "\n"
    "choice [CALL...]: the choice screen, reset and holding the pointer from a\n"
    "  step in state 0, both lists' selection on row 0. Reads one call a line\n"
    "  from standard input (or one CALL argument each), seventeen numbers:\n"
    "    MOVES CLICKS RIGHTS HELD X Y INSIDE STATE PHASE SUB COUNTER LAYOUT DOWN\n"
    "    PRESSED HIGH TICK PAUSED\n"
    "  (the pointer move, left-press and right-press counters, 1 while the left\n"
    "  button is held, the pointer in the 1920x1080 picture, 1 when inside it;\n"
    "  the screen's state, the shown list (1 four rows, 2 two rows) and that\n"
    "  list's sub-state (1 opening, 2 closing, else input) and animation\n"
    "  counter; the pointer layout (0 four rows, 1 two rows), 1 when the game's\n"
    "  Down moved the selection in this call, the pressed word (may be 0x\n"
    "  hexadecimal); 1 when presenting above 30 Hz, 1 when a game tick is due,\n"
    "  1 while the game is paused). Each call runs the screen's state step, then\n"
    "  the interaction's gate and, unless it holds, the pressed word's hook, and\n"
    "  prints:\n"
    "    call=N word=0xWWWWWWWW row=R hl=A,B,C,D,E|...\n"
    "  the word handed on (word=held when the gate held the call), the selected\n"
    "  row of LAYOUT's list and the five highlight fields of each of its rows.\n"
    "\n"
    "pane X Y NODE...: the pane-local point (X, Y) on the screen through the\n"
    "  checkpoint menu's pane projection. Each NODE is one argument of ten\n"
    "  numbers, \"SX SY SZ QX QY QZ QW TX TY TZ\" (scale, rotation quaternion,\n"
    "  translation); the first is the pane, each next one the parent of the one\n"
    "  before, the last has none (at most 200). The view's projection is the\n"
    "  fake game's fixed affine map of the chain's point (x, y, z):\n"
    "    screen x = 960 + 2x + 0.5z, screen y = 540 - 2y + 0.25z\n"
    "  Prints\n"
    "    point x=SX y=SY bits=0xXXXXXXXX,0xYYYYYYYY\n"
    "  (the floats also as their bits), or \"failed\" when the chain is longer\n"
    "  than 64 nodes, the point is not finite or the projection refuses it.\n"
    "\n"
    "draw [KEY=VALUE...]: one frame of the PC page's host drawing over a page\n"
    "  registered in context 0 on tab 1 in phase 4, fade 255 at multiplier 1,\n"
    "  scroll 0, prompt widths 0, every code answering 0. Keys:\n"
    "    page: context tab phase fade fade59 multiplier scroll scroll_a4\n"
    "      width0 width1 width2 (the prompt objects' widths, menu units)\n"
    "    host state: focus_block cursor_row first_row selected_player\n"
    "      device_list_open device_cursor device_first keep_dialog dialog_open\n"
    "      editor_open capture_state wait_release display_applying editor_column\n"
    "      editor_row0 editor_row1 editor_first0 editor_first1 editor_focus\n"
    "    device=NAME (a connected device, in list order; code 110 counts them)\n"
    "    visN=B (item N's visibility byte in the page's context)\n"
    "    codeN=V (host control N's answer with argument 0)\n"
    "    x=X y=Y inside=1 (the pointer in the 1920x1080 picture)\n"
    "  Prints the calls drawn, one a line, floats as %g and as bits:\n"
    "    sprite ID 0xCCCCCCCC X Y SX SY bits=...\n"
    "    text \"TEXT\" 0xCCCCCCCC X Y S bits=...\n"
    "    button \"TEXT\" 0xCCCCCCCC X Y bits=...\n"
    "  (a call breaking the drawing's register conventions ends in \" regs!\").\n"
    "\n"
    "dialog MESSAGE CHOICES NARROW [LINE...]: the game's message dialog shown\n"
    "  on MESSAGE, its table entry with CHOICES choices and the narrow layout\n"
    "  when NARROW is 1, the pointer's baselines taken at the open (all 0).\n"
    "  Reads one pointer line a call from standard input (or one LINE argument\n"
    "  each), twelve numbers:\n"
    "    MOVES CLICKS RIGHTS X Y INSIDE OFFSET FRAMES CHOICE TIMED CODE45 PRESSED\n"
    "  (the pointer move, left-press and right-press counters, the pointer in\n"
    "  the 1920x1080 picture, 1 when inside it; the dialog's vertical offset,\n"
    "  frames since shown, current choice and timed close; host control 45;\n"
    "  the pressed word, may be 0x hexadecimal). The random number answers 1234.\n"
    "  Each call sets those fields, runs the pointer input and prints:\n"
    "    call=N word=0xWWWWWWWW choice=C hl=H,T,P,F,D|...\n"
    "  the word handed on, the current choice and, per choice, its highlighted\n"
    "  flag, highlight time, phase, fading flag and fade time.\n"
    "\n"
    "pointer [KEY=VALUE...] [LINE...]: the PC page's pointer map over a page\n"
    "  registered in context 0 on tab 0 in phase 4, scroll 0, every code\n"
    "  answering 0 (1 to a write). Keys:\n"
    "    page: context tab scroll focused_row (the game's focused row)\n"
    "    host state: focus_block cursor_row first_row selected_player settle\n"
    "      editor_open slider_x slider_y (the Display slider, drawn on this page)\n"
    "    visN=B (item N's visibility byte in the page's context)\n"
    "    settingN=V (the game's setting N) countN=V (its values: the game's\n"
    "      Right steps it on, wrapping; without a count it stays)\n"
    "    codeN=V (host control N's answer with argument 0)\n"
    "  Reads one pointer line a call from standard input (or one LINE argument\n"
    "  each), five numbers:\n"
    "    MOVES CLICKS X Y INSIDE\n"
    "  (the pointer move and left-press counters, the pointer in the 1920x1080\n"
    "  picture, 1 when inside it). Each runs the pointer map once and prints:\n"
    "    call=N result=R[ FIELD=VALUE...][ calls=CALL,...]\n"
    "  R is 0 nothing, 1 handled, 2 Confirm, 3 Back, 4 Reset; the fields are\n"
    "  those of focus_block cursor_row first_row selected_player tab_bits\n"
    "  settle device_list_open editor_open focused_row that changed; the calls\n"
    "  are the game's functions in order, then the host controls written:\n"
    "    sound:ID message:ID right:HELD/DIRECTIONS/REPEAT read:SETTING\n"
    "    change:ITEM:STEP control:CODE:ARGUMENT\n"
    "\n"
    "row LIST X Y: the title menu's row under the point (X, Y) of the 1920x1080\n"
    "  pointer space, the two-player rule aside. LIST is the list's cursor field\n"
    "  (0xb0 the main list of 6 entries, 0xb2 of 2, 0xb4 of 3, 0xba of 4, 0xbc\n"
    "  of 2). Prints\n"
    "    row=R\n"
    "  (-1 for none).\n"
    "\n"
    "ease START [DT...]: the press-any-button screen's ease back, both halves as\n"
    "  the screen runs them, over a layout element whose value is START. The\n"
    "  game's frame time answers each DT in turn, one a frame, then the last one\n"
    "  (0 when none is given). Prints each value set on the element:\n"
    "    value=V bits=0xXXXXXXXX\n"
    "  then\n"
    "    started=S waits=N elapsed=E bits=0xXXXXXXXX\n"
    "\n"
    "quit ANSWER: the title menu on the real game window: the leave question\n"
    "  asked, the dialog answering ANSWER (0 the first choice, 1 the second, -1\n"
    "  cancelled), then 5 s more. Prints \"asked\" once asked and \"still\n"
    "  running\" after the 5 s; the first answer closes the window instead (the\n"
    "  window prints \"window closed\" on standard error and the process ends\n"
    "  with status 0).\n";

// One frame's line: false when it does not hold the ten numbers.
bool run_frame(const char* line, unsigned frame);

// Drives the option list over many frames. Opening the menu and one input call with an empty word
// come before the first line; that priming call prints nothing, so frame 1 is the hook's second
// input call. Focus and first row are set here once, and later frames work on whatever the hook
// and the fake have made of them.
int run_list(int top, int slot, char** frames, int count) {
    fk::reset();
    // Both positions are in memory before the open hook runs, so the open and the priming call
    // already see them. Each is cut to one byte, so a TOP of 300 arrives as 44.
    fk::byte_at(fk::kList + 0x910) = static_cast<uint8_t>(top);
    fk::byte_at(fk::kList + 0x824) = static_cast<uint8_t>(slot);
    nx::options::options_menu_open(&fk::caller(), fk::kList);
    nx::options::options_menu_input(&fk::caller(), fk::kList, 0);
    unsigned frame = 0;
    char line[512];
    // The source is chosen once for the whole run: with at least one argument, standard input is
    // not touched. The counter is raised before the call, so frames are numbered from 1, and the
    // first line that fails to parse ends the run with status 2.
    for (int i = 0; count > 0 ? i < count : std::fgets(line, sizeof line, stdin) != nullptr; ++i)
        if (!run_frame(count > 0 ? frames[i] : line, ++frame)) return 2;
    fk::uninstall();
    return 0;
}

// Puts one line's values where the hook looks for them, calls the hook once and prints the
// outcome. The list's slot and first row are not on the line; they are read back from the fake's
// memory after the call and carry over to the next frame.
bool run_frame(const char* line, unsigned frame) {
    {
        long long v[10] = {};
        // The two pad words are scanned as text, because %lld would stop at the x of a hexadecimal
        // number. strtoul with base 0 then accepts 0x10 and 16 as the same value. v[6] and v[7]
        // stay unused, so an index in v is the number's place on the line.
        char pressed[32] = {}, held[32] = {};
        const int n = std::sscanf(line, "%lld %lld %lld %lld %lld %lld %31s %31s %lld %lld", &v[0],
                                  &v[1], &v[2], &v[3], &v[4], &v[5], pressed, held, &v[8], &v[9]);
        // A blank line fails here too, since sscanf then returns EOF instead of 10. Text after the
        // tenth number is not looked at.
        if (n != 10) {
            std::fprintf(stderr, "frame %u: ten numbers expected\n", frame);
            return false;
        }
        fk::Script& s = fk::script();
        // The query slots follow another order than the line: 0 and 1 hold the pointer position, 2
        // and 3 the move and press counters, 4 the inside flag, 5 the wheel. The casts keep the
        // low 32 bits, so a wheel total of -120 is stored as 0xffffff88.
        s.query[2] = static_cast<uint32_t>(v[0]);
        s.query[3] = static_cast<uint32_t>(v[1]);
        s.query[0] = static_cast<uint32_t>(v[2]);
        s.query[1] = static_cast<uint32_t>(v[3]);
        s.query[4] = static_cast<uint32_t>(v[4]);
        s.query[5] = static_cast<uint32_t>(v[5]);
        s.control[45] = v[8];
        s.control[36] = v[9];
        const auto p = static_cast<uint32_t>(std::strtoul(pressed, nullptr, 0));
        fk::pad_word(0) = static_cast<uint32_t>(std::strtoul(held, nullptr, 0));
        // The pressed word goes both into the pad's memory and into the hook's argument below, so
        // the two places agree whichever one is read.
        fk::pad_word(4) = p;
        // Clearing the record just before the hook makes the step count below belong to this frame
        // alone. Without it, the steps of earlier frames would be added in.
        fk::calls().clear();
        const uint32_t word = nx::options::options_menu_input(&fk::caller(), fk::kList, p);
        // Calls to two different functions are summed, so steps tells how many were made but not
        // which; the change in first shows the direction.
        const size_t steps = fk::count_calls(0x7000025690) + fk::count_calls(0x70000258c0);
        std::printf("frame=%u word=0x%08x slot=%u first=%u steps=%zu\n", frame, word,
                    fk::byte_at(fk::kList + 0x824), fk::byte_at(fk::kList + 0x910), steps);
    }
    return true;
}

namespace ch = nx::options;

// Plays one call of the choice screen: it writes the line into the fake, runs the state step, the
// gate and perhaps the word hook, and prints the result. The selected row and the highlight fields
// are not set from the line, so they show the effect of all calls so far.
bool run_choice_call(const char* line, unsigned call) {
    // PRESSED is the fourteenth number and is scanned as text, so v[13] stays unused and the three
    // gate values keep their places at v[14] to v[16].
    long long v[17] = {};
    char pressed[32] = {};
    const int n = std::sscanf(line,
                              "%lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld "
                              "%31s %lld %lld %lld",
                              &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9],
                              &v[10], &v[11], &v[12], pressed, &v[14], &v[15], &v[16]);
    // PHASE and LAYOUT both end up choosing an element of kChoiceLists, PHASE 2 and LAYOUT 1 each
    // giving index 1. They are checked before anything is written, so a refused line leaves the
    // fake as the previous call left it.
    if (n != 17 || (v[11] != 0 && v[11] != 1) || (v[8] != 1 && v[8] != 2)) {
        std::fprintf(stderr, "call %u: seventeen numbers expected (PHASE 1 or 2, LAYOUT 0 or 1)\n",
                     call);
        return false;
    }
    fk::Script& s = fk::script();
    s.query[2] = static_cast<uint32_t>(v[0]);
    s.query[3] = static_cast<uint32_t>(v[1]);
    s.query[6] = static_cast<uint32_t>(v[2]);
    s.query[7] = static_cast<uint32_t>(v[3]);
    s.query[0] = static_cast<uint32_t>(v[4]);
    s.query[1] = static_cast<uint32_t>(v[5]);
    s.query[4] = static_cast<uint32_t>(v[6]);
    fk::screen_word(ch::kChoiceState) = static_cast<uint32_t>(v[7]);
    // PHASE 1 stores 0 and PHASE 2 stores 1. The same test picks the list whose sub-state and
    // counter are written below; the other list's two fields keep what they held before.
    fk::screen_word(ch::kChoicePhase2Shown) = v[8] == 2 ? 1 : 0;
    const ch::ChoiceList& shown = ch::kChoiceLists[v[8] == 2 ? 1 : 0];
    fk::screen_word(shown.sub_state) = static_cast<uint32_t>(v[9]);
    fk::screen_word(shown.counter) = static_cast<uint32_t>(v[10]);
    // The three values are HIGH, TICK and PAUSED in that order; for PAUSED, any number but 0
    // counts as true.
    fk::gates() = {static_cast<int>(v[14]), static_cast<uint32_t>(v[15]), v[16] != 0};
    const int layout = static_cast<int>(v[11]);
    const auto word = static_cast<uint32_t>(std::strtoul(pressed, nullptr, 0));

    nx::GuestContext& ctx = fk::caller();
    // The state step comes first, so the gate already sees what that step did with the new state
    // and sub-state. When the gate returns true the word hook is not called at all, which is why
    // the line then says held and gives no number.
    ch::menu_b_input(&ctx, fk::kScreen);
    std::printf("call=%u ", call);
    if (ch::menu_b_interact(&ctx, fk::kScreen))
        std::printf("word=held");
    else
        std::printf("word=0x%08x",
                    ch::menu_b_interact_word(&ctx, fk::kScreen, word, layout, v[12] != 0));
    // The printed list follows LAYOUT, not PHASE, so a line with PHASE 1 and LAYOUT 1 sets the
    // sub-state of one list and prints the rows of the other.
    const ch::ChoiceList& l = ch::kChoiceLists[layout];
    std::printf(" row=%u hl=", fk::screen_word(l.selected));
    // Each highlight entry is the offset of an array with one four-byte element per row: for row 2
    // the second field lies at highlight[1] + 8. That second field is the one read as a float; the
    // other four are printed as signed integers.
    for (uint32_t row = 0; row < l.rows; ++row)
        std::printf("%s%d,%g,%d,%d,%d", row ? "|" : "",
                    static_cast<int32_t>(fk::screen_word(l.highlight[0] + 4 * row)),
                    static_cast<double>(fk::screen_float(l.highlight[1] + 4 * row)),
                    static_cast<int32_t>(fk::screen_word(l.highlight[2] + 4 * row)),
                    static_cast<int32_t>(fk::screen_word(l.highlight[3] + 4 * row)),
                    static_cast<int32_t>(fk::screen_word(l.highlight[4] + 4 * row)));
    std::printf("\n");
    return true;
}

// Prepares the screen with a reset and one state step before the first line, neither of which
// prints anything. The lines then act on one continuing screen, so the same line can give a
// different result depending on the calls before it.
int run_choice(char** calls, int count) {
    fk::reset();
    nx::GuestContext& ctx = fk::caller();
    ch::menu_b_reset(&ctx, fk::kScreen);
    ch::menu_b_input(&ctx, fk::kScreen);
    unsigned call = 0;
    char line[512];
    for (int i = 0; count > 0 ? i < count : std::fgets(line, sizeof line, stdin) != nullptr; ++i)
        if (!run_choice_call(count > 0 ? calls[i] : line, ++call)) return 2;
    // The close hook is still given the fake's context and screen, so it has to run before the
    // fake is taken down.
    ch::menu_b_close(&ctx, fk::kScreen);
    fk::uninstall();
    return 0;
}

// Builds a chain of layout nodes in the fake's panes and sends one point through it. The first two
// arguments are the point and each later one is a whole node, so a node's ten numbers must be
// quoted together in a shell.
int run_pane(char** args, int count) {
    if (count < 3) {
        std::fprintf(stderr, "pane: X Y and at least one NODE expected\n");
        return 2;
    }
    // The limit is checked before any pane is written and is well above the 64 nodes the
    // projection accepts, so a chain of 65 still reaches the projection and shows its failure.
    if (count - 2 > 200) {
        std::fprintf(stderr, "pane: at most 200 nodes\n");
        return 2;
    }
    fk::reset();
    const float x = std::strtof(args[0], nullptr);
    const float y = std::strtof(args[1], nullptr);
    const int nodes = count - 2;
    for (int i = 0; i < nodes; ++i) {
        float v[10];
        if (std::sscanf(args[2 + i], "%f %f %f %f %f %f %f %f %f %f", &v[0], &v[1], &v[2], &v[3],
                        &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]) != 10) {
            std::fprintf(stderr, "pane: node %d: ten numbers expected\n", i);
            return 2;
        }
        // The ten numbers split at v, v + 3 and v + 7 into scale, quaternion and translation. Each
        // node is linked to the next pane before that one is filled, and the last gets parent 0:
        // three nodes give 0 to 1 to 2, then the end of the chain.
        fk::set_pane(i, v, v + 3, v + 7, i + 1 < nodes ? fk::pane(i + 1) : 0);
    }
    // The candidate is set before the menu step runs, and the step before the projection.
    // pane_point_to_screen receives no view as an argument, so it depends on what this step has
    // left behind.
    fk::step_candidate() = fk::kView;
    fk::run_menu(fk::kMenuStep);
    const nx::options::ScreenPoint p =
        nx::options::pane_point_to_screen(fk::caller(), fk::pane(0), x, y);
    // Nine significant digits are enough to recover a float exactly, and the bits allow a
    // comparison without rounding. A refused point prints failed yet still ends with status 0,
    // because it is a result and not a usage error.
    if (p.ok)
        std::printf("point x=%.9g y=%.9g bits=0x%08x,0x%08x\n", static_cast<double>(p.x),
                    static_cast<double>(p.y), std::bit_cast<uint32_t>(p.x),
                    std::bit_cast<uint32_t>(p.y));
    else
        std::printf("failed\n");
    fk::uninstall();
    return 0;
}

// A page-state field a probe key sets by name.
struct IntKey {
    const char* name;
    // Points at the live variable and does not own it, so a match takes effect at once and the
    // target must outlive the table.
    int32_t* field;
};

// Sets the field KEY names to N; false when no field has that name.
template <size_t Count>
bool set_int_key(const IntKey (&keys)[Count], const std::string& key, long long n) {
    // Names are compared whole, and the value is narrowed to 32 bits: 0xffffffff is read as
    // 4294967295 and stored as -1.
    for (const IntKey& k : keys)
        if (key == k.name) {
            *k.field = static_cast<int32_t>(n);
            return true;
        }
    return false;
}

// The page's context and tab as the game has them, else the probe says so.
bool page_place_valid(const char* what, uint32_t context, uint32_t tab) {
    // The callers use context to find an item's visibility byte, so they check here before writing
    // any. Both values are unsigned, so a -1 from the command line has become 4294967295 and is
    // refused as well.
    if (context < nx::options::kContextCount && tab <= 4) return true;
    nx::print(stderr, "%s: context 0 to 6 and tab 0 to 4 expected\n", what);
    return false;
}

// Draws a single frame from KEY=VALUE arguments. Keys for the host state and the scripted answers
// act as they are read, while those for the page itself wait in locals and are written together
// once all arguments have proved valid.
int run_draw(char** args, int count) {
    fk::reset();
    fk::reset_page();
    // The page step is in place before the main step runs, so that step finds it. The keys are
    // applied only afterwards, which gives them the last word on the host state the drawing sees.
    fk::page_word(op::kPageStep) = 2;
    fk::run_main_step();
    op::PcPageState& s = op::pc_page_state();
    const uint64_t page = fk::kPcPage;
    uint32_t context = 0, tab = 1, phase = 4, fade = 255, fade59 = 0;
    float multiplier = 1, scroll = 0, scroll_a4 = 0;
    float widths[3] = {0, 0, 0};
    bool counted = false;
    // The table holds int32_t pointers, so the editor's column, row and first-row fields are
    // reached through a cast; this relies on each of them being four bytes wide.
    const IntKey ints[] = {
        {"focus_block", &s.focus_block},
        {"cursor_row", &s.cursor_row},
        {"first_row", &s.first_row},
        {"selected_player", &s.selected_player},
        {"device_list_open", &s.device_list_open},
        {"device_cursor", &s.device_cursor},
        {"device_first", &s.device_first},
        {"keep_dialog", &s.keep_dialog},
        {"dialog_open", &s.dialog_open},
        {"editor_open", &s.editor_open},
        {"capture_state", &s.capture_state},
        {"wait_release", &s.wait_release},
        {"display_applying", &s.display_applying},
        {"editor_focus", &s.editor_focus},
        {"editor_column", reinterpret_cast<int32_t*>(&s.editor_column)},
        {"editor_row0", reinterpret_cast<int32_t*>(&s.editor_row[0])},
        {"editor_row1", reinterpret_cast<int32_t*>(&s.editor_row[1])},
        {"editor_first0", reinterpret_cast<int32_t*>(&s.editor_first[0])},
        {"editor_first1", reinterpret_cast<int32_t*>(&s.editor_first[1])},
    };
    // Visibility bytes are collected first because they belong to a context that may be named
    // later: with vis3=1 context=2 the byte must land in context 2, not in the default 0.
    std::vector<std::pair<uint32_t, uint8_t>> visibility;
    for (int i = 0; i < count; ++i) {
        const std::string arg = args[i];
        // The split is at the first equals sign and value runs to the end of the argument, so a
        // device name may itself contain an equals sign.
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            nx::print(stderr, "draw: '%s' is not KEY=VALUE\n", args[i]);
            return 2;
        }
        const std::string key = arg.substr(0, eq);
        const char* value = args[i] + eq + 1;
        // The value is read both ways up front and each key takes the reading that fits its field:
        // for multiplier=0.5 the integer is 0 and the float 0.5.
        const long long n = std::strtoll(value, nullptr, 0);
        const float f = std::strtof(value, nullptr);
        // Stays true unless the last branch, the lookup in the table of names, finds nothing; a
        // new key therefore needs either its own branch or a table entry.
        bool known = true;
        if (key == "context")
            context = static_cast<uint32_t>(n);
        else if (key == "tab")
            tab = static_cast<uint32_t>(n);
        else if (key == "phase")
            phase = static_cast<uint32_t>(n);
        else if (key == "fade")
            fade = static_cast<uint32_t>(n);
        else if (key == "fade59")
            fade59 = static_cast<uint32_t>(n);
        else if (key == "multiplier")
            multiplier = f;
        else if (key == "scroll")
            scroll = f;
        else if (key == "scroll_a4")
            scroll_a4 = f;
        else if (key.size() == 6 && key.rfind("width", 0) == 0 && key[5] >= '0' && key[5] <= '2')
            widths[key[5] - '0'] = f;
        else if (key == "device")
            fk::page_script().devices.emplace_back(value);
        else if (key.rfind("vis", 0) == 0 && key.size() > 3)
            visibility.emplace_back(static_cast<uint32_t>(std::atoi(key.c_str() + 3)),
                                    static_cast<uint8_t>(n));
        else if (key.rfind("code", 0) == 0 && key.size() > 4) {
            const auto code = static_cast<uint32_t>(std::atoi(key.c_str() + 4));
            fk::page_script().reads[code] = n;
            // Remembers that code 110 was given by hand, so the device count worked out after the
            // loop does not replace it. It stays set once any key has named that code.
            counted = counted || code == 110;
        } else if (key == "x")
            fk::script().query[0] = static_cast<uint32_t>(n);
        else if (key == "y")
            fk::script().query[1] = static_cast<uint32_t>(n);
        else if (key == "inside")
            fk::script().query[4] = static_cast<uint32_t>(n);
        else
            known = set_int_key(ints, key, n);
        if (!known) {
            nx::print(stderr, "draw: unknown key '%s' (see --help)\n", key.c_str());
            return 2;
        }
    }
    if (!page_place_valid("draw", context, tab)) return 2;
    // Two device keys make code 110 answer 2. Giving code110 explicitly wins, which lets a probe
    // report a count that differs from the names listed.
    if (!counted)
        fk::page_script().reads[110] = static_cast<int64_t>(fk::page_script().devices.size());
    // Item numbers at or past kItemCount are skipped without a message, which keeps the index
    // within the items.
    for (const auto& [item, byte] : visibility)
        if (item < op::kItemCount) op::item_visibility(item, context) = byte;
    fk::page_word(op::kPageContext) = context;
    fk::page_word(op::kPageTab) = tab;
    fk::page_word(op::kPagePhase) = phase;
    // The fade is cut to a byte, so 256 would arrive as 0. The page's entry fade and entry scroll
    // are separate fields that this helper is not given, so they are written on their own below.
    fk::set_page_look(static_cast<uint8_t>(fade), multiplier, scroll, widths);
    op::write<uint8_t>(page + op::kPageEntryFade, static_cast<uint8_t>(fade59));
    op::write<float>(page + op::kPageEntryScroll, scroll_a4);
    // Drops what the setup has recorded, so that the drawing is the one thing run between this
    // point and the printout.
    fk::calls().clear();
    op::pc_page_texts(&fk::caller(), page);
    for (const std::string& line : fk::drawn_calls(true)) nx::print(stdout, "%s\n", line.c_str());
    fk::uninstall();
    return 0;
}

// Plays pointer lines against one shown message dialog. Offset, frame count, current choice and
// timed close are overwritten by every line, so a choice the hook makes lasts only for its own
// call unless the next line repeats it. The highlight fields are not on the line and carry over
// from call to call.
int run_dialog(char** args, int count) {
    if (count < 3) {
        nx::print(stderr, "dialog: MESSAGE CHOICES NARROW expected\n");
        return 2;
    }
    fk::reset();
    fk::reset_page();
    const auto message = static_cast<uint32_t>(std::strtoul(args[0], nullptr, 0));
    // The id selects the table entry that set_message fills, so it is checked before that write.
    if (message >= 128) {
        nx::print(stderr, "dialog: a message id below 128 expected\n");
        return 2;
    }
    fk::set_message(message, static_cast<int16_t>(std::atoi(args[1])), std::atoi(args[2]) != 0);
    // A fixed answer in place of a random one makes repeated runs print the same.
    fk::page_script().random_value = 1234;
    const uint64_t d = fk::kDialog;
    // The dialog is put together by hand in the fake's memory: its type, state 4, the message and
    // the flag that it takes input. No input line sets these, so they are written once, ahead of
    // the hooks.
    op::write<uint64_t>(d + op::kDialogType, op::kStandardDialogType);
    op::write<uint32_t>(d + op::kDialogState, 4);
    op::write<uint32_t>(d + op::kDialogMessage, message);
    op::write<uint32_t>(d + op::kDialogTakesInput, 1);
    // The open hook runs while the counters are still at their reset value, so the pointer's
    // baselines are 0. A first line with CLICKS 1 is thus already one press past the baseline.
    op::confirm_dialog_pointer(&fk::caller(), message);
    char line[512];
    const int lines = count - 3;
    for (int i = 0; lines > 0 ? i < lines : std::fgets(line, sizeof line, stdin) != nullptr; ++i) {
        const char* text = lines > 0 ? args[3 + i] : line;
        // OFFSET is a float and has its own variable, so v[6] stays unused and the later indices
        // still match the places on the line. PRESSED comes last and is scanned as text to allow
        // hexadecimal.
        long long v[11] = {};
        float offset = 0;
        char pressed[32] = {};
        const int n = std::sscanf(text, "%lld %lld %lld %lld %lld %lld %f %lld %lld %lld %lld %31s",
                                  &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &offset, &v[7], &v[8],
                                  &v[9], &v[10], pressed);
        if (n != 12) {
            nx::print(stderr, "call %d: twelve numbers expected\n", i + 1);
            return 2;
        }
        fk::Script& s = fk::script();
        s.query[2] = static_cast<uint32_t>(v[0]);
        s.query[3] = static_cast<uint32_t>(v[1]);
        s.query[6] = static_cast<uint32_t>(v[2]);
        s.query[0] = static_cast<uint32_t>(v[3]);
        s.query[1] = static_cast<uint32_t>(v[4]);
        s.query[4] = static_cast<uint32_t>(v[5]);
        op::write<float>(d + op::kDialogOffsetY, offset);
        op::write<uint32_t>(d + op::kDialogShownFrames, static_cast<uint32_t>(v[7]));
        op::write<int32_t>(d + op::kDialogChoice, static_cast<int32_t>(v[8]));
        op::write<uint32_t>(d + op::kDialogTimedClose, static_cast<uint32_t>(v[9]));
        // Control 45 is answered from the page script here, whereas the list probe sets it in the
        // control table of fk::Script.
        fk::page_script().reads[45] = v[10];
        const auto p = static_cast<uint32_t>(std::strtoul(pressed, nullptr, 0));
        const uint32_t word = op::confirm_dialog_pointer_input(&fk::caller(), d, p);
        std::string fields;
        // Three choices are printed whatever CHOICES says, so the unused ones show up as well.
        // Each field is an array of four-byte elements, one per choice: the phase of choice 2 is
        // at kDialogPhase + 8.
        for (uint64_t k = 0; k < 3; ++k) {
            if (k != 0) fields += '|';
            fields += std::to_string(op::read<uint32_t>(d + op::kDialogHighlighted + 4 * k)) + ',';
            // Formatted with %g because std::to_string would always write six decimals, turning
            // 0.5 into 0.500000.
            char time[32];
            std::snprintf(
                time, sizeof time, "%g",
                static_cast<double>(op::read<float>(d + op::kDialogHighlightTime + 4 * k)));
            fields += std::string(time) + ',';
            fields += std::to_string(op::read<uint32_t>(d + op::kDialogPhase + 4 * k)) + ',';
            fields += std::to_string(op::read<uint32_t>(d + op::kDialogFading + 4 * k)) + ',';
            fields += std::to_string(op::read<uint32_t>(d + op::kDialogFadeTime + 4 * k));
        }
        nx::print(stdout, "call=%d word=0x%08X choice=%d hl=%s\n", i + 1, word,
                  op::read<int32_t>(d + op::kDialogChoice), fields.c_str());
    }
    fk::uninstall();
    return 0;
}

// Runs the page's pointer map once per line and reports only what that call changed and which
// functions it used. Keys and lines may be mixed in the arguments, but all keys are applied before
// the first line is played.
int run_pointer(char** args, int count) {
    namespace op = nx::options;
    fk::reset();
    fk::reset_page();
    fk::page_word(op::kPageStep) = 2;
    fk::run_main_step();
    op::PcPageState& s = op::pc_page_state();
    const uint64_t page = fk::kPcPage;
    uint32_t context = 0, tab = 0;
    float scroll = 0;
    // The focused row lives in the page's memory and not in the host state, so its key fills this
    // local, which is copied to the page after parsing.
    int32_t focused_row = 0;
    bool slider = false;
    const IntKey ints[] = {
        {"focus_block", &s.focus_block}, {"cursor_row", &s.cursor_row},
        {"first_row", &s.first_row},     {"selected_player", &s.selected_player},
        {"settle", &s.settle},           {"editor_open", &s.editor_open},
        {"focused_row", &focused_row},
    };
    std::vector<std::pair<uint32_t, uint8_t>> visibility;
    std::vector<const char*> lines;
    for (int i = 0; i < count; ++i) {
        const std::string arg = args[i];
        // A pointer line is plain numbers and contains no equals sign, so its absence is what
        // tells a line from a key. The stored pointers refer to the program's own arguments, which
        // last as long as the process.
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            lines.push_back(args[i]);
            continue;
        }
        const std::string key = arg.substr(0, eq);
        const char* value = args[i] + eq + 1;
        const long long n = std::strtoll(value, nullptr, 0);
        const float f = std::strtof(value, nullptr);
        // Matches a key made of a prefix and a number and returns the number through index:
        // setting12 gives 12. At least one character must follow the prefix, so a bare count is
        // not taken. The key settle does not begin with setting and so falls through to the table
        // of names.
        auto numbered = [&](const char* prefix, long long& index) {
            const size_t len = std::strlen(prefix);
            if (key.size() <= len || key.compare(0, len, prefix) != 0) return false;
            index = std::atoll(key.c_str() + len);
            return true;
        };
        long long index = 0;
        bool known = true;
        if (key == "context")
            context = static_cast<uint32_t>(n);
        else if (key == "tab")
            tab = static_cast<uint32_t>(n);
        else if (key == "scroll")
            scroll = f;
        else if (key == "slider_x") {
            s.slider_x = f;
            slider = true;
        } else if (key == "slider_y") {
            s.slider_y = f;
            slider = true;
        } else if (numbered("vis", index))
            visibility.emplace_back(static_cast<uint32_t>(index), static_cast<uint8_t>(n));
        else if (numbered("setting", index))
            fk::page_script().settings[static_cast<uint64_t>(index)] = n;
        else if (numbered("count", index))
            fk::page_script().setting_counts[static_cast<uint64_t>(index)] = n;
        else if (numbered("code", index))
            fk::page_script().reads[static_cast<uint32_t>(index)] = n;
        else
            known = set_int_key(ints, key, n);
        if (!known) {
            nx::print(stderr, "pointer: unknown key '%s' (see --help)\n", key.c_str());
            return 2;
        }
    }
    if (!page_place_valid("pointer", context, tab)) return 2;
    for (const auto& [item, byte] : visibility)
        if (item < op::kItemCount) op::item_visibility(item, context) = byte;
    fk::page_word(op::kPageContext) = context;
    fk::page_word(op::kPageTab) = tab;
    // The phase has no key in this probe and is 4 for every run.
    fk::page_word(op::kPagePhase) = 4;
    op::write<float>(page + op::kPageScroll, scroll);
    op::write<int32_t>(page + op::kPageFocusedRow, focused_row);
    // The slider is tied to this page only when one of its coordinates was given; otherwise
    // slider_page keeps the value it had.
    if (slider) s.slider_page = page;
    // With both baselines at 0 after all setup, the first line is compared with 0: MOVES 1 differs
    // from the baseline, MOVES 0 does not.
    s.move_baseline = 0;
    s.click_baseline = 0;

    // A copy of the nine reported values, in the order of kNames. The lambda below fills them by
    // position, so the struct, the names and the lambda have to change together.
    struct Fields {
        int32_t v[9];
    };
    static constexpr const char* kNames[9] = {"focus_block",      "cursor_row",  "first_row",
                                              "selected_player",  "tab_bits",    "settle",
                                              "device_list_open", "editor_open", "focused_row"};
    // Reads the current values each time it is called, so one call before the hook and one after
    // give the two sides of the comparison. The focused row comes from the page's memory, not from
    // the local of the same name.
    auto fields = [&] {
        return Fields{{s.focus_block, s.cursor_row, s.first_row, s.selected_player,
                       static_cast<int32_t>(s.injected_tab_bits), s.settle, s.device_list_open,
                       s.editor_open, op::read<int32_t>(page + op::kPageFocusedRow)}};
    };
    char line[512];
    // Only arguments without an equals sign count here, so a command line holding nothing but keys
    // still reads its lines from standard input.
    const int given = static_cast<int>(lines.size());
    for (int i = 0; given > 0 ? i < given : std::fgets(line, sizeof line, stdin) != nullptr; ++i) {
        const char* text = given > 0 ? lines[static_cast<size_t>(i)] : line;
        long long v[5] = {};
        if (std::sscanf(text, "%lld %lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3], &v[4]) != 5) {
            nx::print(stderr, "call %d: five numbers expected\n", i + 1);
            return 2;
        }
        fk::Script& q = fk::script();
        q.query[2] = static_cast<uint32_t>(v[0]);
        q.query[3] = static_cast<uint32_t>(v[1]);
        q.query[0] = static_cast<uint32_t>(v[2]);
        q.query[1] = static_cast<uint32_t>(v[3]);
        q.query[4] = static_cast<uint32_t>(v[4]);
        // All three records are emptied for each line. The guest calls and the value calls are
        // paired by position further down, so clearing only one of them would attach the wrong
        // arguments.
        fk::calls().clear();
        fk::page_script().log.clear();
        fk::page_script().value_calls.clear();
        const Fields before = fields();
        const op::PadRecord* pad = op::pad_record();
        // The number of shown items is worked out anew for every line, but always for the tab from
        // the command line.
        const int32_t result =
            op::pc_page_pointer(&fk::caller(), page, *pad, op::shown_item_count(page, tab));
        const Fields after = fields();
        std::string out = "call=" + std::to_string(i + 1) + " result=" + std::to_string(result);
        // Unchanged fields are left out: a cursor_row going from 0 to 3 adds cursor_row=3, and a
        // call without effect adds nothing. Index 4 is tab_bits, a set of bits, and is therefore
        // printed in hexadecimal.
        for (int k = 0; k < 9; ++k)
            if (before.v[k] != after.v[k]) {
                char b[64];
                std::snprintf(b, sizeof b, k == 4 ? " %s=0x%x" : " %s=%d", kNames[k], after.v[k]);
                out += b;
            }
        std::string made;
        // Counts the value handler calls met so far, since their decoded arguments sit in a
        // separate list: the second such call takes value_calls[1]. If that list is shorter, the
        // remaining handler calls are left out of the output.
        size_t right = 0;
        for (const fk::GuestCallRecord& c : fk::calls()) {
            // Starts empty, so a call to an address not listed below leaves it empty and is
            // skipped instead of printing a blank entry.
            char b[96] = {};
            if (c.address == nx::options::kPlaySound)
                std::snprintf(b, sizeof b, "sound:%llu", static_cast<unsigned long long>(c.x[0]));
            else if (c.address == op::kDialogOpen)
                std::snprintf(b, sizeof b, "message:%llu", static_cast<unsigned long long>(c.x[0]));
            else if (c.address == op::kValueHandler &&
                     right < fk::page_script().value_calls.size()) {
                const fk::ValueCall& r = fk::page_script().value_calls[right++];
                std::snprintf(b, sizeof b, "right:0x%x/0x%x/0x%x", r.held, r.directions, r.repeat);
            } else if (c.address == op::kReadSetting)
                std::snprintf(b, sizeof b, "read:%llu", static_cast<unsigned long long>(c.x[1]));
            else if (c.address == op::kChangeItemValue)
                std::snprintf(b, sizeof b, "change:%llu:%llu",
                              static_cast<unsigned long long>(c.x[1]),
                              static_cast<unsigned long long>(c.x[2]));
            if (b[0] != 0) made += (made.empty() ? "" : ",") + std::string(b);
        }
        // Control writes are kept apart from the guest calls and added after them, so the output
        // does not show how the two kinds were interleaved.
        for (const auto& [code, argument] : fk::control_writes())
            made += (made.empty() ? "" : ",") + std::string("control:") + std::to_string(code) +
                    ":" + std::to_string(argument);
        if (!made.empty()) out += " calls=" + made;
        nx::print(stdout, "%s\n", out.c_str());
    }
    return 0;
}

// Works without the fake game: the row follows from the list, its number of entries and the point
// alone.
int run_row(char** args, int count) {
    if (count != 3) {
        nx::print(stderr, "row: LIST X Y expected\n");
        return 2;
    }
    const auto list = std::strtoull(args[0], nullptr, 0);
    uint32_t items = 0;
    // The table is both the check and the source of the entry count: 0xb4 gives 3, and an offset
    // not in it leaves items at 0, which is refused below. The argument is parsed with base 0, so
    // 180 is accepted for 0xb4.
    for (auto [offset, n] :
         {std::pair{0xb0ull, 6u}, {0xb2ull, 2u}, {0xb4ull, 3u}, {0xbaull, 4u}, {0xbcull, 2u}})
        if (offset == list) items = n;
    if (items == 0) {
        nx::print(stderr, "row: LIST is one of 0xb0 0xb2 0xb4 0xba 0xbc\n");
        return 2;
    }
    const float x = std::strtof(args[1], nullptr), y = std::strtof(args[2], nullptr);
    nx::print(stdout, "row=%d\n", op::title_row_at(list, items, x, y));
    return 0;
}

// Runs the ease to its end with a scripted frame time and then prints every value it set, followed
// by the final state.
int run_ease(char** args, int count) {
    if (count < 1) {
        nx::print(stderr, "ease: START [DT...] expected\n");
        return 2;
    }
    fk::reset();
    fk::reset_page();
    fk::reset_title();
    fk::TitleScript& t = fk::title_script();
    t.start_value = std::strtof(args[0], nullptr);
    // The callback below keeps a reference to this vector from inside the shared title script, so
    // it must stay alive and unmoved while the ease runs.
    std::vector<float> steps;
    for (int i = 1; i < count; ++i) steps.push_back(std::strtof(args[i], nullptr));
    // The first frame time has to be in place before the ease starts, because the callback changes
    // it only when a frame is waited for.
    t.frame_time = steps.empty() ? 0.0f : steps[0];
    // The wait number serves as the index and is held at the last entry: with steps 0.1 and 0.2,
    // waits 1, 2 and 3 all give 0.2. The check for an empty list matters because size() - 1 would
    // wrap around to a huge index.
    t.on_frame = [&steps](uint64_t wait) {
        if (!steps.empty())
            fk::title_script().frame_time = steps[std::min<size_t>(wait, steps.size() - 1)];
    };
    op::LayoutEaseState state{};
    // The last argument selects the half: 1 for the first, 0 for the second. Both share state, and
    // the second runs only if the first has set started to 1.
    op::ease_title_layout_back(fk::caller(), fk::kTitleMenu, state, 1);
    if (state.started == 1) op::ease_title_layout_back(fk::caller(), fk::kTitleMenu, state, 0);
    // Printed only after the ease is finished, in the order the fake stored them; the bits show
    // differences that %g rounds away.
    for (float v : t.values)
        nx::print(stdout, "value=%g bits=0x%08x\n", static_cast<double>(v),
                  std::bit_cast<uint32_t>(v));
    nx::print(stdout, "started=%d waits=%llu elapsed=%g bits=0x%08x\n", state.started,
              static_cast<unsigned long long>(t.waits), static_cast<double>(state.elapsed),
              std::bit_cast<uint32_t>(state.elapsed));
    fk::uninstall();
    return 0;
}

// Asks the leave question and answers it while a real window is open, so the effect is seen in
// whether the process survives. Which lines appear tells the outcome: still running is printed
// only if the window did not end the process during the wait.
int run_quit(char** args, int count) {
    if (count != 1) {
        nx::print(stderr, "quit: ANSWER expected\n");
        return 2;
    }
    // The window is opened before the fake is prepared. Failing here gives status 1, to keep a
    // machine without a usable window apart from a wrong command line, which gives 2.
    if (nx::plat::window_start() == nullptr) {
        nx::print(stderr, "quit: no game window\n");
        return 1;
    }
    fk::reset();
    fk::reset_page();
    fk::reset_title();
    // Null is passed in place of a set of test services, since this probe is about the real window
    // opened above.
    op::set_services_for_testing(nullptr);
    op::title_menu_entry(&fk::caller(), fk::kTitleMenu, op::kTitleLeaveEntry);
    nx::print(stdout, "asked\n");
    // Flushed at once because the process may end during the wait below; with output going to a
    // pipe, the line could otherwise still be sitting in the buffer.
    std::fflush(stdout);
    // The result is set only after the question was asked, and the cursor step that follows gives
    // the menu its chance to pick it up. The step is run for the main list, cursor field 0xb0 with
    // 6 entries.
    fk::page_script().dialog_finished = true;
    fk::page_script().dialog_result = std::atoi(args[0]);
    fk::run_cursor_step(0xb0, 6);
    // Holds this thread so the process stays alive long enough for the window to close and end it.
    // Returning at once would end the process either way and show nothing.
    Sleep(5000);
    nx::print(stdout, "still running\n");
    fk::uninstall();
    return 0;
}

} // namespace

// Chooses the probe by name and returns its status. Called without arguments, it prints the usage
// to standard error with status 2; --help prints the same text to standard output with status 0.
int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (std::strcmp(argv[1], "list") == 0) {
        // TOP and SLOT have fixed places before the frames, so frames can be given as arguments
        // only when both are present. For list 2 1 the count is 0, and run_list reads standard
        // input instead.
        const int top = argc > 2 ? std::atoi(argv[2]) : 0;
        const int slot = argc > 3 ? std::atoi(argv[3]) : 0;
        return run_list(top, slot, argv + 4, argc > 4 ? argc - 4 : 0);
    }
    // Each probe receives only what follows its name, so its args[0] is argv[2], and a count of 0
    // means the name stood alone.
    if (std::strcmp(argv[1], "choice") == 0) return run_choice(argv + 2, argc - 2);
    if (std::strcmp(argv[1], "pane") == 0) return run_pane(argv + 2, argc - 2);
    if (std::strcmp(argv[1], "draw") == 0) return run_draw(argv + 2, argc - 2);
    if (std::strcmp(argv[1], "dialog") == 0) return run_dialog(argv + 2, argc - 2);
    if (std::strcmp(argv[1], "pointer") == 0) return run_pointer(argv + 2, argc - 2);
    if (std::strcmp(argv[1], "row") == 0) return run_row(argv + 2, argc - 2);
    if (std::strcmp(argv[1], "ease") == 0) return run_ease(argv + 2, argc - 2);
    if (std::strcmp(argv[1], "quit") == 0) return run_quit(argv + 2, argc - 2);
    std::fprintf(stderr, "nx_options_probe: unknown probe '%s' (see --help)\n", argv[1]);
    return 2;
}
