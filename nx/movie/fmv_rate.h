// The presentation rate the movie player asks for while one of the game's
// story movies plays.
#pragma once

#include <cstdint>

namespace nx::movie {

// The rate (frames per second) while a recognised movie plays and its
// deadline has not passed; 0 otherwise. No movie is recognised yet, so 0.
int32_t fmv_override_rate();

} // namespace nx::movie
