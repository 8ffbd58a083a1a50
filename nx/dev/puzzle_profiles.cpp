/*
 * Holds a constant table of puzzle script rows and looks them up by destination id. Lookups first
 * translate the id, then scan whichever table is current: the built-in one, or a replacement
 * published through two atomics.
 */
#include "nx/dev/puzzle_profiles.h"

#include <atomic>

namespace nx::dev {
namespace {

constexpr uint32_t kFifthDayStart = 5000;
constexpr uint32_t kFifthDayFirstFloor = 10501;
constexpr uint32_t kFirstFixtureFloor = 11001;
constexpr uint32_t kLastFixtureFloor = 11004;

// The verified variants taken from the game data at hand; the others are
// added as their scripts are measured.
constexpr PuzzleProfile kProfiles[] = {
    {10101, 1, 1, 0, 9, 12, 13, 715, 955, 60, 208, 2, 144, 0, 0xe57dd6b68f757660, "story_day_01",
     nullptr},
    {10201, 2, 1, 1, 32, 35, 36, 2007, 2247, 136, 336, 6, 144, 0, 0x63be797118a4753b,
     "story_day_02", nullptr},
    {10501, 5, 1, 9, 61, 64, 65, 924, 1164, 139, 368, 7, 144, 0, 0x3325b7e5f2a138fa, "story_day_05",
     nullptr},
    {10906, 9, 6, 31, 206, 209, 210, 7580, 7820, 1371, 2096, 61, 144, 0, 0x9bd37dd542581ec8,
     "story_day_09", nullptr},
    {11001, 10, 1, 32, 26, 29, 30, 3460, 3700, 645, 880, 23, 144, 0, 0x50de60dae913c2a0,
     "story_day_10", nullptr},
};

std::atomic<const PuzzleProfile*> test_rows{nullptr};
std::atomic<size_t> test_count{0};

} // namespace

std::span<const PuzzleProfile> puzzle_profiles() {
    // A null pointer selects the built-in table, so the count matters only for a replacement.
    if (const PuzzleProfile* rows = test_rows.load(std::memory_order_acquire))
        return {rows, test_count.load(std::memory_order_acquire)};
    return kProfiles;
}

uint32_t profile_destination(uint32_t id) {
    return id == kFifthDayStart ? kFifthDayFirstFloor : id;
}

// Scans in table order, so the first of several variants wins. Id 5000 finds the 10501 row, while
// an id without a row, such as 10502 in the built-in table, gives null, which keeps a puzzle entry
// from being armed.
const PuzzleProfile* first_puzzle_profile(uint32_t id) {
    const uint32_t wanted = profile_destination(id);
    if (wanted == 0) return nullptr;
    for (const PuzzleProfile& row : puzzle_profiles())
        if (row.destination_id == wanted) return &row;
    return nullptr;
}

// Both ends are included: 11001 and 11004 qualify, 10906 does not.
bool is_fixture_floor(const PuzzleProfile& row) {
    return row.destination_id >= kFirstFixtureFloor && row.destination_id <= kLastFixtureFloor;
}

void replace_puzzle_profiles_for_test(const PuzzleProfile* rows, size_t count) {
    // The count is stored before the pointer, so a reader that acquires the new pointer also sees
    // the count stored for it.
    test_count.store(rows ? count : 0, std::memory_order_release);
    test_rows.store(rows, std::memory_order_release);
}

} // namespace nx::dev
