// What the two destination pickers share: which catalogue rows they list, the
// search key each row is found by, the area and stage/day filters with their
// labels, how a selection survives a new filter and how a chosen row becomes a
// start request. The overlay keeps its copy in UTF-8 bytes and the picker
// window in UTF-16, so the model is written once over the character type.
#pragma once

#include "nx/dev/catalogue.h"
#include "nx/dev/direct_start.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nx::dev {

// The catalogue rows read at most; the catalogue is far smaller.
inline constexpr size_t kPickerEntryLimit = 4096;

// One listed destination and the lower-case text it is searched by.
template <class Char> struct PickerEntry {
    DestinationRecord record;
    std::basic_string<Char> key;
};
using OverlayEntry = PickerEntry<char>;
using WindowEntry = PickerEntry<wchar_t>;

// One option of the stage (or day) filter after its "All". The labels are
// plain ASCII, so the window widens them as they are.
struct StageChoice {
    int32_t day;
    int32_t stage;
    std::string label;
};

// The area names by kind, index 0 standing for every kind.
std::string_view overlay_area_name(int32_t kind);
std::wstring_view window_area_name(int32_t kind);
// "Classic", "Classic Extra", "Remix", "Remix Extra" for books 1 to 4.
std::string_view kelderix_book_name(int32_t stage);

// Movies have ids 30000 to 39999; the other cutscenes are in-game scenes.
inline bool is_movie_destination(int32_t id) {
    return id >= 30000 && id <= 39999;
}

// The rows of the catalogue each picker lists, in catalogue order: the
// overlay every kind 1 to 9, the window kinds 1 to 8 of version 1. Where the
// catalogue holds destination 10501, the older entry 5000 it supersedes is
// left out.
std::vector<OverlayEntry> build_overlay_entries();
std::vector<WindowEntry> build_window_entries();

// UTF-8 up to its NUL or `limit` bytes as UTF-16; a text with an invalid
// sequence becomes "Invalid text".
std::wstring utf8_to_wide(const char* text, size_t limit);

// The search text folded to lower case (ASCII letters only) and split into
// its non-empty tokens: at spaces for the overlay, at any white space for the
// window.
std::vector<std::string> overlay_search_tokens(std::string_view text);
std::vector<std::wstring> window_search_tokens(std::wstring_view text);

// The stage choices of an area, in the order first met; none for every kind
// (0) and for the Vasternum stages (7), which have no stages to choose.
template <class Char>
std::vector<StageChoice> stage_choices(const std::vector<PickerEntry<Char>>& entries, int32_t area);
// The overlay's day choices of its cutscenes tab for a cutscene type (0 all,
// 1 movies, 2 in-game scenes): by day, with the scenes of no day last.
std::vector<StageChoice> cutscene_day_choices(const std::vector<OverlayEntry>& entries,
                                              int32_t type);

struct PickerFilter {
    bool cutscenes = false; // the overlay's Cutscenes tab; else the level kinds 1 to 8
    int32_t area = 0;       // a kind, or for cutscenes the type; 0 all
    // The chosen stage or day; null for "All". For cutscenes only its day counts.
    const StageChoice* stage = nullptr;
};

// The positions in `entries` that pass the filter and every token, in entry
// order. `exact_text`, when given (the overlay's whole folded search text),
// narrows the list to the one entry whose id it spells.
template <class Char>
std::vector<size_t> filter_entries(const std::vector<PickerEntry<Char>>& entries,
                                   const PickerFilter& filter,
                                   const std::vector<std::basic_string<Char>>& tokens,
                                   std::optional<std::string_view> exact_text = std::nullopt);

// The row to select after a rebuild: that of the remembered destination when
// it is still listed, else the first; -1 for an empty list.
template <class Char>
int selection_after_rebuild(const std::vector<PickerEntry<Char>>& entries,
                            const std::vector<size_t>& listed, std::optional<int32_t> remembered);

// The standing values of the overlay's choices 1 to 9, and the difficulty
// values of the choices 1 to 4 ("Hard" to "Assist").
inline constexpr uint32_t kStandingChoiceValues[9] = {0, 32, 64, 96, 128, 160, 192, 224, 255};
inline constexpr const char* kDifficultyChoiceNames[4] = {"Hard", "Normal", "Easy", "Assist"};

struct PickerChoices {
    std::optional<uint32_t> standing;  // none: keep the checkpoint's
    std::optional<int32_t> difficulty; // none: keep the checkpoint's
    std::optional<int32_t> route;      // none: the reserved word stays -1
    // The window writes a chosen standing even where the row cannot override it.
    bool standing_without_override = false;
};
// The route bit of a record's flags; no catalogue row sets it.
inline constexpr uint32_t kRouteChoice = 1u << 3;

// The request that starts `record` with these choices; none for a record that
// cannot be started.
std::optional<DirectStartRequest> picker_request(const DestinationRecord& record,
                                                 const PickerChoices& choices);

} // namespace nx::dev
