// fastprobe's puzzle command: a script of hook calls on puzzle objects the
// script describes, one answer line per step.
#pragma once

#include <string>
#include <vector>

namespace nx::probe {

// words: the script's path. Returns the answer lines, or an "error: ..." line.
std::string puzzle(const std::vector<std::string>& words);

} // namespace nx::probe
