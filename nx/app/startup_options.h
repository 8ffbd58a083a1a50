// The program's command line: a developer destination or the developer menu,
// and the path of a shared asset pack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nx {

struct StartupOptions {
    uint32_t destination_id = 0; // 0: none
    bool dev_menu = false;
    std::wstring pack_path; // full path; empty when none was given
};

// Walks the arguments from index 1. Null on success, else the text to report.
// A relative pack path is resolved against the current directory.
const wchar_t* parse_startup_options(const std::vector<std::wstring>& arguments,
                                     StartupOptions* options);

} // namespace nx
