// What the program's wiring of the lower folders joins, seen from below: the
// kernel-call router reaches the services, the operating-system layer reads
// the settings store and pacing, the save file system serves a developer
// launch's copy, and the platform layer reaches the developer picker, live
// resolution and the renderer's digest.
#include "nx/core/os.h"
#include "nx/core/svc.h"
#include "nx/core/svc_numbers.h"
#include "nx/core/thread_sleep.h"
#include "nx/core/thread_switches.h"
#include "nx/dev/dev_save.h"
#include "nx/dev/direct_start.h"
#include "nx/dev/picker.h"
#include "nx/hle/fs_save.h"
#include "nx/hle/ipc.h"
#include "nx/pace/pace.h"
#include "nx/plat/live_resolution_link.h"
#include "nx/plat/picker_link.h"
#include "nx/plat/renderer_link.h"
#include "nx/settings/settings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

namespace nx {
namespace {

// The call goes through handle_svc instead of the service code, so a pass shows that the router
// forwards it. Register x1 carries the address of the port name on entry and the handle on return;
// x0 carries the result, where 0 is success.
TEST(RuntimeWiring, KernelCallsReachTheServices) {
    alignas(16) static unsigned char tls[0x1000];
    // The rest of the array is zero filled, so the name is terminated.
    char port[16] = "sm:";
    GuestContext ctx{};
    ctx.tpidrro_el0 = reinterpret_cast<uint64_t>(tls);
    ctx.x[1] = reinterpret_cast<uint64_t>(port);
    handle_svc(&ctx, svc::kConnectToNamedPort, 0x7000000100);
    EXPECT_EQ(ctx.x[0], 0u);
    EXPECT_EQ(ctx.x[1], hle::kServiceManagerHandle);
}

TEST(RuntimeWiring, TheOperatingSystemLayerReadsTheSettingsAndPacing) {
    EXPECT_EQ(os::anti_aliasing(), settings::anti_aliasing());
    EXPECT_EQ(os::gamepad_map(), settings::gamepad_map());
    // An assertion, because the result of 1 expected below depends on this switch.
    ASSERT_TRUE(precise_guest_sleep_enabled()) << "the run sets VORELIN_GUEST_PRECISE_SLEEP=1";
    // The two comparisons above have already run by now; only the sleep checks are left out.
    if (settings::target_frame_rate() == 30) GTEST_SKIP() << "the settings cap at 30 Hz";
    // Both calls pass the same duration, so only the busy flag can account for the change from 1
    // to 0.
    EXPECT_EQ(os::precise_guest_sleep(150'000), 1);
    pace::set_ui_busy(1);
    EXPECT_EQ(os::precise_guest_sleep(150'000), 0) << "pacing says the interface is busy";
    // The flag outlives the test, so it is put back for whatever runs next in this process. The
    // check above is an EXPECT, so a failure there still reaches this line.
    pace::set_ui_busy(0);
}

TEST(RuntimeWiring, TheSaveFileSystemServesADeveloperLaunchsCopy) {
    // Has to come before the copy is prepared, while the path is still the plain relative name.
    EXPECT_EQ(hle::save_file_system().save_path(), L"save.dat");
    ASSERT_EQ(dev::prepare_dev_save_copy(), 1);
    const std::wstring copy = dev::current_save_path();
    EXPECT_NE(copy, L"save.dat");
    EXPECT_EQ(hle::save_file_system().save_path(), copy);
    // The copy's whole parent folder goes, and the error code overload keeps a failed removal from
    // throwing.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(copy).parent_path(), ignored);
}

TEST(RuntimeWiring, ThePlatformLayerReachesThePickerLiveResolutionAndTheDigest) {
    // F8 follows the devmenu setting, which this test's settings file leaves off.
    static constexpr dev::PickerSurroundings devmenu_on{[] { return true; }, [] { return false; },
                                                        [] { return false; }};
    // The table is handed over by address, hence its static storage; the null at the end of the
    // picker checks withdraws it.
    dev::set_picker_surroundings_for_test(&devmenu_on);
    // Starts at 1 so that the 0 expected later proves the hook wrote it.
    LRESULT result = 1;
    EXPECT_FALSE(plat::picker_input_suppressed());
    EXPECT_TRUE(plat::picker_window_hook(nullptr, WM_KEYDOWN, VK_F8, 0, &result)) << "F8 opens it";
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(plat::picker_input_suppressed());
    EXPECT_EQ(plat::picker_direction_edges(plat::kNavigateUp), plat::kNavigateUp);
    EXPECT_TRUE(plat::picker_window_hook(nullptr, WM_KEYDOWN, VK_F8, 0, &result)) << "and closes";
    dev::set_picker_surroundings_for_test(nullptr);

    // The two requests go through different layers but must draw from one counter: if this one
    // returns 5, the direct pacing request must return 6. No other request may come between them.
    const uint64_t generation = plat::request_live_resolution(1080);
    EXPECT_NE(generation, 0u);
    EXPECT_EQ(pace::request_live_resolution(720), generation + 1) << "one request count";
    EXPECT_EQ(plat::live_resolution_completed_generation(),
              pace::live_resolution_completed_generation());
    EXPECT_EQ(plat::live_resolution_current_height(), pace::live_resolution_current_height());
    EXPECT_FALSE(plat::live_resolution_rejected());

    // The well-known SHA-1 test value for the three bytes "abc", as lower-case hex.
    EXPECT_EQ(plat::art_digest("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

} // namespace
} // namespace nx
