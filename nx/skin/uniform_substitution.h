// The mark a uniform fast path leaves when it replaced a dispatch's data, for
// the dispatch's statistics: it sets the dispatch's substitution mark, and
// each one is counted, per process. Noted on the replay thread only.
#pragma once

#include <cstdint>

namespace nx::nvn::replay {

void note_uniform_substitution();
// How many substitutions were noted so far.
uint64_t uniform_substitutions_noted();

} // namespace nx::nvn::replay
