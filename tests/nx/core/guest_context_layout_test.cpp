/*
 * Copies a partly filled GuestContext and compares every byte, any padding included, with the
 * original.
 */
#include "nx/core/guest_context.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(GuestContextLayout, CopiesTakeAllBytes) {
    nx::GuestContext a{};
    a.x[0] = 1;
    a.system_word = 0x1234;
    a.v[31].hi = 0xabcdef;
    nx::GuestContext b = a;
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
}
