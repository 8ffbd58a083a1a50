#include "tools/movieprobe/access_units.h"

namespace nx::movie {

namespace {

struct Nal {
    size_t start;   // first byte of its start code (a leading zero included)
    size_t payload; // first byte after the start code
};

std::vector<Nal> find_nals(const uint8_t* b, size_t n) {
    std::vector<Nal> nals;
    for (size_t i = 0; i + 3 <= n; ++i) {
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
        const size_t start = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
        nals.push_back({start, i + 3});
        i += 2;
    }
    return nals;
}

} // namespace

std::vector<AccessUnit> split_access_units(const uint8_t* b, size_t n) {
    std::vector<AccessUnit> units;
    const std::vector<Nal> nals = find_nals(b, n);
    bool open = false, has_picture = false;
    AccessUnit current{};
    for (size_t k = 0; k < nals.size(); ++k) {
        const size_t end = k + 1 < nals.size() ? nals[k + 1].start : n;
        const size_t at = nals[k].payload;
        if (at >= end) continue;
        const int type = b[at] & 0x1f;
        const bool slice = type == 1 || type == 5;
        // first_mb_in_slice is the slice header's first Exp-Golomb code: 0 is
        // a lone 1 bit, so a set top bit opens a new picture.
        const bool first_slice = slice && at + 1 < end && (b[at + 1] & 0x80);
        // Delimiters, SEI, parameter sets and prefix units after a picture,
        // or a picture's first slice, begin the next access unit.
        const bool begins = type == 9 || type == 6 || type == 7 || type == 8 ||
                            (type >= 14 && type <= 18) || first_slice;
        if (open && has_picture && begins) {
            units.push_back(current);
            open = false;
            has_picture = false;
        }
        if (!open) {
            current = {nals[k].start, 0};
            open = true;
        }
        current.length = end - current.offset;
        if (slice) has_picture = true;
    }
    if (open) units.push_back(current);
    return units;
}

} // namespace nx::movie
