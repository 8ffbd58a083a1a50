#include "nx/dev/direct_start.h"

#include <gtest/gtest.h>

namespace {

using namespace nx::dev;

DirectStartRequest request_for(uint32_t id) {
    DirectStartRequest r{};
    r.version = 1;
    r.destination_id = id;
    r.difficulty = -1;
    r.reserved_minus_one = -1;
    return r;
}

DirectStartRequest with_standing(uint32_t id, uint32_t standing) {
    DirectStartRequest r = request_for(id);
    r.standing_override = 1;
    r.standing = standing;
    return r;
}

DirectStartRequest with_difficulty(uint32_t id, int32_t difficulty) {
    DirectStartRequest r = request_for(id);
    r.difficulty = difficulty;
    return r;
}

// The catalogue's flags decide: 20101 allows no override, 11001 the
// difficulty only, 100045030 nothing at all; 99999 is no destination.
TEST(DirectStart, RequestsFollowTheCatalogue) {
    auto bad_version = request_for(10101);
    bad_version.version = 2;
    auto bad_reserved = request_for(10101);
    bad_reserved.reserved[3] = 1;
    auto bad_minus_one = request_for(10101);
    bad_minus_one.reserved_minus_one = 0;
    for (const auto& refused :
         {request_for(99999), request_for(0), request_for(100045030), bad_version, bad_reserved,
          bad_minus_one, with_standing(20101, 3), with_difficulty(20101, 1),
          with_standing(11001, 3), with_standing(10101, 256), with_difficulty(10101, 4)})
        EXPECT_FALSE(submit_start_request(refused)) << refused.destination_id;
    EXPECT_EQ(start_pending(), 0);

    ASSERT_TRUE(submit_start_request(with_difficulty(11001, 3)));
    EXPECT_EQ(start_pending(), 1);
    DirectStartStatus status{};
    copy_start_status(&status);
    EXPECT_NE(status.active, 0u);
    EXPECT_EQ(status.destination_id, 11001u);
    EXPECT_STREQ(status.text, "Queued for the scene manager.");
    copy_start_status(nullptr);
    for (const auto& accepted : {with_standing(10101, 255), request_for(20101),
                                 request_for(100450010), request_for(40001)})
        EXPECT_TRUE(submit_start_request(accepted)) << accepted.destination_id;
}

TEST(DirectStart, DevMenuMode) {
    EXPECT_EQ(dev_menu_mode(), 0);
    set_dev_menu_mode(true);
    EXPECT_EQ(dev_menu_mode(), 1);
    set_dev_menu_mode(false);
    EXPECT_EQ(dev_menu_mode(), 0);
}

} // namespace
