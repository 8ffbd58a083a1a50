/*
 * Checks that a script's header fields agree with each other and with a given shape, then hashes
 * its leading bytes. shape_of_script reads the shape out of a script's header, and
 * hash_story_script tests a script against such a shape. Nothing is hashed until all the header
 * and trailer tests have passed.
 */
#include "nx/dev/story_script.h"

#include <cstring>

namespace nx::dev {
namespace {

constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325;
constexpr uint64_t kPrime = 0x100000001b3;
constexpr uint32_t kHeaderBytes = 112;
constexpr uint32_t kTrailerTag = 0x12345678;
constexpr uint32_t kTrailerVersion = 0x10000;
constexpr uint32_t kTrailerBytes = 12;
constexpr uint64_t kNoSkip = ~uint64_t{0};

template <typename T> T at(const uint8_t* p, uint64_t offset) {
    T value;
    std::memcpy(&value, p + offset, sizeof value);
    return value;
}

} // namespace

ScriptShape shape_of_script(const uint8_t* script, size_t length) {
    ScriptShape shape{0, 0, 0, static_cast<uint32_t>(length > UINT32_MAX ? UINT32_MAX : length)};
    if (!script || length < kHeaderBytes) return shape;
    shape.size_word = at<uint32_t>(script, 4);
    shape.header72 = at<uint32_t>(script, 72);
    shape.code_offset = at<uint32_t>(script, 76);
    return shape;
}

const char* hash_story_script(const uint8_t* script, size_t length, const ScriptShape& shape,
                              uint64_t* hash) {
    const uint64_t a = shape.size_word, b = shape.code_offset, c = shape.header72;
    const uint64_t hashed = shape.hashed_bytes;
    if (!script || !hash) return "no script";
    // The two length tests come before any read: with at least 112 bytes present, the fields up to
    // +95 can be read.
    if (hashed < kHeaderBytes || hashed < a || a < b) return "the hashed count does not fit";
    if (length < hashed) return "the script is shorter than the hashed count";
    if (at<uint32_t>(script, 4) != a || at<uint32_t>(script, 72) != c ||
        at<uint32_t>(script, 76) != b || at<uint32_t>(script, 80) != 3 ||
        at<uint32_t>(script, 84) != 1)
        return "the header fields differ";
    const uint64_t d = at<uint32_t>(script, 88), n = at<uint32_t>(script, 92);
    // A code offset of 112 and a count of 10 at +72 give n = 112 + 4 * 10 = 152, so a size word of
    // 164 leaves d = 12 bytes for a trailer at 152.
    if (a < n || d != a - n || 4 * c + b != n) return "the header's sizes disagree";
    uint64_t skip = kNoSkip;
    if (d != 0) {
        // d >= 12 keeps the trailer inside the size word, so inside the bytes.
        if (d < kTrailerBytes) return "the trailer is too short";
        if (at<uint32_t>(script, n) != kTrailerTag ||
            at<uint32_t>(script, n + 4) != kTrailerVersion || script[n + 8] != 0 ||
            script[n + 9] > 1 || at<uint16_t>(script, n + 10) != 0)
            return "the trailer differs";
        skip = n + 9;
    }
    uint64_t h = kOffsetBasis;
    for (uint64_t i = 0; i < hashed; ++i) {
        // The skipped byte still takes its multiply, so it hashes like a zero and the bytes after
        // it keep their place.
        if (i != skip) h ^= script[i];
        h *= kPrime;
    }
    *hash = h;
    return nullptr;
}

} // namespace nx::dev
