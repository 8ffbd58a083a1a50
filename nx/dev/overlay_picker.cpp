/*
 * Runs and draws a modal destination picker from one shared state guarded by a mutex. Each frame
 * draw_overlay_picker locks it, lets first_frame prepare a newly opened overlay, lets react turn
 * keys, typed characters and pointer counters into state changes, and draws the result unless
 * react closed the overlay. Filter changes flow one way: the tab or type rebuilds the stage
 * choices, which rebuild the filtered list, which re-derives selection and scroll. Helpers below
 * the entry points take the state by reference and expect the mutex to be held already.
 */
#include "nx/dev/overlay_picker.h"

#include "nx/dev/direct_start.h"
#include "nx/dev/picker.h"
#include "nx/dev/picker_model.h"
#include "nx/plat/host_control.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace nx::dev {
namespace {

using F = OverlayFocus;

constexpr uint32_t kDim = 0x00000080;
constexpr uint32_t kPanel = 0x19191BF8;
constexpr uint32_t kAccent = 0xFF3698FF;
constexpr uint32_t kMuted = 0xBCB8BEFF;
constexpr uint32_t kFieldBack = 0x202020FF;
constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kTrack = 0x777777FF;
constexpr uint32_t kRowHighlight = 0xFFFFFF20;

constexpr size_t kSearchLimit = 80;
constexpr int32_t kListRows = 8;
constexpr int32_t kRowHeight = 55;
// The list's frame starts at 283 and has 10 pixels of padding above and below its rows, so its
// full height is 8 * 55 + 20 = 460, the height the List rectangle has in kRects.
constexpr int32_t kListTop = 293; // the first row's top, inside the list's frame
constexpr int32_t kWheelClamp = 16;
constexpr size_t kStatusLimit = 76;

struct Rect {
    int32_t x, y, w, h;
    bool holds(int32_t px, int32_t py) const {
        // Left and top edges belong to the rectangle, right and bottom edges do not, so rectangles
        // that touch never both claim a pixel.
        return px >= x && px < x + w && py >= y && py < y + h;
    }
};

// Indexed by the numeric value of OverlayFocus, so the order here must follow that enum: entry 3
// is the list, entries 8 and 9 the two tabs.
constexpr Rect kRects[10] = {
    {340, 172, 594, 62}, {950, 172, 301, 62}, {1267, 172, 313, 62}, {340, 283, 1240, 460},
    {340, 796, 402, 60}, {762, 796, 402, 60}, {1140, 925, 182, 65}, {1342, 925, 238, 65},
    {340, 78, 160, 59},  {510, 78, 216, 59},
};

constexpr const char* kCutsceneTypes[3] = {"All cutscenes", "Movies", "In-game scenes"};
// Index 0 leaves the standing alone; indices 1 to 9 pair with kStandingChoiceValues[index - 1] in
// load_overlay_selection, so both tables must keep the same order.
constexpr const char* kStandingNames[10] = {"Keep earned", "0",   "32",  "64",  "96",
                                            "128",         "160", "192", "224", "255"};
constexpr const char* kDifficultyNames[5] = {"Keep earned", "Hard", "Normal", "Easy", "Assist"};

const Rect& rect_of(F f) {
    return kRects[static_cast<int>(f)];
}

// One reading of the pointer. The four unsigned members are running counters, not states: react
// compares them with the values kept in Overlay to learn what happened since the last frame.
struct Pointer {
    int32_t x = -1, y = -1;
    bool inside = false;
    uint32_t moves = 0, left = 0, wheel = 0, right = 0;
};

struct Overlay {
    std::mutex mutex;
    // Labels run parallel to entries, and list holds indices into both. Selection and scroll are
    // positions in list, not in entries, so whatever replaces list must also recompute them, as
    // rebuild_overlay_list does.
    std::vector<OverlayEntry> entries;
    std::vector<std::string> labels;
    std::vector<size_t> list;
    // What the Stage field offers after its fixed "All" row: stage 0 means no restriction, and
    // stage k means choices[k - 1].
    std::vector<StageChoice> choices;
    std::string search;
    std::string message;
    uint8_t tab = 0;
    F focus = F::List;
    F dropdown = F::List;
    int32_t area = 0, cutscene_type = 0, stage = 0;
    int32_t selection = 0, scroll = 0;
    int32_t standing = 0, difficulty = 0;
    int32_t highlight = 0, dropdown_scroll = 0;
    // Set when the overlay opens with a search left from before; the next character then replaces
    // that text instead of extending it.
    bool replace_on_type = false;
    // The opening this state was last prepared for. A difference from overlay_open_serial() makes
    // draw_overlay_picker run first_frame again.
    uint32_t serial = 0;
    uint32_t moves = 0, left = 0, wheel = 0, right = 0;
    uint64_t typed = 0; // characters taken, for tests
};

Overlay& overlay() {
    static Overlay state;
    return state;
}

std::atomic<OverlayPickerDrawing> installed{nullptr};
std::atomic<OverlayPointerQuery> pointer_query{nullptr};

Pointer read_pointer() {
    const OverlayPointerQuery seam = pointer_query.load();
    // The installed query answers every kind when there is one. Otherwise the platform is asked,
    // and there the wheel needs a call of its own.
    const auto raw = [&](uint32_t kind) { return seam ? seam(kind) : plat::input_query_raw(kind); };
    Pointer p;
    p.x = static_cast<int32_t>(raw(0));
    p.y = static_cast<int32_t>(raw(1));
    p.moves = raw(2);
    p.left = raw(3);
    p.inside = raw(4) != 0;
    p.wheel = seam ? seam(5) : plat::input_query_wheel(5);
    p.right = raw(6);
    return p;
}

// ---- What is selected and what it offers ----

const OverlayEntry* selected(const Overlay& o) {
    // Selection 0 with an empty list is an ordinary state, so the range check is what turns it
    // into "nothing selected". The pointer returned leads into entries and lasts only until those
    // are cleared or rebuilt.
    if (o.selection < 0 || static_cast<size_t>(o.selection) >= o.list.size()) return nullptr;
    return &o.entries[o.list[static_cast<size_t>(o.selection)]];
}

bool selected_has(const Overlay& o, uint32_t flag) {
    const OverlayEntry* e = selected(o);
    return e && (e->record.flags & flag);
}

int32_t list_length(const Overlay& o) {
    return static_cast<int32_t>(o.list.size());
}

// Options and visible rows of a field's drop-down.
int32_t option_count(const Overlay& o, F f) {
    switch (f) {
    case F::Type:
        return o.tab == 0 ? 9 : 3;
    case F::Stage:
        return 1 + static_cast<int32_t>(o.choices.size());
    case F::Standing:
        return 10;
    case F::Difficulty:
        return 5;
    default:
        return 0;
    }
}

int32_t visible_options(const Overlay& o, F f) {
    // Long drop-downs share the list's limit of eight rows: the ten standings show 8 and scroll by
    // up to 2, the five difficulties show in full.
    return std::min(option_count(o, f), kListRows);
}

// Expects k to be within option_count for the field; the name tables are indexed without a check,
// so callers clamp or bound k first.
std::string option_name(const Overlay& o, F f, int32_t k) {
    switch (f) {
    case F::Type:
        return o.tab == 0 ? std::string(overlay_area_name(k)) : kCutsceneTypes[k];
    case F::Stage:
        return k == 0 ? "All" : o.choices[static_cast<size_t>(k - 1)].label;
    case F::Standing:
        return kStandingNames[k];
    case F::Difficulty:
        return kDifficultyNames[k];
    default:
        return {};
    }
}

// Returns a reference, so the same function reads the current choice when a drop-down opens and
// stores the new one when it closes. Fields other than the three named fall through to difficulty,
// so call it only for fields that have a drop-down.
int32_t& choice_of(Overlay& o, F f) {
    switch (f) {
    case F::Type:
        return o.tab == 0 ? o.area : o.cutscene_type;
    case F::Stage:
        return o.stage;
    case F::Standing:
        return o.standing;
    default:
        return o.difficulty;
    }
}

// Keeps row `index` of a view of `rows` rows over `length` items in sight.
int32_t scroll_to_show(int32_t scroll, int32_t index, int32_t rows, int32_t length) {
    // Moves the view by the least that shows the row. With 8 rows over 20 items and scroll 0,
    // index 10 gives max(0, 10 - 7) = 3, so it becomes the last visible row; the clamp then keeps
    // scroll within 0 to 12. Lists shorter than the view stay at 0.
    scroll = index < scroll ? index : std::max(scroll, index - (rows - 1));
    return std::clamp(scroll, 0, std::max(length - rows, 0));
}

// ---- The rebuilds ----

void rebuild_overlay_list(Overlay& o) {
    std::optional<int32_t> remembered;
    // Taken before list is replaced, because selection is a position in the old list and would
    // name another entry in the new one.
    if (const OverlayEntry* e = selected(o)) remembered = e->record.destination_id;
    PickerFilter filter;
    filter.cutscenes = o.tab == 1;
    // The same filter member carries the area on the levels tab and the cutscene type on the
    // other; filter.cutscenes tells which is meant.
    filter.area = o.tab == 0 ? o.area : o.cutscene_type;
    if (o.stage > 0 && static_cast<size_t>(o.stage) <= o.choices.size())
        filter.stage = &o.choices[static_cast<size_t>(o.stage - 1)];
    // Only A to Z are folded to lower case. The search text kept in the state stays as typed,
    // since it is also what the field shows.
    std::string folded = o.search;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    o.list = filter_entries(o.entries, filter, overlay_search_tokens(o.search),
                            std::string_view(folded));
    // A negative result becomes 0, so selection is never negative after a rebuild; with an empty
    // list selected() still reports nothing. Scroll restarts from 0 and moves down only as far as
    // the selection needs.
    o.selection = std::max(selection_after_rebuild(o.entries, o.list, remembered), 0);
    o.scroll = scroll_to_show(0, o.selection, kListRows, list_length(o));
    o.message.clear();
}

void rebuild_stage_choices(Overlay& o) {
    // Reset before the choices are replaced: an old index could lie past the new choices or name a
    // different one. The list is rebuilt last because its filter points into choices.
    o.stage = 0;
    o.choices = o.tab == 0 ? stage_choices(o.entries, o.area)
                           : cutscene_day_choices(o.entries, o.cutscene_type);
    rebuild_overlay_list(o);
}

// The area and the cutscene type are separate members and are not reset here, so each tab comes
// back with the filter it had, while search and stage start afresh.
void select_overlay_tab(Overlay& o, uint8_t tab) {
    o.tab = tab;
    o.search.clear();
    o.message.clear();
    o.focus = F::List;
    o.dropdown = F::List;
    rebuild_stage_choices(o);
}

// ---- Focus, drop-downs, loading ----

bool available(const Overlay& o, F f) {
    switch (f) {
    case F::Stage:
        return !o.choices.empty();
    case F::Standing:
        return selected_has(o, kStandingOverride);
    case F::Difficulty:
        return selected_has(o, kDifficultyOverride);
    case F::Load:
        return selected_has(o, kStartable);
    default:
        return true;
    }
}

void move_overlay_focus(Overlay& o, int direction) {
    int f = static_cast<int>(o.focus);
    for (int step = 0; step < 10; ++step) {
        // Adding 10 keeps the remainder from going negative: stepping back from 0 gives 9.
        // Unavailable elements are passed over, so forward from Type (1) with no stage choices
        // lands on List (3). The loop finds a stop because several elements, such as Search and
        // List, are available in any state.
        f = (f + direction + 10) % 10;
        if (available(o, static_cast<F>(f))) break;
    }
    o.focus = static_cast<F>(f);
}

void open_overlay_dropdown(Overlay& o, F f) {
    if (f == F::Stage && o.choices.empty()) return;
    if (f == F::Standing && !selected_has(o, kStandingOverride)) return;
    if (f == F::Difficulty && !selected_has(o, kDifficultyOverride)) return;
    const int32_t n = option_count(o, f);
    const int32_t r = visible_options(o, f);
    o.focus = f;
    o.dropdown = f;
    o.highlight = std::clamp(choice_of(o, f), 0, n - 1);
    // Scrolls just far enough to show the current choice. For the ten standings with choice 9, n =
    // 10 and r = 8 give min(2, max(0, 2)) = 2, so options 2 to 9 are shown; choice 3 gives 0.
    o.dropdown_scroll = std::min(n - r, std::max(0, o.highlight - r + 1));
}

void load_overlay_selection(Overlay& o) {
    const OverlayEntry* e = selected(o);
    if (!e) return;
    PickerChoices choices;
    // Index 0 ("Keep earned") leaves the choice as PickerChoices sets it up. The other indices are
    // shifted down by one, so difficulty 1 to 4 is sent as 0 to 3.
    if (o.standing >= 1 && o.standing <= 9)
        choices.standing = kStandingChoiceValues[o.standing - 1];
    if (o.difficulty >= 1 && o.difficulty <= 4) choices.difficulty = o.difficulty - 1;
    const std::optional<DirectStartRequest> request = picker_request(e->record, choices);
    if (!request) return;
    // Only a result of 1 closes the overlay. Otherwise it stays open with a message, which lasts
    // until the selection moves or the list is rebuilt.
    if (submit_start_request(*request) == 1)
        close_overlay();
    else
        o.message = "This destination could not be loaded.";
}

void select_row(Overlay& o, int32_t row) {
    // The inner max keeps the upper bound at 0 for an empty list, as std::clamp requires it not to
    // lie below the lower one. Callers may therefore pass any row, such as a page step past the
    // end.
    row = std::clamp(row, 0, std::max(list_length(o) - 1, 0));
    if (row != o.selection) o.message.clear();
    o.selection = row;
    o.scroll = scroll_to_show(o.scroll, o.selection, kListRows, list_length(o));
}

// The drop-down's top: below its field where it fits above the panel's
// bottom margin, else above the field.
int32_t dropdown_top(const Overlay& o, F f) {
    const Rect& r = rect_of(f);
    const int32_t height = kRowHeight * visible_options(o, f) + 20;
    // The Type field ends at 234 and eight rows need 460, reaching 694, so it opens downward.
    // Standing ends at 856 and would reach 1316, so its drop-down starts at 796 - 460 = 336 and
    // ends where the field begins.
    return r.y + r.h + height < 1020 ? r.y + r.h : r.y - height;
}

void choose_dropdown_option(Overlay& o) {
    // Copied first, because the next line overwrites dropdown, and the choice and rebuild below
    // still need to know which field was open.
    const F f = o.dropdown;
    o.dropdown = F::List;
    o.focus = F::List;
    choice_of(o, f) = o.highlight;
    // A new type changes which stages exist, so it needs the longer rebuild. A new stage only
    // filters the list again, and standing and difficulty do not affect the list at all.
    if (f == F::Type)
        rebuild_stage_choices(o);
    else if (f == F::Stage)
        rebuild_overlay_list(o);
}

// ---- Typing ----

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// The entry a typed number names, in entry order; none when the text is not
// a plain run of digits.
const OverlayEntry* entry_named_by(const Overlay& o, std::string_view digits) {
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return nullptr;
    // Compares text rather than numbers, so a long run of digits cannot overflow and leading zeros
    // do not match: "007" does not find 7.
    for (const OverlayEntry& e : o.entries)
        if (digits == std::to_string(e.record.destination_id)) return &e;
    return nullptr;
}

void take_typing(Overlay& o) {
    bool changed = false;
    // Drains the queue until it returns 0. Characters that are not accepted, or come when the
    // search is full at 80, are still taken and counted, so they do not turn up in a later frame.
    for (uint32_t c = next_overlay_char(); c != 0; c = next_overlay_char()) {
        ++o.typed;
        if (o.replace_on_type) {
            o.replace_on_type = false;
            changed = changed || !o.search.empty();
            o.search.clear();
        }
        // Character 8 is backspace. When it is the first one after reopening, the block above has
        // already cleared the whole old search, so nothing is left to remove here.
        if (c == 8) {
            if (!o.search.empty()) {
                o.search.pop_back();
                changed = true;
            }
        } else if (c >= 32 && c <= 126 && o.search.size() < kSearchLimit) {
            o.search += static_cast<char>(c);
            changed = true;
        }
    }
    if (!changed) return;
    o.focus = F::Search;
    o.dropdown = F::List;
    const std::string digits(trimmed(o.search));
    // A number that names an entry exactly switches to the tab holding that entry and lifts the
    // filters that would hide it. Other text only filters the list within the current tab.
    const OverlayEntry* e = entry_named_by(o, digits);
    if (!e) {
        rebuild_overlay_list(o);
        return;
    }
    const DestinationRecord& r = e->record;
    if (r.kind == static_cast<int32_t>(DestinationKind::MovieOrEvent)) {
        o.tab = 1;
        // Type 1 is movies and type 2 in-game scenes, so the filter is dropped when the two sides
        // disagree: type 2 with a movie compares false with true and goes back to 0, while type 1
        // with a movie stays.
        if (o.cutscene_type != 0 &&
            (o.cutscene_type == 1) != is_movie_destination(r.destination_id))
            o.cutscene_type = 0;
    } else {
        o.tab = 0;
        if (o.area != 0 && o.area != r.kind) o.area = 0;
    }
    o.search = digits;
    // This rebuild also sets stage back to "All", so an earlier stage choice cannot hide the entry
    // that was named.
    rebuild_stage_choices(o);
}

// ---- A frame's input ----

void first_frame(Overlay& o) {
    // Entries are built once and kept across openings, so a reopened overlay keeps its tab,
    // filters and search. Labels are filled in the same loop order, which keeps both vectors
    // parallel.
    if (o.entries.empty()) {
        o.entries = build_overlay_entries();
        o.labels.clear();
        for (const OverlayEntry& e : o.entries)
            o.labels.push_back(
                overlay_label({e.record.title, strnlen(e.record.title, sizeof e.record.title)}));
        rebuild_stage_choices(o);
    }
    o.serial = overlay_open_serial();
    o.focus = F::List;
    o.dropdown = F::List;
    o.replace_on_type = !o.search.empty();
    // Takes the present counters as the baseline; without this, clicks and wheel steps made while
    // the overlay was closed would count as input to it.
    const Pointer p = read_pointer();
    o.moves = p.moves;
    o.left = p.left;
    o.wheel = p.wheel;
    o.right = p.right;
}

// Gives the row within the view, 0 to 7, or -1; add scroll to get a position in list. For y = 400
// it is (400 - 293) / 55 = 1. It does not look at p.inside, so callers check that themselves.
int32_t pointer_row(const Overlay& o, const Pointer& p) {
    const int32_t rows = std::min(list_length(o), kListRows);
    if (p.x >= 340 && p.x <= 1579 && p.y >= kListTop && p.y < kListTop + kRowHeight * rows)
        return (p.y - kListTop) / kRowHeight;
    return -1;
}

void react_without_dropdown(Overlay& o, uint32_t keys, const Pointer& p, bool click, int32_t wheel,
                            int d) {
    // Focus moves before the other keys are handled, so a direction or Enter key from the same
    // frame acts on the newly focused element.
    if (keys & (kOverlayRight | kOverlayTab)) move_overlay_focus(o, 1);
    if (keys & (kOverlayLeft | kOverlayShiftTab)) move_overlay_focus(o, -1);
    const int32_t row = pointer_row(o, p);
    // The wheel moves only the view, and a positive step goes toward the top. The selection may
    // leave the visible rows; the next select_row brings it back. A click in the same frame uses
    // the scroll already changed here.
    if (rect_of(F::List).holds(p.x, p.y) && wheel != 0 && p.inside)
        o.scroll = std::clamp(o.scroll - wheel, 0, std::max(list_length(o) - kListRows, 0));
    if (click && row >= 0) {
        o.focus = F::List;
        select_row(o, row + o.scroll);
        return;
    }
    // Each element that is hit ends the function, so keys from that frame are dropped. A click
    // that hits nothing, or an element not available now, goes on to the key handling.
    if (click) {
        const auto hit = [&](F f) { return rect_of(f).holds(p.x, p.y); };
        if (hit(F::Search)) {
            o.focus = F::Search;
            return;
        }
        if (hit(F::Type)) {
            open_overlay_dropdown(o, F::Type);
            return;
        }
        if (hit(F::Stage) && !o.choices.empty()) {
            open_overlay_dropdown(o, F::Stage);
            return;
        }
        if (hit(F::List)) {
            o.focus = F::List;
            return;
        }
        if (hit(F::Standing) && selected_has(o, kStandingOverride)) {
            open_overlay_dropdown(o, F::Standing);
            return;
        }
        if (hit(F::Difficulty) && selected_has(o, kDifficultyOverride)) {
            open_overlay_dropdown(o, F::Difficulty);
            return;
        }
        if (hit(F::Close)) {
            o.focus = F::Close;
            close_overlay();
            return;
        }
        if (hit(F::Load) && selected_has(o, kStartable)) {
            o.focus = F::Load;
            load_overlay_selection(o);
            return;
        }
    }
    // What a direction does depends on the focus: buttons and tabs take one step even for a page
    // key, fields open their drop-down, and search or list move the selection by d, which is 8
    // rows for a page key.
    if (d != 0) {
        switch (o.focus) {
        case F::Close:
        case F::Load:
        case F::LevelsTab:
        case F::CutscenesTab:
            move_overlay_focus(o, d < 0 ? -1 : 1);
            break;
        case F::Type:
        case F::Stage:
        case F::Standing:
        case F::Difficulty:
            open_overlay_dropdown(o, o.focus);
            break;
        case F::Search:
        case F::List:
            o.focus = F::List;
            select_row(o, o.selection + d);
            break;
        }
    }
    if (keys & kOverlayEnter) {
        switch (o.focus) {
        case F::Search:
        case F::List:
        case F::Load:
            load_overlay_selection(o);
            break;
        case F::Close:
            close_overlay();
            break;
        case F::LevelsTab:
            select_overlay_tab(o, 0);
            break;
        case F::CutscenesTab:
            select_overlay_tab(o, 1);
            break;
        // The four fields with a drop-down arrive here; open_overlay_dropdown itself refuses one
        // that has nothing to offer.
        default:
            open_overlay_dropdown(o, o.focus);
            break;
        }
    }
}

void react_with_dropdown(Overlay& o, uint32_t keys, const Pointer& p, bool click, bool moved,
                         int32_t wheel, int d) {
    const F f = o.dropdown;
    const int32_t n = option_count(o, f);
    const int32_t r = visible_options(o, f);
    if (d != 0) {
        o.highlight = std::clamp(o.highlight + d, 0, n - 1);
        o.dropdown_scroll = scroll_to_show(o.dropdown_scroll, o.highlight, r, n);
    }
    const Rect& field = rect_of(f);
    // The 10 is the padding above the first option, matching the frame draw_dropdown paints;
    // change both together or clicks will pick a neighbouring option.
    const int32_t rows_top = dropdown_top(o, f) + 10;
    const bool on_rows = p.inside && p.x >= field.x && p.x < field.x + field.w && p.y >= rows_top &&
                         p.y < rows_top + kRowHeight * r;
    const auto under_pointer = [&] {
        // With the Type drop-down open at 234, rows start at 244; y = 360 is row (360 - 244) / 55
        // = 2, and with scroll 1 that is option 3.
        return std::clamp(o.dropdown_scroll + (p.y - rows_top) / kRowHeight, 0, n - 1);
    };
    if (on_rows) {
        if (wheel != 0) {
            // The options slide under a resting pointer, so the highlight is taken again after
            // scrolling.
            o.dropdown_scroll = std::clamp(o.dropdown_scroll - wheel, 0, n - r);
            o.highlight = under_pointer();
        }
        // A pointer that merely rests on the rows does not set the highlight; otherwise it would
        // undo each step made with the keys.
        if (moved || click) o.highlight = under_pointer();
    }
    if ((keys & kOverlayEnter) || (click && on_rows)) {
        choose_dropdown_option(o);
        return;
    }
    // Reached by a click outside the rows, which closes the drop-down without changing the choice.
    // The click does nothing more, even if it lies on another field.
    if (click) o.dropdown = F::List;
}

// Acts on the input gathered since the last frame; returns the pointer as read.
Pointer react(Overlay& o) {
    const uint32_t keys = take_overlay_keys();
    const Pointer p = read_pointer();
    // A difference of any size counts as one click, so several clicks between two frames act once.
    const bool left_click = p.left != o.left;
    const bool right_click = p.right != o.right;
    const bool moved = p.moves != o.moves;
    // The counters only ever grow, and the wheel's is a signed count stored
    // unsigned: the difference read as signed is the step, across a wrap too.
    const int32_t wheel =
        std::clamp(static_cast<int32_t>(p.wheel - o.wheel), -kWheelClamp, kWheelClamp);
    // Stored before any early return, so input seen in a frame is used up even when Escape or a
    // tab click ends it. Wheel steps beyond the clamp are dropped, not carried over.
    o.moves = p.moves;
    o.left = p.left;
    o.wheel = p.wheel;
    o.right = p.right;
    const bool click = left_click && p.inside;

    // Escape and the right button undo one level at a time: first an open drop-down, then the
    // overlay. Typed characters are not taken in such a frame.
    if ((keys & kOverlayEscape) || (right_click && p.inside)) {
        if (o.dropdown != F::List)
            o.dropdown = F::List;
        else
            close_overlay();
        return p;
    }
    // Must run before the choice of handler below, since typing that changes the search closes an
    // open drop-down.
    take_typing(o);
    // When several keys arrive in one frame the first match wins: Up over Down, and both over the
    // page keys.
    const int d = (keys & kOverlayUp)         ? -1
                  : (keys & kOverlayDown)     ? 1
                  : (keys & kOverlayPageUp)   ? -kListRows
                  : (keys & kOverlayPageDown) ? kListRows
                                              : 0;
    // Tabs are tested ahead of the drop-down handling, so they respond while one is open. A click
    // on the tab already shown only closes the drop-down and keeps the search and filters.
    if (click && p.x >= 340) {
        const bool on_tab_row = p.y >= 78 && p.y <= 136;
        const int tab = on_tab_row && p.x >= 510 && p.x <= 725   ? 1
                        : on_tab_row && p.x >= 340 && p.x <= 499 ? 0
                                                                 : -1;
        if (tab >= 0) {
            if (tab != o.tab)
                select_overlay_tab(o, static_cast<uint8_t>(tab));
            else
                o.dropdown = F::List;
            return p;
        }
    }
    if (o.dropdown == F::List)
        react_without_dropdown(o, keys, p, click, wheel, d);
    else
        react_with_dropdown(o, keys, p, click, moved, wheel, d);
    return p;
}

// ---- Drawing ----

struct Canvas {
    void* context;
    OverlayRectCallback fill;
    OverlayTextCallback text;
    void rect(float x, float y, float w, float h, uint32_t c) const {
        fill(context, x, y, w, h, c);
    }
    void line(float x, float y, float size, const std::string& s, uint32_t c) const {
        text(context, x, y, size, s.c_str(), c);
    }
    // Four strips two pixels thick, all inside the rectangle, so a border does not spill past the
    // area that was filled.
    void border(const Rect& r, uint32_t c) const {
        rect(float(r.x), float(r.y), float(r.w), 2, c);
        rect(float(r.x), float(r.y + r.h - 2), float(r.w), 2, c);
        rect(float(r.x), float(r.y), 2, float(r.h), c);
        rect(float(r.x + r.w - 2), float(r.y), 2, float(r.h), c);
    }
};

void draw_overlay_field(const Overlay& o, const Canvas& cv, F f, const std::string& label,
                        const std::string& value) {
    const bool focused = o.focus == f;
    uint32_t c = focused ? kAccent : kWhite;
    // These checks come after the focus colour and override it: a field with nothing to offer is
    // muted even while focused.
    if (f == F::Stage && o.choices.empty()) c = kMuted;
    if (f == F::Standing && !selected_has(o, kStandingOverride)) c = kMuted;
    if (f == F::Difficulty && !selected_has(o, kDifficultyOverride)) c = kMuted;
    const Rect& r = rect_of(f);
    cv.line(float(r.x), float(r.y - 29), 23, label, kMuted);
    cv.rect(float(r.x), float(r.y), float(r.w), float(r.h), kFieldBack);
    cv.border(r, c);
    cv.line(float(r.x + 17), float(r.y + 15), 28, value, c);
    if (f != F::Search) cv.line(float(r.x + r.w - 43), float(r.y + 15), 28, "v", c);
}

std::string search_shown(const std::string& search) {
    if (search.empty()) return "Name or destination ID";
    if (search.size() <= 32) return search;
    // Shows the end of a long search, where typing takes place. Cutting by bytes splits no
    // character, because take_typing lets in only codes 32 to 126.
    return "..." + search.substr(search.size() - 32);
}

std::string status_line(const Overlay& o) {
    // The picker's own message comes first, then the direct start's text while a start is active
    // or has failed, and otherwise the standing hint.
    std::string line = o.message;
    if (line.empty()) {
        DirectStartStatus status{};
        copy_start_status(&status);
        if (status.active || status.state == static_cast<int32_t>(DirectStartState::Failed))
            line.assign(status.text, strnlen(status.text, sizeof status.text));
        else
            line = "Loads use a temporary save until restart.";
    }
    // Keeps 73 characters and adds three dots, so a shortened line is exactly 76 long.
    if (line.size() > kStatusLimit) line = line.substr(0, kStatusLimit - 3) + "...";
    return line;
}

void draw_list(const Overlay& o, const Canvas& cv, const Pointer& p) {
    const int32_t length = list_length(o);
    if (length == 0) {
        cv.line(358, 301, 28, "No matching destinations", kWhite);
        return;
    }
    const int32_t v = std::min(length, kListRows);
    // The frame shrinks with the list: three rows give 3 * 55 + 20 = 185 instead of 460.
    const int32_t h = kRowHeight * v + 20;
    cv.rect(340, 283, 1240, float(h), kFieldBack);
    cv.border({340, 283, 1240, h}, kWhite);
    if (length > kListRows) {
        cv.rect(1572, 293, 2, 440, kTrack);
        // 3520 is the 440-pixel track times 8 visible rows. For 20 entries the thumb is 176 long;
        // at the last scroll, 12, it starts at 293 + 264 = 557 and ends at 733, the end of the
        // track.
        const float t = 3520.0f / float(length);
        cv.rect(1572, 293 + float(o.scroll) * (440 - t) / float(length - kListRows), 2, t, kAccent);
    }
    // No row is hovered while a drop-down is open; -1 matches none of the view rows compared
    // below.
    const int32_t hover = o.dropdown == F::List && p.inside ? pointer_row(o, p) : -1;
    for (int32_t i = 0; i < v && o.scroll + i < length; ++i) {
        const int32_t index = o.scroll + i;
        const size_t entry = o.list[static_cast<size_t>(index)];
        const DestinationRecord& r = o.entries[entry].record;
        const float top = float(kListTop + kRowHeight * i);
        if (index == o.selection) cv.rect(342, top, 1226, kRowHeight, kRowHighlight);
        const uint32_t c = !(r.flags & kStartable)                ? kMuted
                           : (i == hover || index == o.selection) ? kAccent
                                                                  : kWhite;
        cv.line(360, top + 10, 29, o.labels[entry], c);
        cv.line(1414, top + 12, 25, std::to_string(static_cast<uint32_t>(r.destination_id)), c);
    }
}

void draw_dropdown(const Overlay& o, const Canvas& cv) {
    const F f = o.dropdown;
    const int32_t n = option_count(o, f);
    const int32_t r = visible_options(o, f);
    const Rect& field = rect_of(f);
    const int32_t height = kRowHeight * r + 20;
    const int32_t top = dropdown_top(o, f);
    cv.rect(float(field.x), float(top), float(field.w), float(height), kFieldBack);
    cv.border({field.x, top, field.w, height}, kWhite);
    if (n > r) {
        const float span = float(kRowHeight * r);
        cv.rect(float(field.x + field.w - 8), float(top + 10), 2, span, kTrack);
        // The thumb's share of the track is the share of options in view: 8 of 10 standings give
        // 352 of 440 pixels, leaving 88 to travel over the two scroll steps.
        const float t = float(r) * span / float(n);
        cv.rect(float(field.x + field.w - 8),
                float(top + 10) + float(o.dropdown_scroll) * (span - t) / float(n - r), 2, t,
                kAccent);
    }
    for (int32_t k = 0; k < r; ++k) {
        const int32_t option = o.dropdown_scroll + k;
        if (option >= n) break;
        cv.line(float(field.x + 18), float(top + 20 + kRowHeight * k), 28,
                option_name(o, f, option), option == o.highlight ? kAccent : kWhite);
    }
}

// Later calls paint over earlier ones, so the order matters: the dimmed backdrop and panel come
// first, and an open drop-down last, over the fields and list it covers.
void draw(const Overlay& o, const Canvas& cv, const Pointer& p) {
    cv.rect(0, 0, 1920, 1080, kDim);
    cv.rect(300, 64, 1320, 952, kPanel);

    cv.line(352, 80, 37, "Levels", o.tab == 0 ? kWhite : kMuted);
    cv.line(522, 80, 37, "Cutscenes", o.tab == 1 ? kWhite : kMuted);
    if (o.tab == 0)
        cv.rect(340, 133, 160, 4, kAccent);
    else
        cv.rect(510, 133, 216, 4, kAccent);
    if (o.focus == F::LevelsTab || o.focus == F::CutscenesTab) cv.border(rect_of(o.focus), kAccent);

    draw_overlay_field(o, cv, F::Search, "Search", search_shown(o.search));
    draw_overlay_field(o, cv, F::Type, o.tab == 0 ? "Area" : "Type",
                       option_name(o, F::Type, o.tab == 0 ? o.area : o.cutscene_type));
    const std::string stage_label = o.tab == 1    ? "Day"
                                    : o.area == 8 ? "Book"
                                    : o.area == 6 ? "Players"
                                                  : "Stage / day";
    draw_overlay_field(o, cv, F::Stage, stage_label, option_name(o, F::Stage, o.stage));

    const size_t length = o.list.size();
    cv.line(340, 249, 23,
            std::to_string(static_cast<uint32_t>(length)) + " destination" +
                (length == 1 ? "" : "s"),
            kMuted);
    draw_list(o, cv, p);

    const OverlayEntry* e = selected(o);
    if (o.tab == 1 && e) {
        const std::string title(e->record.title, strnlen(e->record.title, sizeof e->record.title));
        // The pointer's distance from the start of entries is the entry's index, which also finds
        // its label. The full title is drawn only when the label differs from it, that is, when it
        // was cut.
        if (o.labels[static_cast<size_t>(e - o.entries.data())] != title)
            cv.line(340, 762, 23, title, kWhite);
        cv.line(340, 809, 24,
                std::string(e->record.description,
                            strnlen(e->record.description, sizeof e->record.description)),
                kMuted);
    }
    if (e && (e->record.flags & kStandingOverride))
        draw_overlay_field(o, cv, F::Standing, "Standing", kStandingNames[o.standing]);
    if (e && (e->record.flags & kDifficultyOverride))
        draw_overlay_field(o, cv, F::Difficulty, "Difficulty", kDifficultyNames[o.difficulty]);

    cv.line(340, 889, 24, status_line(o), kMuted);
    cv.line(340, 947, 23, "Type to search   /   Enter to load   /   F8 to close", kMuted);

    const auto button = [&](F f, const char* label, uint32_t c) {
        const Rect& r = rect_of(f);
        cv.rect(float(r.x), float(r.y), float(r.w), float(r.h), kFieldBack);
        cv.border(r, c);
        cv.line(float(r.x + 26), float(r.y + 16), 30, label, c);
    };
    button(F::Close, "Close", o.focus == F::Close ? kAccent : kWhite);
    button(F::Load, o.tab == 1 ? "Play scene" : "Load map",
           selected_has(o, kStartable) ? kAccent : kMuted);

    if (o.dropdown != F::List) draw_dropdown(o, cv);
}

} // namespace

