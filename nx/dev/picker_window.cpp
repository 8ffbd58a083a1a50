/*
 * Runs the level picker as a native window owned by the game window, from creation to a submitted
 * start request. One static PickerWindow holds the handles, the records and the current filter
 * result. Changes flow one way: a new area rebuilds the stage list, which rebuilds the destination
 * list, which updates the details and the layout. Closing only hides the window, so its search and
 * selection survive; destroying it clears the handles but keeps the records for the next window.
 * Apart from the atomic open flag the state has no lock, so these functions belong on the window's
 * own thread.
 */
#include "nx/dev/picker_window.h"

#include "nx/dev/direct_start.h"
#include "nx/dev/picker.h"
#include "nx/dev/picker_model.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cwchar>
#include <string>
#include <vector>

namespace nx::dev {
namespace {

constexpr wchar_t kClassName[] = L"VorelinDevDirectStart";
// Used for both the edit box's limit and the buffer it is read into, so the text is never cut
// short on reading.
constexpr int kSearchLimit = 160;
constexpr size_t kOptionRows = 3;

// The controls in creation (and tab) order.
enum Control : size_t {
    kSearchLabel,
    kSearchBox,
    kAreaLabel,
    kStageLabel,
    kAreaList,
    kStageList,
    kCountLabel,
    kDestinationList,
    // A hidden drop-down with the same titles in the same order as the destination list; one row
    // number must fit both.
    kListMirror,
    kDetails,
    kStandingLabel,
    kStandingList,
    kDifficultyLabel,
    kDifficultyList,
    kRouteLabel,
    kRouteList,
    kNote,
    kLoadButton,
    kCloseButton,
    kStatus,
    // Sizes the definition table and the handle array. A new control needs its enumerator and its
    // table row at the same position.
    kControlCount,
};

// What CreateWindowExW needs for one child. Labels have id 0, as they are reached by handle and
// their commands are not looked at.
struct ControlDefinition {
    int id;
    const wchar_t* class_name;
    const wchar_t* text;
    DWORD style;
    DWORD ex_style;
};

constexpr DWORD kDropDown = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;

// Indexed by Control, so the rows must stay in the enumerator order.
constexpr ControlDefinition kControls[kControlCount] = {
    {0, L"STATIC", L"Search by name or destination ID", 0, 0},
    {kPickerSearch, L"EDIT", L"", WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE},
    {0, L"STATIC", L"Area", 0, 0},
    {0, L"STATIC", L"Stage / day", 0, 0},
    {kPickerArea, L"COMBOBOX", L"", kDropDown, 0},
    {kPickerStage, L"COMBOBOX", L"", kDropDown, 0},
    {0, L"STATIC", L"", 0, 0},
    {kPickerList, L"LISTBOX", L"",
     WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY | LBS_HASSTRINGS | LBS_USETABSTOPS | LBS_NOINTEGRALHEIGHT,
     WS_EX_CLIENTEDGE},
    {kPickerListMirror, L"COMBOBOX", L"", CBS_DROPDOWNLIST, 0},
    {0, L"STATIC", L"", SS_NOPREFIX, 0},
    {0, L"STATIC", L"Standing", 0, 0},
    {kPickerStanding, L"COMBOBOX", L"", kDropDown, 0},
    {0, L"STATIC", L"Difficulty", 0, 0},
    {kPickerDifficulty, L"COMBOBOX", L"", kDropDown, 0},
    {0, L"STATIC", L"Route", 0, 0},
    {kPickerRoute, L"COMBOBOX", L"", kDropDown, 0},
    {0, L"STATIC", L"Level loads use a temporary save until you restart.", 0, 0},
    {kPickerLoad, L"BUTTON", L"Load level", BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
    {kPickerClose, L"BUTTON", L"Close", BS_PUSHBUTTON | WS_TABSTOP, 0},
    {0, L"STATIC", L"", SS_NOPREFIX, 0},
};

// The label and the drop-down of each option row.
constexpr Control kOptionLabels[kOptionRows] = {kStandingLabel, kDifficultyLabel, kRouteLabel};
// The row number here also indexes the option values and selects the record flag in
// update_picker_details.
constexpr Control kOptionLists[kOptionRows] = {kStandingList, kDifficultyList, kRouteList};

struct PickerOption {
    std::wstring name;
    int32_t value;
};
using PickerOptionList = std::vector<PickerOption>;

struct PickerWindow {
    HWND window = nullptr;
    HWND game = nullptr;
    // Atomic because input_suppressed reads it through picker_window_open, on whatever input path
    // asks.
    std::atomic<bool> open{false};
    std::array<HWND, kControlCount> controls{};
    HFONT font = nullptr;
    int dpi = 96;
    bool class_registered = false;
    // Stays set when the window is destroyed, so the catalogue is read once.
    bool records_built = false;
    std::vector<WindowEntry> records;
    // Positions in records, one per row of the destination list and in the same order.
    std::vector<size_t> filtered;
    std::vector<StageChoice> stages;
    // By option row: standing, difficulty, route. An empty list keeps its row hidden, as the
    // route's is here.
    std::array<PickerOptionList, kOptionRows> options{
        PickerOptionList{{L"0", 0},
                         {L"32", 32},
                         {L"64", 64},
                         {L"96", 96},
                         {L"128 (native default)", 128},
                         {L"160", 160},
                         {L"192", 192},
                         {L"224", 224},
                         {L"255", 255}},
        PickerOptionList{{L"Hard", 0}, {L"Normal", 1}, {L"Easy", 2}, {L"Assist", 3}},
        PickerOptionList{},
    };

    HWND control(Control c) const { return controls[c]; }
};

PickerWindow& picker() {
    static PickerWindow state;
    return state;
}

int scaled(int value) {
    // Layout sizes are written for 96 dpi: 18 becomes 27 at 144.
    return MulDiv(value, picker().dpi, 96);
}

LRESULT send(Control c, UINT message, WPARAM wparam = 0, LPARAM lparam = 0) {
    return SendMessageW(picker().control(c), message, wparam, lparam);
}

bool shown(Control c) {
    // Reads the control's own style bit. IsWindowVisible would also ask about the parent, and so
    // report every control hidden while the picker itself is.
    return (GetWindowLongW(picker().control(c), GWL_STYLE) & WS_VISIBLE) != 0;
}

// The selected row of the destination list; -1 when none is (or it is stale).
int selected_row() {
    const LRESULT row = send(kDestinationList, LB_GETCURSEL);
    if (row < 0 || static_cast<size_t>(row) >= picker().filtered.size()) return -1;
    return static_cast<int>(row);
}

const DestinationRecord* selected_record() {
    const int row = selected_row();
    // Points into records, which is not rebuilt once filled, so the pointer outlives a new filter.
    return row < 0 ? nullptr
                   : &picker().records[picker().filtered[static_cast<size_t>(row)]].record;
}

int combo_selection(Control c) {
    const LRESULT sel = send(c, CB_GETCURSEL);
    // No selection counts as item 0, which is "All" or "Keep earned state" in the lists read this
    // way.
    return sel < 0 ? 0 : static_cast<int>(sel);
}

// The chosen option of a row's drop-down; none for "Keep earned state".
std::optional<int32_t> chosen_option(size_t row) {
    const int sel = combo_selection(kOptionLists[row]);
    const PickerOptionList& list = picker().options[row];
    // Item 0 is the "keep" line, so the values start one later: item 3 of the standing list is
    // list[2], which is 64.
    if (sel <= 0 || static_cast<size_t>(sel - 1) >= list.size()) return std::nullopt;
    return list[static_cast<size_t>(sel - 1)].value;
}

int32_t dpi_of(HWND window) {
    using DpiForWindow = UINT(WINAPI*)(HWND);
    // Looked up rather than linked: older systems lack it.
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    const auto get = user32 ? reinterpret_cast<DpiForWindow>(reinterpret_cast<void*>(
                                  GetProcAddress(user32, "GetDpiForWindow")))
                            : nullptr;
    // A missing function, a null window or a result of 0 ends in the standard 96.
    const UINT dpi = get && window ? get(window) : 0;
    return dpi ? static_cast<int32_t>(dpi) : 96;
}

void apply_picker_font() {
    PickerWindow& s = picker();
    // A negative height asks for the character height without internal leading: -16 at 96 dpi, -24
    // at 144.
    HFONT font = CreateFontW(-MulDiv(16, s.dpi, 96), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                             DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                             CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
    for (HWND c : s.controls)
        if (c) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    // The old font goes only after the controls have been given the new one, since they hold the
    // handle and not a copy.
    if (s.font) DeleteObject(s.font);
    s.font = font;
    // In dialog units, four to an average character, so the title column starts about nine
    // characters in, after the id.
    INT tab_stop = 36;
    send(kDestinationList, LB_SETTABSTOPS, 1, reinterpret_cast<LPARAM>(&tab_stop));
    // Row height is in pixels, and so needs scaling by hand.
    send(kDestinationList, LB_SETITEMHEIGHT, 0, MulDiv(24, s.dpi, 96));
}

void place(Control c, int x, int y, int width, int height) {
    MoveWindow(picker().control(c), scaled(x), scaled(y), scaled(width), scaled(height), TRUE);
}

void layout_picker_window() {
    PickerWindow& s = picker();
    // The status line is the last control made; until it exists some handles are still null.
    if (!s.control(kStatus)) return;
    RECT client{};
    GetClientRect(s.window, &client);
    // Back to 96-dpi units, because place scales whatever it is given.
    const int W = MulDiv(client.right - client.left, 96, s.dpi);
    const int H = MulDiv(client.bottom - client.top, 96, s.dpi);
    // The lower bounds of 1 keep a very small window from producing negative sizes.
    const int inner = std::max(W - 36, 1);
    // Two columns with margins of 18 and a gap of 12. At W = 780 each is 366 wide; the right one
    // starts at 396 and ends at 762, 18 short of the edge.
    const int half = (W - 48) / 2;
    const int hw = std::max(half, 1);
    place(kSearchLabel, 18, 12, inner, 19);
    place(kSearchBox, 18, 29, inner, 33);
    place(kAreaLabel, 18, 73, hw, 18);
    place(kStageLabel, half + 30, 73, hw, 18);
    // A drop-down's height includes its opened list, hence 235 for a control that looks one line
    // tall.
    place(kAreaList, 18, 93, hw, 235);
    place(kStageList, half + 30, 93, std::max(W - 36 - half - 12, 1), 350);
    place(kCountLabel, 18, 134, inner, 20);
    place(kLoadButton, W - 216, H - 50, 114, 34);
    place(kCloseButton, W - 92, H - 50, 74, 34);
    place(kStatus, 18, H - 50, std::max(W - 248, 1), 38);
    place(kNote, 18, H - 79, inner, 20);
    int visible = 0;
    for (Control list : kOptionLists) visible += shown(list) ? 1 : 0;
    if (visible > 0) {
        // The shown option rows share the width: at W = 780 two get 366 each, at x 18 and 396,
        // while one alone gets 744. Hidden rows leave no gap.
        const int column = (W - 12 * visible - 24) / visible;
        int x = 18;
        for (size_t row = 0; row < kOptionRows; ++row) {
            if (!shown(kOptionLists[row])) continue;
            place(kOptionLabels[row], x, H - 138, std::max(column, 1), 18);
            place(kOptionLists[row], x, H - 118, std::max(column, 1), 260);
            x += column + 12;
        }
    }
    // Without option rows the details move down by 59 units, and the destination list grows by as
    // much.
    const int top = visible > 0 ? H - 184 : H - 125;
    place(kDetails, 18, top, inner, 42);
    // Starts at 155 and ends 7 units above the details, taking up what height is left.
    place(kDestinationList, 18, 155, inner, std::max(top - 162, 1));
}

void update_picker_details() {
    PickerWindow& s = picker();
    const DestinationRecord* record = selected_record();
    SetWindowTextW(s.control(kDetails),
                   record ? utf8_to_wide(record->description, sizeof record->description).c_str()
                          : L"No destinations match these filters.");
    for (size_t row = 0; row < kOptionRows; ++row) {
        // Row 0 tests flag 2, row 1 flag 4 and row 2 flag 8, the last being kRouteChoice. A row
        // without values stays hidden whatever the flag says.
        const bool applies = record && (record->flags & (2u << row)) && !s.options[row].empty();
        const Control list = kOptionLists[row];
        send(list, CB_RESETCONTENT);
        send(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"Keep earned state"));
        for (const PickerOption& option : s.options[row])
            send(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(option.name.c_str()));
        // Each update goes back to "keep", so a choice made for one destination is not carried
        // over to the next.
        send(list, CB_SETCURSEL, 0);
        // SW_SHOWNA shows the control without activating it, so the keyboard focus stays where it
        // was.
        ShowWindow(s.control(kOptionLabels[row]), applies ? SW_SHOWNA : SW_HIDE);
        ShowWindow(s.control(list), applies ? SW_SHOWNA : SW_HIDE);
        EnableWindow(s.control(list), applies);
    }
    // Must follow the loop, as the layout counts the option lists that are shown.
    layout_picker_window();
}

void rebuild_picker_list() {
    PickerWindow& s = picker();
    std::optional<int32_t> remembered;
    // Read before the list is emptied and filtered is replaced. The id is kept and not the row,
    // because a row number means something else after filtering.
    if (const DestinationRecord* record = selected_record()) remembered = record->destination_id;

    wchar_t search[kSearchLimit + 1] = {};
    GetWindowTextW(s.control(kSearchBox), search, kSearchLimit + 1);
    const std::vector<std::wstring> tokens = window_search_tokens(search);

    HWND list = s.control(kDestinationList);
    // Drawing is off while the rows are replaced, which avoids a flicker for each one added.
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    send(kDestinationList, LB_RESETCONTENT);
    send(kListMirror, CB_RESETCONTENT);
    const int stage = combo_selection(kStageList);
    PickerFilter filter;
    filter.area = combo_selection(kAreaList);
    // Item 0 is "All" and leaves the pointer null; item 1 is stages[0]. The pointer is used only
    // during this call, before stages can change.
    if (stage > 0 && static_cast<size_t>(stage) <= s.stages.size())
        filter.stage = &s.stages[static_cast<size_t>(stage - 1)];
    s.filtered = filter_entries(s.records, filter, tokens);
    for (size_t index : s.filtered) {
        const DestinationRecord& r = s.records[index].record;
        const std::wstring title = utf8_to_wide(r.title, sizeof r.title);
        const std::wstring row = std::to_wstring(r.destination_id) + L"\t" + title;
        send(kDestinationList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row.c_str()));
        send(kListMirror, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(title.c_str()));
    }
    const int row = selection_after_rebuild(s.records, s.filtered, remembered);
    // An empty result gives row -1, which clears the selection in both lists.
    send(kDestinationList, LB_SETCURSEL, static_cast<WPARAM>(row));
    send(kListMirror, CB_SETCURSEL, static_cast<WPARAM>(row));
    update_picker_details();

    wchar_t count[48];
    std::swprintf(count, 48, L"%u destination%ls", static_cast<unsigned>(s.filtered.size()),
                  s.filtered.size() == 1 ? L"" : L"s");
    SetWindowTextW(s.control(kCountLabel), count);
    // Turning drawing on again does not repaint by itself, so the whole list is invalidated after
    // it.
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, nullptr, TRUE);
}

void rebuild_picker_stage_list() {
    PickerWindow& s = picker();
    send(kStageList, CB_RESETCONTENT);
    send(kStageList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"All"));
    // The area list was filled in kind order, so its item number is the kind, with 0 for all.
    const int area = combo_selection(kAreaList);
    s.stages = stage_choices(s.records, area);
    for (const StageChoice& choice : s.stages) {
        // Copying char by char is enough, as stage labels are plain ASCII.
        const std::wstring label(choice.label.begin(), choice.label.end());
        send(kStageList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(label.c_str()));
    }
    const wchar_t* label = area == static_cast<int>(DestinationKind::KelderixFloor) ? L"Book"
                           : area == static_cast<int>(DestinationKind::ZikkarStage)
                               ? L"Players"
                               : L"Stage / day";
    SetWindowTextW(s.control(kStageLabel), label);
    // Setting the selection from code sends no CBN_SELCHANGE, so the destination list has to be
    // rebuilt by the direct call below.
    send(kStageList, CB_SETCURSEL, 0);
    EnableWindow(s.control(kStageList), !s.stages.empty());
    rebuild_picker_list();
}

