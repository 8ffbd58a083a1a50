// Reads the AVCC form of a test stream that tools/make-movie-streams writes:
// an MP4's avcC record and its length-prefixed samples, one after the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nx::movie {

struct AvccFile {
    std::vector<uint8_t> record;
    std::vector<std::vector<uint8_t>> samples;
};

// False, with `error` saying why, for a missing or malformed file.
bool read_avcc_file(const std::string& path, AvccFile* out, std::string* error);

} // namespace nx::movie
