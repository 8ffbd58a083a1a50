// The probe's command table. Each folder of nx/nvn adds its commands from a
// static object in its own file; the probe runs a line script of them and
// prints one result line per command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace nx::probe {

inline constexpr size_t kAnyArguments = ~size_t{0};

struct ProbeCommand {
    const char* name;
    const char* arguments; // as --help shows them
    const char* help;      // what it does and what its result line holds
    size_t argument_count; // kAnyArguments: the command checks them itself
    std::string (*run)(const std::vector<std::string>& arguments);
};

class ProbeCommands {
public:
    ProbeCommands(std::initializer_list<ProbeCommand> commands);
};

const std::vector<ProbeCommand>& probe_commands();

// Whole-text unsigned number (decimal, or hex after 0x); false otherwise.
bool parse_number(const std::string& text, uint64_t& value);

} // namespace nx::probe