bool register_picker_class() {
    PickerWindow& s = picker();
    if (s.class_registered) return true;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &picker_window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.lpszClassName = kClassName;
    // A class that is already registered under this name is accepted as it is.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    s.class_registered = true;
    // Has to be known before create_controls, whose starting rectangle, font and layout are scaled
    // by it.
    s.dpi = dpi_of(s.game);
    return true;
}

// Centred on the game window, inside the work area of its nearest monitor.
RECT initial_rect() {
    PickerWindow& s = picker();
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(s.game, MONITOR_DEFAULTTONEAREST), &monitor);
    const RECT work = monitor.rcWork;
    // Never larger than the work area, which keeps the limits used for clamping below in order.
    const int width = std::min<int>(work.right - work.left, scaled(780));
    const int height = std::min<int>(work.bottom - work.top, scaled(650));
    RECT around = work;
    if (s.game) GetWindowRect(s.game, &around);
    // For a game window 1280 wide at x = 100 and a picker 780 wide this gives 100 + 250 = 350.
    int x = around.left + (around.right - around.left - width) / 2;
    int y = around.top + (around.bottom - around.top - height) / 2;
    // Keeps the left edge inside first, then the right, so a game window partly off the monitor
    // still gets a whole picker.
    x = std::min<int>(std::max<int>(x, work.left), work.right - width);
    y = std::min<int>(std::max<int>(y, work.top), work.bottom - height);
    return {x, y, x + width, y + height};
}

