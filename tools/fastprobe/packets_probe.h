// fastprobe's packets command: a packet list from a file, walked through the
// game's walk with the environment's switches.
#pragma once

#include <string>
#include <vector>

namespace fastprobe {

// words: the list's path. Returns the answer line, or an "error: ..." line.
std::string packets(const std::vector<std::string>& words);

} // namespace fastprobe
