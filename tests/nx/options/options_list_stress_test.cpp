// The first list under a stream of pointer events from another thread, as the
// window thread produces them: whatever arrives, the list stays in range and
// the hooks call only the list's own functions, a bounded number of times.
#include "guest/options_fake.h"
#include "nx/options/options_list.h"
#include "nx/options/services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;

// Runs the list's input hook for 5000 frames while a second thread keeps changing the pointer
// state under it. The atomics here replace the scripted query values: the thread writes them, and
// racing_query hands them to the hook. After each frame the list's bytes and the recorded calls
// are folded into three flags, which are checked once the thread has been joined.
std::atomic<uint32_t> g_query[8];

// Relaxed loads keep each value whole but give no order between them, so a frame may pair a new x
// with an old y.
uint32_t racing_query(uint32_t kind) {
    return kind < 8 ? g_query[kind].load(std::memory_order_relaxed) : 0;
}
int64_t quiet_control(uint32_t, int32_t) {
    return 0;
}

TEST(OptionsListStress, RandomPointerEventsKeepTheListInRange) {
    fk::reset();
    Services table = real_services();
    table.input_query = &racing_query;
    table.host_control = &quiet_control;
    set_services_for_testing(&table);
    for (auto& q : g_query) q = 0;
    g_query[4] = 1;
    options_menu_open(&fk::caller(), fk::kList);

    std::atomic<bool> stop{false};
    std::thread window([&] {
        std::mt19937 random(68);
        while (!stop.load()) {
            switch (random() % 4) {
            case 0:
                g_query[0] = random() % 1920;
                g_query[1] = random() % 1080;
                g_query[2].fetch_add(1);
                break;
            case 1:
                g_query[3].fetch_add(1);
                break;
            case 2:
                // Adding -120 to an unsigned counter wraps modulo 2^32, so the total can pass
                // below zero.
                g_query[5].fetch_add(random() % 2 ? 120 : -120);
                break;
            default:
                g_query[4] = random() % 8 != 0;
                break;
            }
            std::this_thread::yield();
        }
    });
    const std::set<uint64_t> allowed{0x7000025690, 0x70000258c0, 0x70002782c0, fk::kHighlight};
    // Gathered in flags because a fatal assertion inside the loop would return before the join,
    // and destroying a joinable std::thread ends the program.
    bool in_range = true, bounded = true, only_list = true;
    for (int frame = 0; frame < 5000; ++frame) {
        fk::calls().clear();
        options_menu_input(&fk::caller(), fk::kList, 0);
        const uint8_t slot = fk::byte_at(fk::kList + 0x824);
        const uint8_t top = fk::byte_at(fk::kList + 0x910);
        // Five visible rows and first rows 0 to 15 make the last reachable row 15 + 4 = 19.
        in_range &= slot <= 4 && top <= 15;
        bounded &= fk::count_calls(0x7000025690) + fk::count_calls(0x70000258c0) <= 20;
        for (const auto& c : fk::calls()) only_list &= allowed.count(c.address) == 1;
    }
    stop = true;
    window.join();
    EXPECT_TRUE(in_range);
    EXPECT_TRUE(bounded);
    EXPECT_TRUE(only_list);
    EXPECT_TRUE(fk::caller_unchanged());
    fk::uninstall();
}

} // namespace
