// The poll benchmark's Windows.Gaming.Input part: the scan every input poll
// (each 16 ms) runs, with Wine's real factory and no controllers and with four
// fake controllers (two gamepads, two raw), against one RawGameControllers
// fetch and size read on the real statics, measured in the same run.
#include "bench/bench_clock.h"
#include "nx/plat/com_apartment.h"
#include "nx/plat/wgi_abi.h"
#include "nx/plat/wgi_controllers.h"
#include "tests/nx/plat/wgi_fakes.h"

#include <windows.h>

#include <roapi.h>
#include <winstring.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>

namespace {

namespace wgi = nx::plat::wgi;

using nx::bench::now_ns;

// Averages over the calls of a round and keeps the fastest of five rounds, since interference from
// other work only makes a round slower.
template <typename Body> double best_ns_per_call(int calls, Body body) {
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const double start = now_ns();
        for (int i = 0; i < calls; ++i) body();
        best = std::min(best, (now_ns() - start) / calls);
    }
    return best;
}

// Collects the sizes the timed bodies obtain; the last line prints its parity, so the work has a
// visible result.
size_t g_sink = 0;

} // namespace

// The result becomes the exit code of the poll benchmark: 1 when COM or the controller factory is
// unavailable, otherwise 0, whatever the timings are.
int bench_wgi_scan() {
    if (!nx::plat::ensure_com_apartment()) {
        std::printf("COM could not be initialised\n");
        return 1;
    }
    HSTRING_HEADER header;
    HSTRING name = nullptr;
    // Makes a string that borrows the class name and header instead of allocating, so both must
    // outlive name and it is not deleted afterwards. The length counts characters without the
    // terminator.
    WindowsCreateStringReference(wgi::kRawGameControllerClass,
                                 static_cast<UINT32>(std::wcslen(wgi::kRawGameControllerClass)),
                                 &header, &name);
    wgi::IRawGameControllerStatics* statics = nullptr;
    if (FAILED(RoGetActivationFactory(name, wgi::kIID_IRawGameControllerStatics,
                                      reinterpret_cast<void**>(&statics)))) {
        std::printf("no Windows.Gaming.Input here\n");
        return 1;
    }

    constexpr int kCalls = 20000;
    // The yardstick for both ratios below. Each fetch hands over a reference that is released
    // within the call, so 20,000 calls do not pile up views; a failed fetch adds 0.
    const double fetch = best_ns_per_call(kCalls, [&] {
        wgi::IRawGameControllerView* view = nullptr;
        UINT32 size = 0;
        if (SUCCEEDED(statics->get_RawGameControllers(&view)) && view) {
            view->get_Size(&size);
            view->Release();
        }
        g_sink += size;
    });

    bool found = false;
    nx::plat::scan_wgi_controllers(found); // the statics are obtained once, outside the timing
    const double real = best_ns_per_call(kCalls, [&] {
        bool f = false;
        g_sink += nx::plat::scan_wgi_controllers(f).size();
    });

    double fake = 0;
    {
        // The scan takes no list of controllers as an argument, so the fakes must stay alive until
        // the timed calls below have finished.
        nx::test::FakeGamingInput fakes;
        wgi::GamepadReading reading{};
        reading.buttons = wgi::kGamepadA;
        reading.left_thumbstick_x = 0.5;
        fakes.add_gamepad(L"gamepad-1", reading);
        fakes.add_gamepad(L"gamepad-2", reading);
        for (const wchar_t* id : {L"raw-1", L"raw-2"}) {
            nx::test::FakeController& raw = fakes.add(id, 0x057E, 0x2009);
            // labels and pressed are both given 16 entries, one per button, and the buttons at
            // indices 0 and 5 are held down.
            raw.labels.assign(16, 0);
            raw.pressed.assign(16, false);
            raw.pressed[0] = raw.pressed[5] = true;
            raw.switches = {1};
            raw.axes = {0.5, 0.5, 0.1, 0.9, 0.5, 0.5};
        }
        fake = best_ns_per_call(kCalls, [&] {
            bool f = false;
            g_sink += nx::plat::scan_wgi_controllers(f).size();
        });
    }
    // Gives back the reference from RoGetActivationFactory, after the fetch loop, its only user.
    // The early returns above hold no factory to release.
    statics->Release();

    // The period is 16e6 ns, so a scan of 1,600 ns would show as 0.0100%.
    std::printf("wgi scan, no controllers (Wine's factory): %.2fx one collection fetch and size "
                "(%.0f ns vs %.0f ns; %.4f%% of the 16 ms poll period)\n",
                real / fetch, real, fetch, real / 16e6 * 100);
    std::printf("wgi scan, four fake controllers: %.2fx one collection fetch and size "
                "(%.0f ns vs %.0f ns; %.4f%% of the 16 ms poll period)\n",
                fake / fetch, fake, fetch, fake / 16e6 * 100);
    std::printf("(%d calls per run, best of 5 runs; %zu)\n", kCalls, g_sink % 2);
    return 0;
}
