// The probe's input and output files: read whole, and written through a
// temporary beside them, so a failed write leaves the old file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nx::skinprobe {

bool read_file(const char* path, std::vector<uint8_t>& bytes);
bool write_file(const std::string& path, const uint8_t* bytes, size_t size);
inline bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    return write_file(path, bytes.data(), bytes.size());
}

} // namespace nx::skinprobe