bool create_controls() {
    PickerWindow& s = picker();
    const RECT r = initial_rect();
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // The game window is the owner, so the system destroys the picker along with it. Messages sent
    // during this call still find s.window null.
    s.window = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_CONTROLPARENT, kClassName, L"Level picker",
                               WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_CLIPCHILDREN,
                               r.left, r.top, r.right - r.left, r.bottom - r.top, s.game, nullptr,
                               instance, nullptr);
    if (!s.window) return false;
    // The children start with no size; layout_picker_window places them once they exist.
    for (size_t i = 0; i < kControlCount; ++i) {
        const ControlDefinition& c = kControls[i];
        s.controls[i] = CreateWindowExW(
            c.ex_style, c.class_name, c.text, WS_CHILD | WS_VISIBLE | c.style, 0, 0, 0, 0, s.window,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), instance, nullptr);
    }
    send(kSearchBox, EM_SETLIMITTEXT, kSearchLimit);
    ShowWindow(s.control(kListMirror), SW_HIDE);
    // Added in kind order from 0, so that the item number can serve as the kind.
    for (int32_t kind = 0; kind <= static_cast<int32_t>(DestinationKind::KelderixFloor); ++kind) {
        const std::wstring name(window_area_name(kind));
        send(kAreaList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    }
    send(kAreaList, CB_SETCURSEL, 0);
    // The font sets the tab stop's width and must reach the controls before they are first laid
    // out.
    apply_picker_font();
    layout_picker_window();
    return true;
}

