// The skinning-palette entry in front of the fast paths' chain memo: which
// palettes the memo may replace, and that a replacement is noted for the
// dispatch's statistics.
#include "nx/fast/chain_memo.h"
#include "nx/nvn/queue/queue.h"
#include "nx/pace/skin_palette.h"
#include "nx/skin/uniform_substitution.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace nx::pace;

// The stamp a replayed submission carries, in place of the replay thread's
// own (there is no replay here): what the entry hands on, it hands to the
// real memo with this word.
PacingWord g_stamp = 0;
struct Seen {
    uint64_t frame;
    PacingWord word;
    uint64_t key;
};
std::vector<Seen> seen;
int makes = 0;

void* make_memo() {
    ++makes;
    return nx::fast::make_chain_uniform_memo();
}
const void* lookup_with_stamp(void* memo, const void* block, uint64_t size, uint64_t frame,
                              PacingWord word, uint64_t key) {
    seen.push_back({frame, word, key});
    return nx::fast::chain_uniform_memo_lookup_erased(memo, block, size, frame, g_stamp, key);
}

TEST(SkinPalette, OnlyShortFramePalettesOfTheChainSizeAreReplaced) {
    nx::nvn::set_chain_uniform_memo_hooks({make_memo, lookup_with_stamp});
    std::vector<uint8_t> palette(nx::fast::kChainPaletteBytes);

    struct Case {
        const char* name;
        uint64_t size;
        PacingWord stamp;
        bool replaced;
    } cases[] = {
        {"6,592 bytes on a short frame", 6592, make_pacing_word(5, 0x3f000000, true), true},
        {"6,591 bytes", 6591, make_pacing_word(5, 0x3f000000, true), false},
        {"bit 31 clear", 6592, make_pacing_word(5, 0x3f000000, false), false},
    };
    for (const Case& c : cases) {
        g_stamp = c.stamp;
        const uint64_t noted = nx::nvn::replay::uniform_substitutions_noted();
        const void* answer = nx::nvn::smooth_skin_palette(palette.data(), c.size, 0x1111, 0x2222);
        if (c.replaced) {
            // A new chain record hands out the upload itself, from its own copy.
            EXPECT_NE(answer, palette.data()) << c.name;
            EXPECT_EQ(std::memcmp(answer, palette.data(), palette.size()), 0) << c.name;
        } else {
            EXPECT_EQ(answer, palette.data()) << c.name;
        }
        EXPECT_EQ(nx::nvn::replay::uniform_substitutions_noted() - noted, c.replaced ? 1u : 0u)
            << c.name;
    }
    ASSERT_EQ(seen.size(), std::size(cases));
    for (const Seen& s : seen) {
        EXPECT_EQ(s.frame, nx::nvn::replay_frame_number()) << "the replayed submission's";
        EXPECT_EQ(s.word, nx::nvn::replay_pacing_word()) << "the replayed submission's";
        EXPECT_EQ(s.key, 0x2222u) << "the slot 0 address keys the chain";
    }
    EXPECT_EQ(makes, 1) << "one memo, made at the first palette and kept";

    nx::nvn::set_chain_uniform_memo_hooks({});
    EXPECT_EQ(nx::nvn::smooth_skin_palette(palette.data(), 6592, 0, 0), palette.data())
        << "unset, every palette comes back";
}

} // namespace
