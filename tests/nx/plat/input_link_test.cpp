// The feeder on the real player-pad poll: what the controllers give reaches
// both rings of the hid shared memory.
#include "nx/settings/settings.h"
#include "tests/nx/plat/plat_test_support.h"

#include "nx/hle/hid_feeder.h"
#include "nx/hle/hid_memory.h"
#include "nx/plat/input_link.h"
#include "nx/plat/pad.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace nx::plat {
namespace {

using testing::device;
using testing::TestSource;

// The operand is widened first, so bits above 31 work; b stays within 0 to 63.
constexpr uint64_t bit(int b) {
    return uint64_t(1) << b;
}

// Joins the pad poll to the hid feeder: source_ supplies the controllers, a pass lets the feeder
// poll them and write memory_, and the tests read back the newest ring entry.
class InputLink : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_bench_pad();
        testing::use_test_clock();
        testing::use_test_foreground(false); // no keyboard or mouse
        set_device_source(DeviceSlot::kGamingInput, &source_);
        memory_ = VirtualAlloc(nullptr, hle::kInputSharedMemorySize, MEM_RESERVE | MEM_COMMIT,
                               PAGE_READWRITE);
        ASSERT_NE(memory_, nullptr);
        hle::init_controller_entries(memory_);
        connect_input_feeder();
    }
    void TearDown() override {
        // The poll and the device source are unhooked first, since they outlive the test while
        // source_ and memory_ do not.
        hle::set_pad_poll(nullptr);
        set_device_source(DeviceSlot::kGamingInput, nullptr);
        VirtualFree(memory_, 0, MEM_RELEASE);
    }
    void choose(const char* p1, const char* p2) {
        nx::settings::Settings s;
        // Starts from the settings in force, so just the two device choices change.
        nx::settings::get_settings(s);
        s.P1Device = p1;
        s.P2Device = p2;
        testing::apply_in_memory(s);
    }
    const hle::ControllerState& newest(uint32_t player) {
        const hle::ControllerEntry* entry = hle::controller_entry(memory_, player);
        return entry->ring[entry->newest];
    }
    void pass() {
        testing::advance_ms(16);
        // The feeder's time moves in step with the test clock: the first pass gets 16, the second
        // 32.
        hle::feed_input_pass(memory_, state_, t_ += 16);
    }

    TestSource source_;
    void* memory_ = nullptr;
    hle::FeederState state_;
    uint64_t t_ = 0;
};

TEST_F(InputLink, NoControllersLeavePlayer2Disconnected) {
    choose("auto", "none");
    pass();
    pass();
    EXPECT_EQ(newest(0).sample, 3u);
    // Player 2's ring advances as far as player 1's although its entry stays disconnected.
    EXPECT_EQ(newest(1).sample, 3u);
    EXPECT_EQ(newest(0).buttons, 0u);
    EXPECT_EQ(newest(0).attributes, 1u);
    EXPECT_EQ(hle::controller_entry(memory_, 1)->connected, 0u);
    EXPECT_EQ(newest(1).attributes, 0u);
}

TEST_F(InputLink, BothPlayersControllersReachTheirRings) {
    DeviceEntry second = device("wgi:two", "Second Controller", bit(kPadX));
    // The second stick's pair has to arrive in sticks[2] and sticks[3] with its sign kept.
    second.axes = {0, 0, 1000, -2000};
    source_.set({device("wgi:one", "Game Controller", bit(kPadB)), second});
    choose("wgi:one", "wgi:two");
    pass();
    EXPECT_EQ(newest(0).buttons, bit(kPadA)) << "B on the controller is the game's A";
    EXPECT_EQ(hle::controller_entry(memory_, 1)->connected, 1u);
    // X has no swap in the default map, so it arrives as X.
    EXPECT_EQ(newest(1).buttons, bit(kPadX));
    EXPECT_EQ(newest(1).sticks[2], 1000);
    EXPECT_EQ(newest(1).sticks[3], -2000);
    EXPECT_EQ(newest(1).attributes, 1u);
}

} // namespace
} // namespace nx::plat