// The list box is tested by id before the drop-downs, because LBN_SELCHANGE and CBN_SELCHANGE are
// both 1 and cannot be told apart by code.
void on_command(HWND window, WPARAM wparam, LPARAM lparam, LRESULT& result) {
    const int id = LOWORD(wparam);
    const int code = HIWORD(wparam);
    if (id == kPickerSearch && code == EN_CHANGE) {
        rebuild_picker_list();
        refresh_picker_status();
    } else if (id == kPickerList) {
        if (code == LBN_DBLCLK) {
            load_picker_selection();
        } else if (code == LBN_SELCHANGE) {
            // The list box has already moved its own selection; this brings the mirror and the
            // details into line.
            select_picker_row(static_cast<int>(send(kDestinationList, LB_GETCURSEL)));
            refresh_picker_status();
        }
    } else if (code == CBN_SELCHANGE) {
        if (id == kPickerListMirror)
            select_picker_row(static_cast<int>(send(kListMirror, CB_GETCURSEL)));
        else if (id == kPickerStage)
            rebuild_picker_list();
        else if (id == kPickerArea)
            rebuild_picker_stage_list();
        // Runs for the option drop-downs too, which need nothing else here: their choice is read
        // when loading.
        refresh_picker_status();
    } else if (code > 1) {
        // Other notifications, such as focus changes, go to the default handling and its result is
        // returned.
        result = DefWindowProcW(window, WM_COMMAND, wparam, lparam);
    } else if (code == 0) {
        if (id == kPickerLoad)
            load_picker_selection();
        else if (id == kPickerClose)
            close_picker_window();
    }
}

} // namespace

