/*
 * Checks the rules by which the catalogue becomes picker entries, filtered lists, stage and day
 * choices and start requests, with no window or drawing involved. The overlay's entries and the
 * window's differ in character type, so most rules are tried on both. A filter yields indices into
 * the entry vector it was given, and those lead back to destination ids or to a new selection.
 * Some tests rely on the built-in catalogue, while the OwnCatalogue ones swap in kRows first and
 * build their entries afterwards; requests and text conversion are tested without either.
 */
#include "nx/dev/picker_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace nx::dev;

// The indices must come from a search over this same vector. Their order is kept, so comparing the
// result checks the order of the list as well as its contents.
template <class Char>
std::vector<int32_t> ids(const std::vector<PickerEntry<Char>>& entries,
                         const std::vector<size_t>& listed) {
    std::vector<int32_t> out;
    for (size_t i : listed) out.push_back(entries[i].record.destination_id);
    return out;
}

std::vector<std::string> labels(const std::vector<StageChoice>& choices) {
    std::vector<std::string> out;
    for (const StageChoice& c : choices) out.push_back(c.label);
    return out;
}

template <class Entries> bool lists(const Entries& entries, int32_t id) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const auto& e) { return e.record.destination_id == id; });
}

// Passes the search in two forms: split into tokens, and whole in lower case. The second lets a
// complete destination id pick its entry alone.
std::vector<size_t> overlay_search(const std::vector<OverlayEntry>& entries,
                                   const std::string& text, bool cutscenes = false) {
    PickerFilter filter;
    filter.cutscenes = cutscenes;
    std::string folded = text;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return filter_entries(entries, filter, overlay_search_tokens(text), std::string_view(folded));
}

// Hands over no whole text, so an id typed here is matched like any other word.
std::vector<size_t> window_search(const std::vector<WindowEntry>& entries,
                                  const std::wstring& text) {
    return filter_entries(entries, PickerFilter{}, window_search_tokens(text));
}

// --- The built-in catalogue ---

TEST(PickerModel, BothPickersLeaveOutTheEntrySupersededBy10501) {
    const auto overlay = build_overlay_entries();
    const auto window = build_window_entries();
    EXPECT_TRUE(lists(overlay, 10501));
    EXPECT_FALSE(lists(overlay, 5000));
    EXPECT_FALSE(lists(window, 5000));
    EXPECT_TRUE(lists(overlay, 100101011)) << "the overlay lists cutscenes";
    EXPECT_FALSE(std::any_of(window.begin(), window.end(),
                             [](const WindowEntry& e) { return e.record.kind == 9; }));
}

TEST(PickerModel, SearchTokensIgnoreCaseAndRepeatedSpaces) {
    const auto overlay = build_overlay_entries();
    const auto window = build_window_entries();
    const std::vector<int32_t> pairs = {20101, 20102, 20103, 20104};
    for (const char* text : {"zikkar pair", "ZIKKAR  PAIR"}) {
        EXPECT_EQ(ids(overlay, overlay_search(overlay, text)), pairs) << text;
        const std::string narrow(text);
        // Widening byte by byte is enough because the texts are ASCII.
        EXPECT_EQ(ids(window, window_search(window, std::wstring(narrow.begin(), narrow.end()))),
                  pairs)
            << text;
    }
    EXPECT_EQ(ids(window, window_search(window, L" zikkar\t\tpair ")), pairs)
        << "the window splits at any white space";
}

TEST(PickerModel, ATypedIdPicksItsDestinationOnlyInTheOverlay) {
    const auto overlay = build_overlay_entries();
    const auto window = build_window_entries();
    EXPECT_EQ(ids(overlay, overlay_search(overlay, "10101")), std::vector<int32_t>{10101});
    // No cutscene has the id 10101, so the search falls back to looking inside the keys, and
    // 100101011 holds 10101 from its fourth digit on.
    EXPECT_EQ(ids(overlay, overlay_search(overlay, "10101", true)), std::vector<int32_t>{100101011})
        << "no cutscene has that id, so the event whose key holds it stays";

    // The expected list is worked out from the entries' own keys, so it follows the catalogue when
    // floors are added.
    std::vector<int32_t> holding;
    for (const WindowEntry& e : window)
        if (e.key.find(L"10101") != std::wstring::npos) holding.push_back(e.record.destination_id);
    // Without this, two empty lists would compare equal and the check would prove nothing.
    ASSERT_FALSE(holding.empty());
    EXPECT_EQ(ids(window, window_search(window, L"10101")), holding);

    EXPECT_GT(overlay_search(overlay, "101").size(), 1u);
    EXPECT_GT(window_search(window, L"101").size(), 1u);
}

TEST(PickerModel, StageChoicesOfTheBuiltInAreas) {
    const auto window = build_window_entries();
    const auto overlay = build_overlay_entries();
    const std::vector<std::string> books = {"Classic", "Classic Extra", "Remix", "Remix Extra"};
    EXPECT_EQ(labels(stage_choices(window, 8)), books);
    EXPECT_EQ(labels(stage_choices(overlay, 8)), books);
    EXPECT_EQ(labels(stage_choices(window, 6)), (std::vector<std::string>{"Single", "Pair"}));
    EXPECT_TRUE(stage_choices(window, 7).empty());
    EXPECT_TRUE(stage_choices(window, 0).empty());
}

