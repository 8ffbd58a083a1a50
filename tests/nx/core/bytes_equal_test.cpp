// The memos' byte-range equality against memcmp: every length around its
// step sizes, with one differing byte at each position that a step or its
// overlapping tail might miss.
#include "nx/core/bytes_equal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(BytesEqual, AgreesWithMemcmpAtEveryLengthAndDifferingByte) {
    const size_t lengths[] = {0,  1,   7,   8,   9,   15,  16,  17,  31,  32,  33,   63,  64,
                              65, 127, 128, 129, 255, 511, 512, 513, 543, 640, 1000, 6592};
    std::vector<uint8_t> a(6592 + 1), b(6592 + 1);
    for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 37 + 11);
    for (size_t n : lengths) {
        // Unaligned starts too: the reads may not assume alignment.
        for (size_t start : {size_t{0}, size_t{1}}) {
            if (start + n > a.size()) continue;
            b = a;
            const uint8_t* x = a.data() + start;
            EXPECT_TRUE(nx::fast::bytes_equal(x, b.data() + start, n)) << n;
            for (size_t at = 0; at < n; ++at) {
                b[start + at] ^= 0x80;
                ASSERT_FALSE(nx::fast::bytes_equal(x, b.data() + start, n))
                    << "length " << n << ", byte " << at;
                b[start + at] ^= 0x80;
            }
            // A byte just past the range is no difference.
            if (start + n < b.size()) {
                b[start + n] ^= 1;
                EXPECT_TRUE(nx::fast::bytes_equal(x, b.data() + start, n)) << n;
            }
        }
    }
}

} // namespace