// Estimates width by adding a rough figure per character against a budget of 1000. Fifty-five
// lower-case letters make 990 and fit; a fifty-sixth makes 1008, so such a title is cut after 55
// and gets the dots.
std::string overlay_label(std::string_view title) {
    constexpr std::string_view narrow = " ijlI.,:;'|!";
    constexpr std::string_view wide = "MWmw@%&QOG";
    uint32_t sum = 0;
    for (size_t j = 0; j < title.size(); ++j) {
        const unsigned char b = static_cast<unsigned char>(title[j]);
        // Continuation bytes of UTF-8 add no width, so a multi-byte character counts once, by its
        // lead byte. They also skip the cut below, so a cut at j falls between characters.
        if ((b & 0xC0) == 0x80)
            continue;
        else if (b >= 0x80)
            sum += 30;
        else if (narrow.find(char(b)) != std::string_view::npos)
            sum += 10;
        else if (wide.find(char(b)) != std::string_view::npos)
            sum += 28;
        else if (b >= 'A' && b <= 'Z')
            sum += 23;
        else
            sum += 18;
        if (sum <= 1000) continue;
        // Prefer a break at a word's end close enough to the budget.
        const size_t v = title.substr(0, j + 1).find_last_of(" -");
        // The last space or dash is used when it lies at most 13 bytes before j, and is itself
        // left out. Further back, the title is cut at j, inside the word.
        const size_t cut = v == std::string_view::npos || j - v > 13 ? j : v;
        return std::string(title.substr(0, cut)) + "...";
    }
    return std::string(title);
}

