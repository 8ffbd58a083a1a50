/*
 * Turns catalogue records into searchable picker entries, narrows them by area, stage or day and
 * search text, and builds a start request from a chosen one. The build functions copy the records
 * and give each a folded key; filter_entries looks for folded tokens in those keys and returns
 * positions, not copies. A caller must therefore keep the entry vector unchanged while it uses
 * such a list. Nothing here keeps state between calls, and templates over the character type serve
 * both the narrow and the wide picker with the same rules.
 */
#include "nx/dev/picker_model.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>

namespace nx::dev {
namespace {

constexpr int32_t kSupersededEntry = 5000;
constexpr int32_t kSupersedingEntry = 10501;
constexpr int32_t kMovieOrEvent = static_cast<int32_t>(DestinationKind::MovieOrEvent);

// Indexed by kind, so the order must follow the kind numbers.
constexpr std::string_view kOverlayAreas[] = {
    "All areas",          "Story puzzles", "Hub",       "Landings", "Rooms",
    "Earned checkpoints", "Zikkar",        "Vasternum", "Kelderix", "Cutscenes",
};
constexpr std::wstring_view kWindowAreas[] = {
    L"All destinations",   L"Puzzles", L"Hub",       L"Landings", L"Rooms",
    L"Earned checkpoints", L"Zikkar",  L"Vasternum", L"Kelderix",
};

template <class Char> Char fold(Char c) {
    // Changes A to Z and nothing else, so the bytes of a multi-byte UTF-8 character pass through
    // intact. Keys and search tokens must both go through it, or the plain substring search would
    // miss on case.
    return c >= Char('A') && c <= Char('Z') ? Char(c - 'A' + 'a') : c;
}

template <class Char> std::basic_string<Char> folded(std::basic_string_view<Char> text) {
    std::basic_string<Char> out(text);
    for (Char& c : out) c = fold(c);
    return out;
}

template <class Char> std::basic_string<Char> widen_ascii(std::string_view text) {
    return std::basic_string<Char>(text.begin(), text.end());
}

template <class Char> std::basic_string<Char> key_of(const DestinationRecord& record);

template <> std::string key_of<char>(const DestinationRecord& record) {
    std::string key = std::to_string(record.destination_id);
    key += ' ';
    key += overlay_area_name(record.kind);
    key += ' ';
    // The title may fill its array without a NUL, so its length is bounded by the array. A row
    // with id 12, kind 2 and title "Main" gets the key "12 hub main".
    key += std::string_view(record.title, strnlen(record.title, sizeof record.title));
    return folded<char>(key);
}

template <> std::wstring key_of<wchar_t>(const DestinationRecord& record) {
    std::wstring key = std::to_wstring(record.destination_id);
    key += L' ';
    key += window_area_name(record.kind);
    key += L' ';
    key += utf8_to_wide(record.title, sizeof record.title);
    return folded<wchar_t>(key);
}

template <class Char>
std::vector<PickerEntry<Char>> build_entries(int32_t last_kind, bool version_one_only) {
    std::vector<PickerEntry<Char>> entries;
    const size_t count = std::min(destination_count(), kPickerEntryLimit);
    bool superseded = false;
    for (size_t i = 0; i < count; ++i) {
        PickerEntry<Char> entry{};
        if (!copy_destination(i, &entry.record)) continue;
        // Kind 0 stands for "all" in the filters, so no listed row may carry it.
        if (entry.record.kind < 1 || entry.record.kind > last_kind) continue;
        if (version_one_only && entry.record.version != 1) continue;
        // Noted only for a row that passed the tests above, so the older entry goes only from a
        // list that holds its successor.
        superseded = superseded || entry.record.destination_id == kSupersedingEntry;
        entries.push_back(std::move(entry));
    }
    // Done after the loop because the two entries may come in either order.
    if (superseded)
        std::erase_if(entries, [](const PickerEntry<Char>& e) {
            return e.record.destination_id == kSupersededEntry;
        });
    // Keys are made last, so none is built for an entry just removed.
    for (PickerEntry<Char>& e : entries) e.key = key_of<Char>(e.record);
    return entries;
}

// Negative day or stage means the row has none. Day 2 with stage 3 reads "Day 2 / Stage 3", day -1
// with stage 3 reads "Stage 3", and a direct puzzle leaves its day out.
std::string stage_label(int32_t kind, int32_t day, int32_t stage) {
    if (kind == static_cast<int32_t>(DestinationKind::ZikkarStage))
        return stage == 1 ? "Single" : "Pair";
    if (kind == static_cast<int32_t>(DestinationKind::KelderixFloor) && stage >= 1 && stage <= 4)
        return std::string(kelderix_book_name(stage));
    std::string label;
    if (day >= 0 && kind != static_cast<int32_t>(DestinationKind::DirectPuzzle))
        label = "Day " + std::to_string(day);
    if (stage >= 0) {
        if (!label.empty()) label += " / ";
        label += "Stage " + std::to_string(stage);
    }
    return label;
}

template <class Char> bool is_space(Char c);
template <> bool is_space<char>(char c) {
    return c == ' ';
}
template <> bool is_space<wchar_t>(wchar_t c) {
    return std::iswspace(static_cast<wint_t>(c)) != 0;
}

template <class Char>
std::vector<std::basic_string<Char>> tokens_of(std::basic_string_view<Char> text) {
    std::vector<std::basic_string<Char>> tokens;
    std::basic_string<Char> current;
    for (Char c : text) {
        if (is_space(c)) {
            if (!current.empty()) tokens.push_back(std::move(current));
            // Clearing brings the moved-from string back to a known empty state before it is used
            // again.
            current.clear();
        } else {
            current += fold(c);
        }
    }
    // The last token has no space after it to end it. "  Hub 12" gives "hub" and "12"; blank text
    // gives no tokens, which filter_entries takes as a match for every key.
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

} // namespace

std::string_view overlay_area_name(int32_t kind) {
    return kind >= 0 && kind <= 9 ? kOverlayAreas[kind] : std::string_view();
}

std::wstring_view window_area_name(int32_t kind) {
    return kind >= 0 && kind <= 8 ? kWindowAreas[kind] : std::wstring_view();
}

std::string_view kelderix_book_name(int32_t stage) {
    constexpr std::string_view books[] = {"Classic", "Classic Extra", "Remix", "Remix Extra"};
    return stage >= 1 && stage <= 4 ? books[stage - 1] : std::string_view();
}

std::vector<OverlayEntry> build_overlay_entries() {
    return build_entries<char>(kMovieOrEvent, false);
}

std::vector<WindowEntry> build_window_entries() {
    return build_entries<wchar_t>(kMovieOrEvent - 1, true);
}

std::wstring utf8_to_wide(const char* text, size_t limit) {
    if (!text) return {};
    const int length = static_cast<int>(strnlen(text, limit));
    if (length == 0) return {};
    // The first call only measures. The length is passed explicitly, so no terminator is counted,
    // and the flag makes a malformed sequence fail with 0 instead of being replaced. A character
    // cut in two by the limit counts as malformed too.
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, nullptr, 0);
    if (units <= 0) return L"Invalid text";
    std::wstring wide(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, wide.data(), units);
    return wide;
}

std::vector<std::string> overlay_search_tokens(std::string_view text) {
    return tokens_of<char>(text);
}

std::vector<std::wstring> window_search_tokens(std::wstring_view text) {
    return tokens_of<wchar_t>(text);
}

template <class Char>
std::vector<StageChoice> stage_choices(const std::vector<PickerEntry<Char>>& entries,
                                       int32_t area) {
    std::vector<StageChoice> choices;
    if (area == 0 || area == static_cast<int32_t>(DestinationKind::VasternumStage)) return choices;
    for (const PickerEntry<Char>& e : entries) {
        const DestinationRecord& r = e.record;
        // A row with neither day nor stage offers nothing to choose; it is listed under "All".
        if (r.kind != area || (r.day < 0 && r.stage < 0)) continue;
        // Day and stage together identify a choice, so Day 1 / Stage 2 and Day 2 / Stage 2 stay
        // separate.
        const bool known = std::any_of(choices.begin(), choices.end(), [&](const StageChoice& c) {
            return c.day == r.day && c.stage == r.stage;
        });
        if (!known) choices.push_back({r.day, r.stage, stage_label(r.kind, r.day, r.stage)});
    }
    return choices;
}

std::vector<StageChoice> cutscene_day_choices(const std::vector<OverlayEntry>& entries,
                                              int32_t type) {
    std::vector<StageChoice> choices;
    for (const OverlayEntry& e : entries) {
        const DestinationRecord& r = e.record;
        if (r.kind != kMovieOrEvent) continue;
        // For type 1 a row is skipped unless it is a movie, for type 2 if it is one: id 30005
        // passes under 1 and fails under 2.
        if (type != 0 && (type == 1) != is_movie_destination(r.destination_id)) continue;
        const bool known = std::any_of(choices.begin(), choices.end(),
                                       [&](const StageChoice& c) { return c.day == r.day; });
        if (known) continue;
        std::string label = r.day < 0    ? "Other scenes"
                            : r.day == 0 ? "Prologue"
                                         : "Day " + std::to_string(r.day);
        // The stage is a filler, as filter_entries compares only the day for cutscenes.
        choices.push_back({r.day, -1, std::move(label)});
    }
    std::stable_sort(choices.begin(), choices.end(),
                     [](const StageChoice& a, const StageChoice& b) {
                         // When just one of the two has no day, it goes after the other. Days 2,
                         // -1, 0 come out as 0, 2, -1.
                         if ((a.day < 0) != (b.day < 0)) return b.day < 0;
                         return a.day < b.day;
                     });
    return choices;
}

template <class Char>
std::vector<size_t> filter_entries(const std::vector<PickerEntry<Char>>& entries,
                                   const PickerFilter& filter,
                                   const std::vector<std::basic_string<Char>>& tokens,
                                   std::optional<std::string_view> exact_text) {
    std::vector<size_t> listed;
    for (size_t i = 0; i < entries.size(); ++i) {
        const DestinationRecord& r = entries[i].record;
        // The two tabs never mix: one takes the cutscene kind alone, the other the kinds below it.
        if (filter.cutscenes ? r.kind != kMovieOrEvent : (r.kind < 1 || r.kind >= kMovieOrEvent))
            continue;
        if (filter.area != 0) {
            if (filter.cutscenes) {
                if ((filter.area == 1) != is_movie_destination(r.destination_id)) continue;
            } else if (r.kind != filter.area) {
                continue;
            }
        }
        if (filter.stage) {
            if (r.day != filter.stage->day) continue;
            if (!filter.cutscenes && r.stage != filter.stage->stage) continue;
        }
        const std::basic_string<Char>& key = entries[i].key;
        // Tokens may match anywhere in the key and in any order, so "12 hub" and "hub 12" find the
        // same rows.
        const bool matches = std::all_of(tokens.begin(), tokens.end(), [&](const auto& token) {
            return key.find(token) != std::basic_string<Char>::npos;
        });
        if (!matches) continue;
        // A typed id picks that destination alone, even where other keys
        // (an event's title naming the floor) contain the same digits.
        if (exact_text && *exact_text == std::to_string(r.destination_id)) return {i};
        listed.push_back(i);
    }
    return listed;
}

template <class Char>
int selection_after_rebuild(const std::vector<PickerEntry<Char>>& entries,
                            const std::vector<size_t>& listed, std::optional<int32_t> remembered) {
    // The result is a row of the listed positions, not a position in the entries: with 4, 7 and 9
    // listed and entry 7 remembered it is 1.
    if (listed.empty()) return -1;
    if (remembered)
        for (size_t row = 0; row < listed.size(); ++row)
            if (entries[listed[row]].record.destination_id == *remembered)
                return static_cast<int>(row);
    return 0;
}

std::optional<DirectStartRequest> picker_request(const DestinationRecord& record,
                                                 const PickerChoices& choices) {
    if (!(record.flags & kStartable)) return std::nullopt;
    DirectStartRequest request{};
    request.version = 1;
    request.destination_id = static_cast<uint32_t>(record.destination_id);
    const bool override_standing = (record.flags & kStandingOverride) && choices.standing;
    request.standing_override = override_standing ? 1 : 0;
    // A standing the record cannot override is still written if the caller asks for it, but with
    // standing_override at 0. Otherwise the field keeps its zero.
    if (choices.standing && (override_standing || choices.standing_without_override))
        request.standing = *choices.standing;
    // -1 stands for no choice, and is also sent when the record lacks the flag, whatever was
    // chosen.
    request.difficulty =
        (record.flags & kDifficultyOverride) && choices.difficulty ? *choices.difficulty : -1;
    request.reserved_minus_one =
        (record.flags & kRouteChoice) && choices.route ? *choices.route : -1;
    return request;
}

// The templates are defined in this source file, so both character types must be instantiated here
// for other sources to link against them.
template std::vector<StageChoice> stage_choices(const std::vector<OverlayEntry>&, int32_t);
template std::vector<StageChoice> stage_choices(const std::vector<WindowEntry>&, int32_t);
template std::vector<size_t> filter_entries(const std::vector<OverlayEntry>&, const PickerFilter&,
                                            const std::vector<std::string>&,
                                            std::optional<std::string_view>);
template std::vector<size_t> filter_entries(const std::vector<WindowEntry>&, const PickerFilter&,
                                            const std::vector<std::wstring>&,
                                            std::optional<std::string_view>);
template int selection_after_rebuild(const std::vector<OverlayEntry>&, const std::vector<size_t>&,
                                     std::optional<int32_t>);
template int selection_after_rebuild(const std::vector<WindowEntry>&, const std::vector<size_t>&,
                                     std::optional<int32_t>);

} // namespace nx::dev