void create_picker_window(HWND game_window) {
    PickerWindow& s = picker();
    // Acts as a toggle: called while the picker is open, it closes it.
    if (s.open.load()) {
        close_picker_window();
        return;
    }
    s.game = game_window;
    bool created = false;
    if (!s.window) {
        // On failure the picker stays closed, so the game keeps its input.
        if (!register_picker_class() || !create_controls()) return;
        created = true;
    }
    s.open.store(true);
    // The first opening reads the catalogue and fills the lists. A window that was only hidden
    // keeps its lists, search text and selection.
    if (!s.records_built) {
        s.records = build_window_entries();
        s.records_built = true;
        rebuild_picker_stage_list();
    } else if (created) {
        rebuild_picker_stage_list(); // a window made again after its game window's went
    }
    refresh_picker_status();
    // The start status can change without any action in the picker, so it is read again four times
    // a second.
    SetTimer(s.window, kPickerStatusTimer, 250, nullptr);
}

void close_picker_window() {
    PickerWindow& s = picker();
    // Only the call that finds the picker open goes on, so a second close does not restart the
    // suppression or the timers.
    if (!s.open.exchange(false)) return;
    set_dev_menu_mode(false);
    suppress_input_after_close();
    KillTimer(s.window, kPickerStatusTimer);
    // The game window learns its cursor again once the input is its own.
    SetTimer(s.window, kPickerCursorTimer, 200, nullptr);
    ShowWindow(s.window, SW_HIDE);
}

