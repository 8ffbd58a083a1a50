// fastprobe's instances command: a script of instance upload registry calls
// over guest memory the script writes, one answer line per step.
#pragma once

#include <string>
#include <vector>

namespace nx::probe {

// words: the script's path. Returns the answer lines, or an "error: ..." line.
std::string instances(const std::vector<std::string>& words);

} // namespace nx::probe
