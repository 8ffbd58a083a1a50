// The puzzle entry: a story floor's start arms it when its checkpoint is
// committed, and the game's puzzle story task must claim it before its
// deadline. The start-request state disarms it whenever a request is
// activated or ends, and checks its deadline before every status copy.
//
// Lock order: the start-request mutex may be held while the entry's own
// mutex is taken; the entry never calls into the request state while holding
// its mutex.
#pragma once

namespace nx::dev {

// Ends the armed request with a timeout once the deadline has passed.
void check_puzzle_entry_timeout();
// Disarms the entry.
void clear_puzzle_entry();
// Nonzero while armed.
int puzzle_entry_armed();

} // namespace nx::dev