// --- A catalogue with days, stages and cutscenes of its own ---

constexpr CatalogueRow row(int32_t id, int32_t kind, uint32_t flags, int32_t day, int32_t stage,
                           const char* title) {
    // A day or stage of -1 means the row has none. No row made here carries anything in the three
    // trailing pointers.
    return {id, kind, flags, -1, day, stage, 1, title, "About it", nullptr, nullptr, nullptr};
}

// The order matters to the tests: 2001 and 2005 share day and stage with other rows between them,
// the kind 8 rows have stage 3 before stage 1, and the cutscenes are out of day order with an
// undated one first. Adding a row changes the expected lists and the count of 11 in
// TheFiltersCombine.
const CatalogueRow kRows[] = {
    row(5000, 1, kStartable, 5, 5, "Old floor"),
    row(10101, 1, kStartable | kStandingOverride | kDifficultyOverride, 1, 1, "Floor one"),
    row(10102, 1, kStartable, 1, 1, "Floor two"),
    row(10301, 1, kStartable, 3, 3, "Floor three"),
    row(10501, 1, kStartable, 5, 5, "New floor"),
    row(2001, 2, kStartable, 5, 5, "Room a"),
    row(2002, 2, kStartable, 9, -1, "Room b"),
    row(2003, 2, kStartable, -1, 3, "Room c"),
    row(2004, 2, kStartable, -1, -1, "Room d"),
    row(2005, 2, kStartable, 5, 5, "Room e"),
    row(40001, 8, kStartable, -1, 3, "Book floor"),
    row(40002, 8, kStartable, -1, 1, "Book floor"),
    row(30001, 9, kStartable, -1, -1, "Movie late"),
    row(30002, 9, kStartable, 0, -1, "Movie opening"),
    row(100300000, 9, kStartable, 10, -1, "Scene ten"),
    row(100200000, 9, kStartable, 3, -1, "Scene three"),
    row(100100000, 9, kStartable, 1, -1, "Scene one"),
    row(100110000, 9, kStartable, 1, -1, "Scene one again"),
};

struct OwnCatalogue : ::testing::Test {
    void SetUp() override { replace_catalogue_for_test(kRows, std::size(kRows)); }
    // Puts the built-in catalogue back, which the plain PickerModel tests depend on in whatever
    // order they run.
    void TearDown() override { replace_catalogue_for_test(nullptr, 0); }
};

TEST_F(OwnCatalogue, LabelsJoinDayAndStageExceptForStoryPuzzles) {
    const auto window = build_window_entries();
    EXPECT_FALSE(lists(window, 5000));
    EXPECT_EQ(labels(stage_choices(window, 2)),
              (std::vector<std::string>{"Day 5 / Stage 5", "Day 9", "Stage 3"}))
        << "first met order, one choice per pair, no choice for a row of neither";
    // These rows have a day too, but the label leaves it out, and 10101 and 10102 share one choice
    // for stage 1.
    EXPECT_EQ(labels(stage_choices(window, 1)),
              (std::vector<std::string>{"Stage 1", "Stage 3", "Stage 5"}));
    EXPECT_EQ(labels(stage_choices(window, 8)), (std::vector<std::string>{"Remix", "Classic"}));
}

TEST_F(OwnCatalogue, CutsceneDaysRunFromThePrologueWithTheUndatedLast) {
    const auto overlay = build_overlay_entries();
    // The second argument is the cutscene type: 0 for all, 1 for movies, 2 for in-game scenes.
    // Days are sorted as numbers, so 10 comes after 3, and day 0 reads as the prologue.
    const auto all = cutscene_day_choices(overlay, 0);
    EXPECT_EQ(labels(all),
              (std::vector<std::string>{"Prologue", "Day 1", "Day 3", "Day 10", "Other scenes"}));
    EXPECT_EQ(all.back().day, -1);
    EXPECT_EQ(labels(cutscene_day_choices(overlay, 1)),
              (std::vector<std::string>{"Prologue", "Other scenes"}));
    EXPECT_EQ(labels(cutscene_day_choices(overlay, 2)),
              (std::vector<std::string>{"Day 1", "Day 3", "Day 10"}));
}

