// The verified profiles of the game's story puzzle scripts: one row per
// verified variant of a floor's script, grouped by destination in id order.
// A story puzzle start is checked against the rows of its destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nx::dev {

struct PuzzleProfile {
    uint32_t destination_id;
    uint32_t stage; // the story day
    uint32_t floor;
    uint32_t time_index;     // matched against the game record's time
    uint32_t entry_position; // the script position at which the floor's play begins
    uint32_t entry_plus_3;
    uint32_t entry_plus_4;
    uint32_t size_word;    // header u32 at +4
    uint32_t hashed_bytes; // how many script bytes the hash covers
    uint32_t header72;     // header u32 at +72
    uint32_t code_offset;  // header u32 at +76
    uint32_t header56;     // header u32 at +56
    uint32_t name_offset;  // header u32 at +60
    uint32_t zero;
    uint64_t hash;
    const char* script_name; // "story_day_NN", 13 bytes with the terminator
    const char* digest;      // of the script file; informational, never read
};
static_assert(sizeof(PuzzleProfile) == 80);
static_assert(offsetof(PuzzleProfile, hash) == 56);
static_assert(offsetof(PuzzleProfile, script_name) == 64);

inline constexpr size_t kScriptNameBytes = 13;

// The rows, in table order.
std::span<const PuzzleProfile> puzzle_profiles();
// The id the rows know a destination by: the fifth day's first floor is
// also started as 5000.
uint32_t profile_destination(uint32_t id);
// The first row of the destination (after profile_destination), or null.
const PuzzleProfile* first_puzzle_profile(uint32_t id);
// The fixture floors play on the fixture route; every other floor off it.
bool is_fixture_floor(const PuzzleProfile& row);

// Test seam: `rows` in place of the built-in table (null: the built-in one
// again); they must outlive their use.
void replace_puzzle_profiles_for_test(const PuzzleProfile* rows, size_t count);

} // namespace nx::dev
