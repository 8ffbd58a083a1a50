/*
 * Reads a whole file into memory and walks it with one cursor: the letters AVCC, a little-endian
 * 32-bit length and that many record bytes, a 32-bit count, then a length and bytes for each
 * sample. Each length is held against the bytes left before the cursor moves.
 */
#include "tools/movieprobe/avcc_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace nx::movie {

namespace {

bool read_u32(const std::vector<uint8_t>& bytes, size_t* at, uint32_t* value) {
    // The cursor must not be past the end on entry, or this unsigned subtraction would wrap and
    // let the read through.
    if (bytes.size() - *at < 4) return false;
    *value = uint32_t{bytes[*at]} | uint32_t{bytes[*at + 1]} << 8 | uint32_t{bytes[*at + 2]} << 16 |
             uint32_t{bytes[*at + 3]} << 24;
    *at += 4;
    return true;
}

} // namespace

bool read_avcc_file(const std::string& path, AvccFile* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    *out = AvccFile{};
    size_t at = 4;
    uint32_t length = 0, count = 0;
    // The size test comes first, so memcmp has four bytes to read and the cursor starts inside the
    // data.
    if (bytes.size() < 4 || std::memcmp(bytes.data(), "AVCC", 4) != 0 ||
        !read_u32(bytes, &at, &length) || bytes.size() - at < length) {
        *error = path + " is not an AVCC stream";
        return false;
    }
    out->record.assign(bytes.begin() + at, bytes.begin() + at + length);
    at += length;
    if (!read_u32(bytes, &at, &count)) {
        *error = path + " is not an AVCC stream";
        return false;
    }
    for (uint32_t k = 0; k < count; ++k) {
        if (!read_u32(bytes, &at, &length) || bytes.size() - at < length) {
            *error = path + " ends inside a sample";
            return false;
        }
        out->samples.emplace_back(bytes.begin() + at, bytes.begin() + at + length);
        at += length;
    }
    return true;
}

} // namespace nx::movie