TEST_F(OwnCatalogue, TheFiltersCombine) {
    const auto overlay = build_overlay_entries();
    const auto window = build_window_entries();
    const auto rooms = stage_choices(window, 2);
    PickerFilter filter;
    filter.area = 2;
    // The filter only points at the choice, so the vector of choices has to outlive it and must
    // not be changed meanwhile.
    filter.stage = &rooms[0]; // day 5, stage 5
    EXPECT_EQ(ids(window, filter_entries(window, filter, {})), (std::vector<int32_t>{2001, 2005}));
    EXPECT_EQ(ids(window, filter_entries(window, filter, {L"room", L"e"})),
              std::vector<int32_t>{2005});

    const auto days = cutscene_day_choices(overlay, 0);
    PickerFilter scenes;
    scenes.cutscenes = true;
    // With cutscenes set, area holds the cutscene type instead of a level area.
    scenes.area = 2;
    scenes.stage = &days[1]; // day 1
    EXPECT_EQ(ids(overlay, filter_entries(overlay, scenes, {})),
              (std::vector<int32_t>{100100000, 100110000}));
    // The day filter stays on day 1, while the two movies have day 0 and no day, so nothing passes
    // both.
    scenes.area = 1;
    EXPECT_TRUE(filter_entries(overlay, scenes, {}).empty()) << "no movie on day 1";
    PickerFilter levels;
    // 18 rows less the superseded 5000 and the six of kind 9 leave 11.
    EXPECT_EQ(filter_entries(overlay, levels, {}).size(), 11u) << "kinds 1 to 8 only";
}

TEST_F(OwnCatalogue, ASelectionThatStaysListedKeepsItsDestination) {
    const auto window = build_window_entries();
    const std::vector<size_t> all = window_search(window, L"");
    const int before = selection_after_rebuild(window, all, 2005);
    ASSERT_GE(before, 0);
    const std::vector<size_t> narrowed = window_search(window, L"room");
    const int after = selection_after_rebuild(window, narrowed, 2005);
    ASSERT_GE(after, 0);
    // Guards the point of the test: in row order 2005 goes from position 8 to 4, so merely keeping
    // the old index would pick something else.
    EXPECT_NE(after, before);
    EXPECT_EQ(window[narrowed[static_cast<size_t>(after)]].record.destination_id, 2005);
    // When the selected destination drops out, the selection falls to the first listed entry; with
    // nothing listed it becomes -1.
    EXPECT_EQ(selection_after_rebuild(window, window_search(window, L"floor"), 2005), 0);
    EXPECT_EQ(selection_after_rebuild(window, window_search(window, L"nothing"), 2005), -1);
}

TEST(PickerModel, ASelectionBecomesARequestOnlyWhereTheRowAllowsIt) {
    DestinationRecord story{};
    story.destination_id = 10101;
    story.flags = kStartable | kStandingOverride | kDifficultyOverride;
    DestinationRecord plain = story;
    plain.flags = kStartable;
    DestinationRecord locked = story;
    // Carries an override flag but not kStartable, so no request may come of it whatever is
    // chosen.
    locked.flags = kStandingOverride;

    // One row per case: the choices made, then the values the request must hold. Overrides the
    // record does not allow come out as 0 for the flag and -1 for difficulty. With the last choice
    // true, the standing is written even so: 64 appears while its flag stays 0.
    struct Case {
        const char* name;
        const DestinationRecord* record;
        PickerChoices choices;
        uint32_t override_flag, standing;
        int32_t difficulty, reserved;
    } cases[] = {
        {"keep", &story, {}, 0, 0, -1, -1},
        {"both chosen", &story, {128u, 2, std::nullopt, false}, 1, 128, 2, -1},
        {"row without overrides", &plain, {128u, 2, std::nullopt, false}, 0, 0, -1, -1},
        {"window writes the value", &plain, {64u, std::nullopt, std::nullopt, true}, 0, 64, -1, -1},
        {"no route bit", &story, {std::nullopt, std::nullopt, 7, true}, 0, 0, -1, -1},
    };
    for (const Case& c : cases) {
        const auto request = picker_request(*c.record, c.choices);
        ASSERT_TRUE(request) << c.name;
        EXPECT_EQ(request->version, 1u) << c.name;
        EXPECT_EQ(request->destination_id, 10101u) << c.name;
        EXPECT_EQ(request->standing_override, c.override_flag) << c.name;
        EXPECT_EQ(request->standing, c.standing) << c.name;
        EXPECT_EQ(request->difficulty, c.difficulty) << c.name;
        EXPECT_EQ(request->reserved_minus_one, c.reserved) << c.name;
        for (uint32_t word : request->reserved) EXPECT_EQ(word, 0u) << c.name;
    }
    DestinationRecord routed = plain;
    // The same choice of 7 that the "no route bit" case drops to -1 gets through once the record
    // has this flag.
    routed.flags |= kRouteChoice;
    EXPECT_EQ(picker_request(routed, {std::nullopt, std::nullopt, 7, true})->reserved_minus_one, 7);
    EXPECT_FALSE(picker_request(locked, {128u, 2, std::nullopt, false})) << "not startable";
}

TEST(PickerModel, TitlesThatAreNoUtf8ReadAsInvalidText) {
    EXPECT_EQ(utf8_to_wide("caf\xc3\xa9", 128), L"caf\u00e9");
    // A lead byte with nothing after it spoils the whole title: the valid part before it is not
    // kept.
    EXPECT_EQ(utf8_to_wide("bad \xc3", 128), L"Invalid text");
    EXPECT_EQ(utf8_to_wide("", 128), L"");
    // Text past the limit is cut off without any mark.
    EXPECT_EQ(utf8_to_wide("abcdef", 3), L"abc");
}

} // namespace
