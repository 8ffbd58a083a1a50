// The probe's character-model mirror command.
#pragma once

#include <string>
#include <vector>

namespace fastprobe {

// Runs the steps (separated by ';') of one mirror line; one answer line each.
std::string mirror(const std::vector<std::string>& words);

} // namespace fastprobe
