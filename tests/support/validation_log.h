// The validation layer's log of a Vulkan test run. Tests of code that has no
// debug messenger of its own read the errors the layer wrote there.
#pragma once

#include <string>
#include <vector>

namespace nx::test {

// Whether the run names a layer log (nx_test(... VULKAN) does).
bool validation_log_configured();

// Error lines the layer has written since the last call.
std::vector<std::string> take_validation_errors();

// Removes the log, so that a child process about to run begins it anew; the
// next take_validation_errors reads from its start.
void remove_validation_log();

} // namespace nx::test