void destroy_picker_window() {
    // The state is not reset here: DestroyWindow sends WM_DESTROY, where picker_window_proc does
    // it.
    if (HWND window = picker().window) DestroyWindow(window);
}

bool picker_window_open() {
    return picker().open.load();
}

HWND picker_window() {
    return picker().window;
}

void refresh_picker_status() {
    PickerWindow& s = picker();
    DirectStartStatus status{};
    // Names the status version this code reads; the text is used only if the version is still 1
    // after the call.
    status.version = 1;
    copy_start_status(&status);
    if (status.version == 1) {
        SetWindowTextW(s.control(kStatus), utf8_to_wide(status.text, sizeof status.text).c_str());
        const DestinationRecord* record = selected_record();
        // The button follows the selection as well as the version, so callers refresh the status
        // after changing the row.
        EnableWindow(s.control(kLoadButton), record && (record->flags & kStartable));
    } else {
        SetWindowTextW(s.control(kStatus), L"Loader version mismatch. Loading is unavailable.");
        EnableWindow(s.control(kLoadButton), FALSE);
    }
}

void load_picker_selection() {
    const DestinationRecord* record = selected_record();
    if (!record) return;
    DirectStartStatus status{};
    status.version = 1;
    copy_start_status(&status);
    // Checked again at this point, since the last timed refresh may be up to 250 ms old.
    if (status.version != 1) {
        refresh_picker_status();
        return;
    }
    PickerChoices choices;
    // Has a chosen standing written even for a record without the override flag.
    choices.standing_without_override = true;
    if (const std::optional<int32_t> standing = chosen_option(0))
        choices.standing = static_cast<uint32_t>(*standing);
    choices.difficulty = chosen_option(1);
    choices.route = chosen_option(2);
    const std::optional<DirectStartRequest> request = picker_request(*record, choices);
    // A record without kStartable gives no request. This matters for Enter and a double click,
    // which do not depend on the button being enabled.
    if (!request) {
        refresh_picker_status();
        return;
    }
    const bool accepted = submit_start_request(*request) == 1;
    refresh_picker_status();
    // A refused request leaves the picker open, with the refreshed status on view.
    if (accepted) close_picker_window();
}

void select_picker_row(int row) {
    // Setting a selection by message sends no notification back, so this cannot call itself
    // through on_command. A row of -1 clears both lists.
    send(kDestinationList, LB_SETCURSEL, static_cast<WPARAM>(row));
    send(kListMirror, CB_SETCURSEL, static_cast<WPARAM>(row));
    update_picker_details();
}

