// nvnprobe: drives the graphics layers' real code from the outside. Reads a
// line script and prints one result line per command; never asserts.
#include "nx/core/process_exit.h"
#include "tools/nvnprobe/probe.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace nx::probe {

namespace {

// The function-local static is built on first use, so a ProbeCommands object in another file can
// register during static initialisation, whatever order the files come in. A namespace-scope
// vector might not be constructed yet at that point.
std::vector<ProbeCommand>& table() {
    static std::vector<ProbeCommand> commands;
    return commands;
}

// Help paragraphs wrapped to the console's width, indented.
void print_wrapped(const char* text, size_t indent, size_t width) {
    std::istringstream words(text);
    size_t column = 0;
    for (std::string word; words >> word;) {
        // The 1 is the joining space, and column already includes the indent. With width 78, a
        // 5-letter word at column 72 still fits (72 + 1 + 5 = 78), while at column 73 it starts a
        // new line. A word longer than the width is printed whole on its own line.
        if (column > 0 && column + 1 + word.size() > width) {
            std::printf("\n");
            column = 0;
        }
        if (column == 0) {
            std::printf("%*s%s", static_cast<int>(indent), "", word.c_str());
            column = indent + word.size();
        } else {
            std::printf(" %s", word.c_str());
            column += 1 + word.size();
        }
    }
    std::printf("\n");
}

void print_help() {
    std::printf("usage: nvnprobe [SCRIPT | -c LINE...]\n"
                "Runs a line script (from SCRIPT, the -c lines in order, or standard input) and\n"
                "prints one result line per command. Blank lines and lines starting with '#'\n"
                "are skipped; an unknown or malformed command gives an \"error: ...\" line.\n"
                "Numbers are decimal or 0x-prefixed hexadecimal.\n\nCommands:\n");
    for (const ProbeCommand& command : probe_commands()) {
        std::printf("  %s %s\n", command.name, command.arguments);
        print_wrapped(command.help, 6, 78);
    }
}

std::string run_line(const std::string& line) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    std::vector<std::string> arguments;
    for (std::string word; words >> word;) arguments.push_back(word);
    for (const ProbeCommand& command : probe_commands()) {
        if (name != command.name) continue;
        // Commands with a fixed count index their arguments unchecked because of this test. Those
        // registered with kAnyArguments have to test the size themselves.
        if (command.argument_count != kAnyArguments && arguments.size() != command.argument_count)
            return "error: usage: " + name + " " + command.arguments;
        return command.run(arguments);
    }
    return "error: unknown command " + name;
}

int run_script(std::istream& in) {
    for (std::string line; std::getline(in, line);) {
        // Without this, a blank line of a CRLF script would be just "\r", which the blank test
        // below does not skip, and would run as an unknown command.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        std::printf("%s\n", run_line(line.substr(start)).c_str());
        // Flushed per command, so the results so far are already out if a later command brings the
        // process down.
        std::fflush(stdout);
    }
    // A failed command does not end the script or change this value; callers have to look for
    // "error:" in the printed lines.
    return 0;
}

} // namespace

ProbeCommands::ProbeCommands(std::initializer_list<ProbeCommand> commands) {
    table().insert(table().end(), commands.begin(), commands.end());
}

const std::vector<ProbeCommand>& probe_commands() {
    return table();
}

bool parse_number(const std::string& text, uint64_t& value) {
    // strtoull accepts a sign and would turn "-1" into the largest 64-bit value, so signs are
    // refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    // The value is written before the text is known to be whole: "12z" returns false but leaves 12
    // in it.
    value = std::strtoull(text.c_str(), &end, 0);
    return *end == '\0';
}

} // namespace nx::probe

// Scripts end through finish_process: commands may have started threads (the
// Vulkan driver's), and under Wine a plain exit can hang on a lock one of
// them held.
int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        nx::probe::print_help();
        return 0;
    }
    // Tested before the script-file case, so a lone -c is a usage error and not a file name.
    if (argc >= 2 && std::strcmp(argv[1], "-c") == 0) {
        std::string script;
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "-c") != 0 || i + 1 == argc) {
                std::fprintf(stderr, "nvnprobe: expected -c LINE, see --help\n");
                return 2;
            }
            // Takes the LINE after this -c and steps over it: with "-c A -c B", i goes 1, 2, then
            // 3, 4, and the script becomes "A\nB\n".
            script += argv[++i];
            script += '\n';
        }
        std::istringstream in(script);
        // The checks below rely on finish_process not returning; a -c run with a LINE has argc
        // above 2 and would end in "too many arguments".
        nx::finish_process(nx::probe::run_script(in));
    }
    if (argc == 2) {
        std::ifstream in(argv[1]);
        if (!in) {
            std::fprintf(stderr, "nvnprobe: cannot open %s\n", argv[1]);
            return 2;
        }
        nx::finish_process(nx::probe::run_script(in));
    }
    if (argc > 2) {
        std::fprintf(stderr, "nvnprobe: too many arguments, see --help\n");
        return 2;
    }
    nx::finish_process(nx::probe::run_script(std::cin));
}
