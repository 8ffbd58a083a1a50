// The puzzle entry: a story floor's start arms it when its checkpoint is
// committed, and the game's puzzle story task must claim it within 12
// seconds, for the same request, destination and game record. The
// start-request state disarms it whenever a request is activated or ends,
// and checks its deadline before every status copy.
//
// Lock order: the start-request mutex may be held while the entry's own
// mutex is taken; the entry never calls into the request state while holding
// its mutex (it asks before taking it and fails the request after).
#pragma once

#include <cstdint>

namespace nx::dev {

inline constexpr uint64_t kPuzzleEntryMs = 12'000;

inline constexpr int32_t kPuzzleEntryExpired = -45;
inline constexpr int32_t kPuzzleIdentityChanged = -46;

// 1 when armed: needs a non-zero serial and record, a reported destination
// of that serial which the puzzle profiles know, and no entry armed already.
int arm_puzzle_entry(uint32_t serial, uint64_t record);
// 1 while armed.
int puzzle_entry_armed();
// The armed word: the reported destination id while armed, else 0.
uint32_t puzzle_entry_value();
void clear_puzzle_entry();
// Disarms, then fails the request with result and text.
void abort_puzzle_entry(int32_t result, const char* text);
// Ends the armed request with a timeout once the deadline has passed.
void check_puzzle_entry_timeout();
// The story task's claim with the game record it found: 1 when the armed
// request, destination and record are the current ones in time. Disarms
// whenever a puzzle destination is reported; a failed claim fails the
// request (-45 late, -46 another request or record).
int accept_puzzle_entry(uint64_t record);

} // namespace nx::dev
