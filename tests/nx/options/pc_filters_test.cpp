// The options page's direction and tab filters, on a fake pad record.
#include "guest/options_fake.h"
#include "nx/options/pc_filters.h"
#include "nx/options/pc_page_state.h"

#include <gtest/gtest.h>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;

// Feeds button words to the page's direction and tab filters and checks which bits survive. The
// result depends on the tab stored in the page, the stick and button words of the fake pad record,
// and the global page state. Each test sets these first and then calls the filter, which returns
// the changed word. SetUp clears the page state because it outlives a test.
class PcFilters : public ::testing::Test {
protected:
    void SetUp() override {
        fk::reset();
        pc_page_state() = {};
        tab(0);
    }
    void TearDown() override { fk::uninstall(); }
    static void tab(uint32_t t) { *reinterpret_cast<uint32_t*>(fk::kPage + kPageTab) = t; }
    static void stick(int32_t x, int32_t y) {
        fk::pad_word(32) = static_cast<uint32_t>(x);
        fk::pad_word(36) = static_cast<uint32_t>(y);
    }
    static uint32_t filter(uint32_t d) { return pc_direction_filter(&fk::caller(), fk::kPage, d); }
};

TEST_F(PcFilters, StickKeepsOneAxis) {
    tab(1);
    struct Case {
        int32_t x, y;
        uint32_t out;
    };
    // Only direction bits are filtered; 0x1000 passes in every case. In the first, y is 45, beyond
    // the 40 that gives Up further down, but x at 60 is too far out for either axis to win.
    const Case cases[] = {
        {60, 45, 0x1000},
        {70, 10, 0x1000 | kRight},
        {-70, 10, 0x1000 | kLeft},
        {10, -40, 0x1000 | kUp},
        {0, 0, 0x1000},
    };
    for (const Case& c : cases) {
        stick(c.x, c.y);
        EXPECT_EQ(filter(0x1000 | kDirections), c.out) << c.x << "," << c.y;
    }
}

TEST_F(PcFilters, DpadOnTabOneTakesTheVerticalBitsOfTheDirectionWord) {
    tab(1);
    fk::pad_word(0) = kUp;
    fk::pad_word(8) = kDown | kRight;
    // Up in word 0 selects the vertical axis, but the bit delivered comes from word 8: Down. Right
    // is dropped as horizontal and 0x2 is kept.
    EXPECT_EQ(filter(kLeft | kUp | 0x2), kDown | 0x2);
    // In the editor the axis keeps the word's own bits.
    pc_page_state().editor_open = 1;
    EXPECT_EQ(filter(kLeft | kUp | 0x2), kUp | 0x2);
}

TEST_F(PcFilters, OtherTabsAndArrowRepeat) {
    stick(60, 45);
    EXPECT_EQ(filter(kDirections), kDirections); // tab 0: unchanged
    pc_page_state().held_arrow = 0x25;
    pc_page_state().repeat_bits = kLeft;
    // The repeat's Left replaces the word's Right, while Up stays.
    EXPECT_EQ(filter(kRight | kUp), kLeft | kUp);
}

TEST_F(PcFilters, NullPadLeavesTheWord) {
    fk::reset(false);
    tab(1);
    EXPECT_EQ(filter(kDirections), kDirections);
}

TEST_F(PcFilters, QueuedTabWhileEditorOpenIsDropped) {
    PcPageState& s = pc_page_state();
    s.editor_open = 1;
    s.injected_tab_bits = kNextTab;
    EXPECT_EQ(pc_tab_filter(&fk::caller(), fk::kPage, kPreviousTab | kConfirm), kConfirm);
    s.editor_open = 0;
    // The queued tab was discarded by the call above, so closing the editor does not bring it
    // back.
    EXPECT_EQ(pc_tab_filter(&fk::caller(), fk::kPage, 0), 0u); // not delivered later
    s.injected_tab_bits = kNextTab;
    EXPECT_EQ(pc_tab_filter(&fk::caller(), fk::kPage, 0), kNextTab);
    // Delivered once, then cleared, so the next frame does not change tab again.
    EXPECT_EQ(s.injected_tab_bits, 0u);
    s.display_applying = 1;
    EXPECT_EQ(pc_tab_filter(&fk::caller(), fk::kPage, kNextTab), 0u);
}

} // namespace