// Looks at a message before it is dispatched; true means it has been dealt with. The toggle key
// and Escape come first, then Enter and Down for particular controls, and the dialog handling gets
// the rest. A closed picker takes nothing.
bool picker_dialog_filter(const MSG* message) {
    PickerWindow& s = picker();
    if (!message || !s.window || !s.open.load()) return false;
    const UINT plain = plain_key_message(message->message);
    const WPARAM key = message->wParam;
    const LPARAM lparam = message->lParam;
    if (plain == WM_KEYDOWN) {
        if (key == kPickerToggleKey) {
            if (first_press(lparam)) {
                note_toggle_key_press(lparam);
                // The picker is open at this point, so this closes it. The press was noted first
                // so that the character it types is recognised as its echo.
                create_picker_window(s.game);
            }
            return true;
        }
        // After any other key, a '~' or '`' is no longer the echo of the noted press.
        clear_toggle_key();
    } else if (plain == WM_KEYUP && key == kPickerToggleKey) {
        clear_toggle_key();
        return true;
    } else if (plain == WM_CHAR && (key == '~' || key == '`')) {
        if (take_toggle_key_echo(lparam)) return true;
        // A '~' without a noted press also closes the picker, while a '`' goes on to the control
        // that has the focus.
        if (key == '~') {
            if (first_press(lparam)) create_picker_window(s.game);
            return true;
        }
    }
    // Taken before IsDialogMessageW, which would turn Escape into a cancel command. Repeats and
    // the release are consumed without closing again.
    if ((message->message == WM_KEYDOWN || message->message == WM_KEYUP) && key == VK_ESCAPE) {
        if (message->message == WM_KEYDOWN && first_press(lparam)) close_picker_window();
        return true;
    }
    if (message->message == WM_KEYDOWN && first_press(lparam)) {
        const HWND target = message->hwnd;
        // Enter loads only from the search box, the destination list or the load button; on Close
        // or a drop-down it keeps its usual meaning.
        if (key == VK_RETURN &&
            (target == s.control(kSearchBox) || target == s.control(kDestinationList) ||
             target == s.control(kLoadButton))) {
            load_picker_selection();
            return true;
        }
        if (key == VK_DOWN && target == s.control(kSearchBox)) {
            // With nothing listed the focus stays in the search box, but the key is consumed all
            // the same.
            if (!s.filtered.empty()) SetFocus(s.control(kDestinationList));
            return true;
        }
    }
    // Gives Tab and the other dialog keys their usual effect in a window that is not a real
    // dialog.
    return IsDialogMessageW(s.window, const_cast<MSG*>(message)) != 0;
}

LRESULT CALLBACK picker_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    PickerWindow& s = picker();
    switch (message) {
    case WM_DESTROY:
        // Also reached when the system destroys the picker with its owner, so the reset belongs
        // here. With the window null, the next opening makes a new one.
        s.open.store(false);
        s.window = nullptr;
        s.controls.fill(nullptr);
        if (s.font) DeleteObject(s.font);
        // Cleared so that the next apply_picker_font does not delete the same handle again.
        s.font = nullptr;
        return 0;
    case WM_SIZE:
        // Still null while CreateWindowExW runs; create_controls lays the window out itself.
        if (s.window) layout_picker_window();
        return 0;
    case WM_ERASEBKGND: {
        RECT client{};
        GetClientRect(window, &client);
        FillRect(reinterpret_cast<HDC>(wparam), &client, GetSysColorBrush(COLOR_BTNFACE));
        // Tells the system that the background has been erased.
        return 1;
    }
    case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        // The smallest size the user can drag to: 500 by 490 at 96 dpi, 750 by 735 at 144.
        info->ptMinTrackSize = {MulDiv(500, s.dpi, 96), MulDiv(490, s.dpi, 96)};
        return 0;
    }
    case WM_COMMAND: {
        LRESULT result = 0;
        on_command(window, wparam, lparam, result);
        return result;
    }
    case WM_CLOSE:
        // Replaces the default, which would destroy the window and lose its search and selection.
        close_picker_window();
        return 0;
    case WM_TIMER:
        if (wparam == kPickerCursorTimer) {
            // Windows timers repeat until killed, and this one is to act once.
            KillTimer(window, kPickerCursorTimer);
            // Its cursor rules (hidden, clipped) apply again with a fresh
            // client-area mouse move.
            if (s.game && IsWindow(s.game))
                PostMessageW(s.game, WM_SETCURSOR, reinterpret_cast<WPARAM>(s.game), 0x2000001);
        } else if (wparam == kPickerStatusTimer) {
            refresh_picker_status();
        }
        return 0;
    case WM_DPICHANGED: {
        // Stored before the window is resized, because the WM_SIZE that follows already lays out
        // with it.
        s.dpi = HIWORD(wparam);
        const RECT* r = reinterpret_cast<const RECT*>(lparam);
        if (r)
            SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
        if (s.window) {
            // The font must be made again at the new scale; the layout after it covers the case
            // where the size did not change.
            apply_picker_font();
            layout_picker_window();
        }
        return 0;
    }
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

} // namespace nx::dev
