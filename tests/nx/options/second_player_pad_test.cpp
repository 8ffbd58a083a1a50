// The second player's pad query: the game's list rebuilt through its own
// routine when the host has two players and the game's list fewer than two
// ids, with the query's registers kept whole.
#include "guest/options_fake.h"
#include "nx/core/dispatch.h"
#include "nx/options/second_player_pad.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;

class SecondPad : public ::testing::Test {
protected:
    void SetUp() override { fk::reset(); }
    void TearDown() override { fk::uninstall(); }
};

TEST_F(SecondPad, RebuildsTheListAndKeepsEveryRegister) {
    fk::script().control[113] = 2;
    fk::set_id_list({7});
    nx::GuestContext ctx;
    std::memcpy(&ctx, &fk::caller(), sizeof ctx);
    ctx.x[0] = 1;
    nx::GuestContext before;
    std::memcpy(&before, &ctx, sizeof before);
    ensure_second_player_pad(&ctx);
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
    ASSERT_EQ(fk::count_calls(fk::kRebuild), 1u);
    EXPECT_EQ(fk::calls()[0].x[0], 2u);
    EXPECT_EQ(fk::calls()[0].x[1], 0u);
    EXPECT_EQ(fk::calls()[0].x[2], 2u);

    // Through the game's query: it reads the rebuilt list with its own X0.
    fk::set_id_list({7});
    fk::rebuilt_ids() = {7, 9};
    fk::rebuild_rewrites() = true;
    fk::caller().x[0] = 1;
    fk::caller().pc = fk::kPadQuery;
    nx::dispatch(&fk::caller());
    EXPECT_EQ(fk::pad_query_seen().x0, 1u);
    EXPECT_EQ(fk::pad_query_seen().ids, 2u);
    EXPECT_EQ(fk::caller().x[0], 1u); // player 2's pad is usable
}

TEST_F(SecondPad, LeavesTheGameAloneOtherwise) {
    struct Case {
        const char* what;
        uint64_t player;
        int64_t players;
        int ids;
        bool present;
        bool reversed;
    };
    const Case cases[] = {
        {"first player", 0, 2, 1, true, false},   {"one host player", 1, 1, 1, true, false},
        {"two ids", 1, 2, 2, true, false},        {"no list", 1, 2, 0, false, false},
        {"begin above end", 1, 2, 0, true, true},
    };
    for (const Case& c : cases) {
        SetUp();
        fk::script().control[113] = c.players;
        if (c.ids == 2)
            fk::set_id_list({3, 4}, c.present);
        else
            fk::set_id_list({3}, c.present);
        if (c.reversed) fk::set_id_list_bounds(fk::kIdArray + 8, fk::kIdArray);
        nx::GuestContext ctx;
        std::memcpy(&ctx, &fk::caller(), sizeof ctx);
        ctx.x[0] = c.player;
        ensure_second_player_pad(&ctx);
        EXPECT_EQ(fk::count_calls(fk::kRebuild), 0u) << c.what;
        EXPECT_EQ(ctx.x[0], c.player) << c.what;
    }
}

} // namespace
