// The shader probe's commands (key, reflect, patch, masks), in a unit of their
// own so that a console probe for all of nx/nvn can offer them as one
// subcommand; nvn_shader_probe is the thin executable around them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace nx::probe {

// Runs one command line (`arguments` without the program name). Results go to
// `out`, problems to `err` as "error: ..." lines. 0 on success, 1 when the
// command could not run, 2 for a usage error.
int run_shader_probe(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err);

// The commands and their input and output formats.
void print_shader_probe_help(std::FILE* out);

} // namespace nx::probe
