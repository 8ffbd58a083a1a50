#include "tests/support/validation_log.h"

#include <cstdio>
#include <string>

#include <windows.h>

#include "nx/core/env_switch.h"

namespace nx::test {
namespace {

// The layer runs on the Unix side and writes to a Unix path; Wine shows the
// Unix root as drive Z:.
std::string log_path() {
    const std::optional<std::string> unix_path = nx::env::value("NX_VK_VALIDATION_LOG");
    if (!unix_path || unix_path->empty()) return {};
    std::string path = "Z:" + *unix_path;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

long long read_offset = 0;

} // namespace

bool validation_log_configured() {
    return !log_path().empty();
}

void remove_validation_log() {
    const std::string path = log_path();
    if (!path.empty()) DeleteFileA(path.c_str());
    read_offset = 0;
}

std::vector<std::string> take_validation_errors() {
    std::vector<std::string> errors;
    const std::string path = log_path();
    if (path.empty()) return errors;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return errors;
    std::string text;
    if (_fseeki64(file, read_offset, SEEK_SET) == 0) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    }
    std::fclose(file);
    // Only whole lines count; a line still being written is read next time.
    const size_t end = text.rfind('\n');
    if (end == std::string::npos) return errors;
    read_offset += static_cast<long long>(end + 1);
    size_t start = 0;
    while (start <= end) {
        const size_t stop = text.find('\n', start);
        const std::string line = text.substr(start, stop - start);
        if (line.find("(ERROR / ") != std::string::npos) errors.push_back(line);
        start = stop + 1;
    }
    return errors;
}

} // namespace nx::test
