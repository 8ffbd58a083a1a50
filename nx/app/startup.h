// The start-up sequence of the program, from the command line to the guest
// boot. Every failure before the boot reports one text and gives status 2.
#pragma once

#include <string>
#include <vector>

namespace nx {

// A usable standard error: a console, a file or a pipe.
bool standard_error_usable();

// "%ls\n" to standard error, then, when show_box is true, an error box
// titled "Vorelin: Solvane".
void report_startup_error(const wchar_t* text, bool show_box);

// Without a pack: the loose assets beside the executable. True when all are
// present, else false with the text to report.
bool check_loose_assets(std::wstring* message);

// Steps after the command line was split: arguments[0] is the program.
// Returns the exit status (2 on any start-up failure, else the boot's result).
int run_startup(const std::vector<std::wstring>& arguments, bool stderr_usable);

// The whole program: what wWinMain returns.
int run_program();

} // namespace nx