void draw_overlay_picker(void* context, OverlayRectCallback rect, OverlayTextCallback text) {
    // An installed drawing replaces everything, including the checks for null callbacks and an
    // open overlay that follow.
    if (const OverlayPickerDrawing drawing = installed.load(std::memory_order_acquire)) {
        drawing(context, rect, text);
        return;
    }
    if (!rect || !text || !overlay_open()) return;
    Overlay& o = overlay();
    // Held until the frame is drawn, so the callbacks run under it and must not call the snapshot
    // or reset functions, which lock the same mutex.
    std::lock_guard lock(o.mutex);
    if (o.serial != overlay_open_serial() || o.entries.empty()) first_frame(o);
    const Pointer pointer = react(o);
    // Asked again because react may have closed the overlay through Escape, the Close button or a
    // successful load.
    if (!overlay_open()) return;
    draw(o, Canvas{context, rect, text}, pointer);
}

void set_overlay_picker_drawing(OverlayPickerDrawing drawing) {
    // Release here pairs with the acquire in draw_overlay_picker, so whatever was written before
    // installing the function is visible when it runs.
    installed.store(drawing, std::memory_order_release);
}

void set_overlay_pointer_for_test(OverlayPointerQuery query) {
    pointer_query.store(query);
}

// With entries empty, the next frame of an open overlay builds them again whatever the serial
// says. The two installed functions are left in place.
void reset_overlay_for_test() {
    Overlay& o = overlay();
    std::lock_guard lock(o.mutex);
    o.entries.clear();
    o.labels.clear();
    o.list.clear();
    o.choices.clear();
    o.search.clear();
    o.message.clear();
    o.tab = 0;
    o.focus = o.dropdown = F::List;
    o.area = o.cutscene_type = o.stage = o.selection = o.scroll = 0;
    o.standing = o.difficulty = o.highlight = o.dropdown_scroll = 0;
    o.replace_on_type = false;
    o.serial = 0;
    o.moves = o.left = o.wheel = o.right = 0;
    o.typed = 0;
}

OverlaySnapshot overlay_snapshot_for_test() {
    Overlay& o = overlay();
    std::lock_guard lock(o.mutex);
    const OverlayEntry* e = selected(o);
    // Filled by position, so the order must match the members of OverlaySnapshot; swapping two of
    // the int32_t values would still compile. The strings are copied while the lock is held.
    return {o.tab,
            o.focus,
            o.dropdown,
            o.area,
            o.cutscene_type,
            o.stage,
            o.standing,
            o.difficulty,
            o.selection,
            o.scroll,
            o.highlight,
            o.dropdown_scroll,
            e ? e->record.destination_id : -1,
            o.list.size(),
            o.search,
            o.message,
            o.typed};
}

} // namespace nx::dev
