/*
 * Reads a whole file into a byte vector, and replaces a file by filling a .tmp neighbour and
 * moving it over the target, deleting the neighbour if the write or the move fails.
 */
#include "tools/skinprobe/probe_files.h"

#include <windows.h>

#include <fstream>
#include <iterator>

namespace nx::skinprobe {

bool read_file(const char* path, std::vector<uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_file(const std::string& path, const uint8_t* bytes, size_t size) {
    const std::string temporary = path + ".tmp";
    {
        // The inner block closes the stream before the move, which Windows would refuse on a file
        // still open here.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
        if (!out.flush()) {
            out.close();
            DeleteFileA(temporary.c_str());
            return false;
        }
    }
    if (!MoveFileExA(temporary.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace nx::skinprobe
