/*
 * Checks how controllers turn into device entries, first in the Windows.Gaming.Input scan alone
 * and then in the poll that combines it with Raw Input and XInput. The WgiFakes tests describe
 * devices through FakeGamingInput, run one scan and compare buttons, axes, names and reference
 * counts. The ControllerSources tests look at the order of the sources and at which copy of a
 * device is kept. The installed statics are shared by all of them: a test that replaces them has
 * to clear them again, because some later tests run against the system's own factories.
 */
#include "nx/plat/controller_sources.h"
#include "nx/plat/dualsense.h"
#include "nx/plat/raw_input_source.h"
#include "nx/plat/wgi_controllers.h"
#include "nx/plat/xinput_pads.h"
#include "tests/nx/plat/controller_fixtures.h"
#include "tests/nx/plat/wgi_fakes.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <bcrypt.h>
#include <roapi.h>
#include <winstring.h>

#include <cmath>
#include <cstring>
#include <thread>

namespace nx::plat {
namespace {

using test::FakeController;
using test::FakeGamingInput;

// The enum value is a bit position. The one is 64 bits wide before the shift, so positions of 32
// and above work too.
constexpr uint64_t bit(PadButton b) {
    return uint64_t{1} << b;
}

// Fields that are not passed stay zero, which means centred sticks and released triggers.
wgi::GamepadReading reading(uint32_t buttons, double left_trigger = 0, double right_trigger = 0) {
    wgi::GamepadReading r{};
    r.buttons = buttons;
    r.left_trigger = left_trigger;
    r.right_trigger = right_trigger;
    return r;
}

// found tells whether the interface was there at all, as opposed to being there with no
// controllers. The tests that use this helper need it to be true.
std::vector<WgiController> scan() {
    bool found = false;
    std::vector<WgiController> out = scan_wgi_controllers(found);
    EXPECT_TRUE(found);
    return out;
}

// A parameterised interface's IID is the SHA-1 name-based GUID of its
// signature in the Windows Runtime namespace.
TEST(WgiAbi, VectorViewIidDerivesFromItsSignature) {
    const uint8_t ns[16] = {0x11, 0xf4, 0x7a, 0xd5, 0x7b, 0x73, 0x42, 0xc0,
                            0xab, 0xae, 0x87, 0x8b, 0x1e, 0x16, 0xad, 0xee};
    // The hashed input is the 16 namespace bytes followed directly by the signature text. The
    // explicit length takes the array as raw bytes and not as a C string.
    std::string input(reinterpret_cast<const char*>(ns), sizeof(ns));
    input += wgi::kRawControllerViewSignature;
    // SHA-1 yields 20 bytes; the GUID takes the first 16 and the last four are dropped.
    uint8_t hash[20] = {};
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE sha1 = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0), 0);
    ASSERT_EQ(BCryptCreateHash(alg, &sha1, nullptr, 0, nullptr, 0, 0), 0);
    ASSERT_EQ(BCryptHashData(sha1, reinterpret_cast<PUCHAR>(input.data()),
                             static_cast<ULONG>(input.size()), 0),
              0);
    ASSERT_EQ(BCryptFinishHash(sha1, hash, sizeof(hash), 0), 0);
    BCryptDestroyHash(sha1);
    BCryptCloseAlgorithmProvider(alg, 0);
    // The high half of byte 6 becomes 5, the version of SHA-1 name-based GUIDs: 0xAB turns into
    // 0x5B. The next line sets the top two bits of byte 8 to 10, the variant, so 0xFF turns into
    // 0xBF.
    hash[6] = static_cast<uint8_t>((hash[6] & 0x0F) | 0x50);
    hash[8] = static_cast<uint8_t>((hash[8] & 0x3F) | 0x80);
    GUID derived;
    // The first three GUID fields are integers and the hash is in big-endian order, so they are
    // put together by shifts; a plain copy would swap their bytes on a little-endian machine.
    // Data4 is a byte array and can be copied as it is.
    derived.Data1 =
        (uint32_t{hash[0]} << 24) | (uint32_t{hash[1]} << 16) | (uint32_t{hash[2]} << 8) | hash[3];
    derived.Data2 = static_cast<uint16_t>((hash[4] << 8) | hash[5]);
    derived.Data3 = static_cast<uint16_t>((hash[6] << 8) | hash[7]);
    std::memcpy(derived.Data4, hash + 8, 8);
    EXPECT_TRUE(IsEqualGUID(derived, wgi::kIID_IVectorView_RawGameController));
}

TEST(WgiFakes, GamepadButtonsAndTriggers) {
    struct Case {
        wgi::GamepadReading reading;
        uint64_t buttons;
    };
    // Face buttons go by position and not by letter, so A gives kPadB and X gives kPadY. A trigger
    // counts as pressed at 101/255 but not at 100/255, and these two values pin the threshold from
    // both sides.
    const Case cases[] = {
        {reading(wgi::kGamepadA), bit(kPadB)},
        {reading(wgi::kGamepadB), bit(kPadA)},
        {reading(wgi::kGamepadX), bit(kPadY)},
        {reading(wgi::kGamepadY), bit(kPadX)},
        {reading(wgi::kGamepadMenu | wgi::kGamepadView), bit(kPadPlus) | bit(kPadMinus)},
        {reading(wgi::kGamepadLeftShoulder | wgi::kGamepadRightShoulder), bit(kPadL) | bit(kPadR)},
        {reading(wgi::kGamepadLeftThumbstick | wgi::kGamepadRightThumbstick),
         bit(kPadLeftStick) | bit(kPadRightStick)},
        {reading(wgi::kGamepadDPadUp | wgi::kGamepadDPadLeft), bit(kPadUp) | bit(kPadLeft)},
        {reading(wgi::kGamepadDPadDown | wgi::kGamepadDPadRight), bit(kPadDown) | bit(kPadRight)},
        {reading(0, 101.0 / 255), bit(kPadZL)},
        {reading(0, 0, 101.0 / 255), bit(kPadZR)},
        {reading(0, 100.0 / 255, 100.0 / 255), 0},
        {reading(wgi::kGamepadA, 100.0 / 255), bit(kPadB)},
        {reading(0x4000 | 0x8000 | 0x10000 | 0x20000), 0}, // paddles only
        {reading(0x4000 | wgi::kGamepadA), bit(kPadB)},    // a paddle beside A
    };
    for (const Case& c : cases) {
        // The fakes live for one pass of the loop, so each case is installed and withdrawn before
        // the next one begins.
        FakeGamingInput fakes;
        fakes.add_gamepad(L"pad", c.reading);
        const std::vector<WgiController> out = scan();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].device.buttons, c.buttons) << std::hex << c.reading.buttons;
    }
}

TEST(WgiFakes, GamepadSticksKeepTheirSign) {
    FakeGamingInput fakes;
    wgi::GamepadReading r = reading(0);
    r.left_thumbstick_x = -1.0;
    r.left_thumbstick_y = 1.0; // up is positive already
    r.right_thumbstick_x = 0.2;
    r.right_thumbstick_y = -0.5;
    fakes.add_gamepad(L"pad", r);
    const std::vector<WgiController> out = scan();
    ASSERT_EQ(out.size(), 1u);
    // Full deflection is 32,767. -0.5 gives -16,383.5, cut towards zero to -16,383. 0.2 would be
    // 6,553 but falls in the dead zone and becomes 0, while the other axis of the same stick keeps
    // its value, so the zone applies to each axis separately.
    EXPECT_EQ(out[0].device.axes, (std::array<int32_t, 4>{-32767, 32767, 0, -16383}));
}

TEST(WgiFakes, RawButtonsByLabelOrIndex) {
    struct Case {
        uint16_t vendor;
        wgi::ButtonLabel label;
        size_t index; // the pressed button
        uint64_t buttons;
    };
    // A label other than 0 decides the button, and label 0 falls back to the index. The letters
    // 35, 36, 40 and 41 also depend on the vendor: 0x057E keeps the letter, so 35 gives kPadA,
    // while other vendors go by position and 35 gives kPadB. A label without a counterpart gives
    // nothing, even at index 0.
    const Case cases[] = {
        {0x045E, 0, 0, bit(kPadB)},           // no label: button 0 acts as B
        {0x045E, 10, 0, bit(kPadA)},          // XboxB
        {0x045E, 0, 6, bit(kPadZL)},          // no label, index 6
        {0x045E, 0, 11, bit(kPadRightStick)}, // the last index with a button
        {0x045E, 0, 12, 0},                   // beyond the index table
        {0x057E, 35, 0, bit(kPadA)},          // letter A on a Nintendo pad
        {0x045E, 35, 0, bit(kPadB)},          // letter A elsewhere
        {0x057E, 36, 0, bit(kPadB)},
        {0x054C, 36, 0, bit(kPadA)},
        {0x057E, 40, 0, bit(kPadX)},
        {0x045E, 40, 0, bit(kPadY)},
        {0x057E, 41, 0, bit(kPadY)},
        {0x045E, 41, 0, bit(kPadX)},
        {0x045E, 64, 0, bit(kPadMinus)},
        {0x045E, 63, 0, bit(kPadPlus)},
        {0x045E, 31, 0, bit(kPadUp)},
        {0x045E, 58, 0, bit(kPadRightStick)},
        {0x045E, 19, 0, 0}, // a paddle
        {0x045E, 42, 0, 0}, // letter Z
    };
    for (const Case& c : cases) {
        FakeGamingInput fakes;
        FakeController& pad = fakes.add(L"raw", c.vendor, 0x1234);
        // The button count follows from the size of labels, so index 12 needs 13 buttons. Exactly
        // one of them is pressed, so a stray bit in the result would come from a wrong mapping.
        pad.labels.assign(c.index + 1, 9); // the others are labelled, not pressed
        pad.labels[c.index] = c.label;
        pad.pressed.assign(c.index + 1, false);
        pad.pressed[c.index] = true;
        const std::vector<WgiController> out = scan();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].device.buttons, c.buttons)
            << std::hex << c.vendor << " label " << std::dec << c.label << " index " << c.index;
    }
}

TEST(WgiFakes, RawAxesAndSwitches) {
    FakeGamingInput fakes;
    // The reference stays usable after the later add() calls because each controller is allocated
    // separately.
    FakeController& two = fakes.add(L"two-axes", 0x045E, 1);
    // A raw axis runs from 0 to 1 with its rest at 0.5. 1.0 gives full right, and 0.0 on Y is
    // flipped to full up. With two axes, the right stick stays at 0.
    two.axes = {1.0, 0.0}; // right, and up (the raw Y grows downwards)
    // Position 2 is up and right, and 0 is centred. The 9 comes first to show that an unknown
    // value does not keep the following switches from being read.
    two.switches = {9, 2, 0};
    FakeController& four = fakes.add(L"four-axes", 0x045E, 2);
    four.axes = {0.5, 0.62, 0.0, 1.0};
    four.switches = {6};
    // A driver's values outside 0..1, or not a number, stay in the range.
    FakeController& wild = fakes.add(L"wild", 0x045E, 3);
    wild.axes = {std::nan(""), 5.0, -3.0, 1e300};
    const std::vector<WgiController> out = scan();
    ASSERT_EQ(out.size(), 3u);
    // Not-a-number becomes the centre. 5.0 and 1e300 are limited to 1 and, being Y values, flipped
    // to -32,767; -3.0 is limited to 0, which is full left. The limit has to come before the
    // conversion to an integer, as converting an out-of-range double is undefined in C++.
    EXPECT_EQ(out[2].device.axes, (std::array<int32_t, 4>{0, -32767, -32767, -32767}));
    EXPECT_EQ(out[0].device.axes, (std::array<int32_t, 4>{32767, 32767, 0, 0}));
    EXPECT_EQ(out[0].device.buttons, bit(kPadUp) | bit(kPadRight)) << "9 is ignored";
    // 0.62 gives 0.24 of a deflection: 7864, just outside the dead zone.
    EXPECT_EQ(out[1].device.axes, (std::array<int32_t, 4>{0, -7864, -32767, -32767}));
    EXPECT_EQ(out[1].device.buttons, bit(kPadDown) | bit(kPadLeft));
}

TEST(WgiFakes, IdsNamesLayoutsAndMarks) {
    struct Case {
        uint16_t vendor, product;
        std::wstring name;
        const char* want_name;
        int32_t layout;
        bool dualsense;
    };
    // An empty name falls back to one chosen by vendor. The DualSense mark needs both vendor and
    // product: 0x0CE6 under 0x045E does not get it. An unlisted vendor such as 0x2DC8 is given the
    // Xbox layout.
    const Case cases[] = {
        {0x054C, 0x0CE6, L"", "PlayStation Controller", kLayoutDualSense, true},
        {0x054C, 0x0DF2, L"Edge", "Edge", kLayoutDualSense, true},
        {0x054C, 0x09CC, L"", "PlayStation Controller", kLayoutPlayStation, false},
        {0x057E, 0x2009, L"Pro Controller", "Pro Controller", kLayoutNintendo, false},
        {0x045E, 0x0CE6, L"", "Game Controller", kLayoutXbox, false},
        {0x2DC8, 0x0001, L"Manette \u00e9", "Manette \xc3\xa9", kLayoutXbox, false},
    };
    FakeGamingInput fakes;
    for (size_t i = 0; i < std::size(cases); ++i) {
        FakeController& c =
            fakes.add(L"HID#\u00c9-" + std::to_wstring(i), cases[i].vendor, cases[i].product);
        c.name = cases[i].name;
    }
    const std::vector<WgiController> out = scan();
    ASSERT_EQ(out.size(), std::size(cases));
    for (size_t i = 0; i < out.size(); ++i) {
        // Ids and names arrive as UTF-16 and are expected in UTF-8: U+00C9 becomes C3 89. The
        // "wgi:" prefix keeps ids from this source apart from those of the others.
        EXPECT_EQ(out[i].device.id, "wgi:HID#\xc3\x89-" + std::to_string(i));
        EXPECT_EQ(out[i].device.name, cases[i].want_name);
        EXPECT_EQ(out[i].device.layout, cases[i].layout) << i;
        EXPECT_EQ(out[i].dualsense, cases[i].dualsense) << i;
    }
}

TEST(WgiFakes, AFailureEndsTheScanAndKeepsWhatCameBefore) {
    {
        // Each block has its own fakes, which are withdrawn at the closing brace before the next
        // set is installed.
        FakeGamingInput fakes;
        fakes.add_gamepad(L"first", reading(wgi::kGamepadA));
        fakes.add_gamepad(L"second", reading(0));
        fakes.add_gamepad(L"third", reading(0));
        fakes.raw.view.failing_index = 1;
        const std::vector<WgiController> out = scan();
        // The third pad could be read, yet it is not listed: the scan stops at the failure and
        // does not skip over it.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].device.id, "wgi:first");
        EXPECT_EQ(out[0].device.buttons, bit(kPadB));
    }
    {
        FakeGamingInput fakes;
        fakes.add_gamepad(L"first", reading(0));
        // Without IRawGameController2 there is no id to be had, so this counts as a failure of the
        // scan as well.
        fakes.add_gamepad(L"second", reading(0)).has_controller2 = false;
        EXPECT_EQ(scan().size(), 1u);
    }
    {
        FakeGamingInput fakes;
        fakes.add(L"first", 0x045E, 1);
        // Here the failure comes late, after the controller and its gamepad were obtained. The
        // first device is read raw, so entries from either path are kept.
        fakes.add_gamepad(L"second", reading(0)).gamepad->reading_result = E_FAIL;
        EXPECT_EQ(scan().size(), 1u);
    }
}

TEST(WgiFakes, EveryReferenceIsGivenBack) {
    // The devices cover the gamepad path, the raw path, an exit halfway through a device and a
    // device after that exit, since each could leave references behind.
    FakeGamingInput fakes;
    fakes.add_gamepad(L"pad", reading(wgi::kGamepadA));
    FakeController& raw = fakes.add(L"raw", 0x057E, 1);
    raw.labels = {35, 0};
    raw.pressed = {true, true};
    raw.axes = {0.0};
    fakes.add_gamepad(L"failing", reading(0)).gamepad->reading_result = E_FAIL;
    fakes.add_gamepad(L"never reached", reading(0));
    // Repeating the scan magnifies a leak: one reference lost per scan would leave a count of
    // 10,001 instead of 1.
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(scan().size(), 2u);
    EXPECT_EQ(fakes.raw.refs(), 1);
    EXPECT_EQ(fakes.gamepads.refs(), 1);
    EXPECT_EQ(fakes.raw.view.refs(), 1);
    for (const auto& c : fakes.controllers) {
        EXPECT_EQ(c->refs(), 1);
        if (c->gamepad) {
            EXPECT_EQ(c->gamepad->refs(), 1);
        }
    }
}

TEST(WgiFakes, WithoutGamepadStaticsEveryControllerIsReadRaw) {
    FakeGamingInput fakes;
    FakeController& c = fakes.add_gamepad(L"pad", reading(wgi::kGamepadY));
    // The two paths would give different answers: label 10 read raw is kPadA, whereas Y through
    // the gamepad would be kPadX. The result therefore shows which path was taken.
    c.labels = {10};
    c.pressed = {true};
    // Replaces what the constructor installed. The destructor of fakes still clears it at the end.
    set_wgi_statics_for_testing(&fakes.raw, nullptr);
    const std::vector<WgiController> out = scan();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].device.buttons, bit(kPadA));
}

// --- The sources in the poll's order ------------------------------------------

// An Xbox pad through Windows.Gaming.Input, and a DualSense that both Raw
// Input and Windows.Gaming.Input see.
TEST(ControllerSources, ADualSenseOnBothSourcesIsListedOnce) {
    test::RecordedRawInput raw_input;
    raw_input.connect(reinterpret_cast<HANDLE>(0x10), "pad");
    FakeGamingInput fakes;
    fakes.add_gamepad(L"xbox", reading(0));
    FakeController& ds = fakes.add(L"dualsense", 0x054C, 0x0CE6);
    ds.labels = {43};
    test::XInputSpy xinput;
    const std::vector<DeviceEntry> devices = test::poll_sources();
    // Three entries go in and two come out: the DualSense is kept as Raw Input reports it, and its
    // Windows.Gaming.Input copy is dropped. Raw Input's devices are listed first.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, "hid:pad");
    EXPECT_EQ(devices[1].id, "wgi:xbox");
    // The spy counts calls to XInput, which is left alone as long as Windows.Gaming.Input is
    // available.
    EXPECT_EQ(xinput.calls(), 0);

    raw_input.disconnect_all(); // Raw Input lost it: Windows.Gaming.Input's copy stays
    const std::vector<DeviceEntry> without = test::poll_sources();
    ASSERT_EQ(without.size(), 2u);
    // The DualSense comes ahead of the Xbox pad although it was added second, so the order is not
    // simply that of the view.
    EXPECT_EQ(without[0].id, "wgi:dualsense");
    EXPECT_EQ(without[0].layout, kLayoutDualSense);
    EXPECT_EQ(without[0].name, "PlayStation Controller");
    EXPECT_EQ(without[1].id, "wgi:xbox");
}

// Wine's own factories: they are there and list no controllers.
TEST(ControllerSources, RealGamingInputUnderWineFindsTheInterfaceAndNoPads) {
    test::XInputSpy xinput;
    bool found = false;
    // No fakes are installed here, so the scan reaches the real factories. The expectations hold
    // on a machine with no controllers attached.
    EXPECT_TRUE(scan_wgi_controllers(found).empty());
    EXPECT_TRUE(found);
    EXPECT_TRUE(test::poll_sources().empty());
    EXPECT_EQ(xinput.calls(), 0) << "XInput is read only without Windows.Gaming.Input";
}

// The declared IIDs are the ones Wine's objects answer to.
TEST(ControllerSources, WineObjectsAnswerTheDeclaredInterfaces) {
    // Activating a factory needs an initialised apartment. S_FALSE, for a thread that already has
    // one, also counts as success and still has to be matched by a CoUninitialize.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    HSTRING_HEADER header;
    HSTRING name = nullptr;
    // A string reference allocates nothing: it points to the class name and keeps its bookkeeping
    // in header. Both have to outlive its use, and it must not be passed to WindowsDeleteString.
    // The length leaves out the terminating null.
    ASSERT_EQ(WindowsCreateStringReference(wgi::kRawGameControllerClass,
                                           std::wcslen(wgi::kRawGameControllerClass), &header,
                                           &name),
              S_OK);
    wgi::IRawGameControllerStatics* statics = nullptr;
    ASSERT_EQ(RoGetActivationFactory(name, wgi::kIID_IRawGameControllerStatics,
                                     reinterpret_cast<void**>(&statics)),
              S_OK);
    wgi::IRawGameControllerView* view = nullptr;
    ASSERT_EQ(statics->get_RawGameControllers(&view), S_OK);
    // Starts at a value that differs from the expected 0, so the check shows that get_Size really
    // wrote the count.
    UINT32 size = 99;
    EXPECT_EQ(view->get_Size(&size), S_OK);
    EXPECT_EQ(size, 0u);
    IUnknown* same = nullptr;
    // Asks for the derived vector view IID on an object obtained without naming it, which ties the
    // declared constant to a real implementation.
    EXPECT_EQ(view->QueryInterface(wgi::kIID_IVectorView_RawGameController,
                                   reinterpret_cast<void**>(&same)),
              S_OK);
    if (same) same->Release();
    // All interface pointers are given back before CoUninitialize, after which they could no
    // longer be used.
    view->Release();
    statics->Release();

    // header and name can be reused directly, because a string reference owns nothing that would
    // need releasing first.
    ASSERT_EQ(WindowsCreateStringReference(wgi::kGamepadClass, std::wcslen(wgi::kGamepadClass),
                                           &header, &name),
              S_OK);
    wgi::IGamepadStatics2* gamepads = nullptr;
    ASSERT_EQ(RoGetActivationFactory(name, wgi::kIID_IGamepadStatics2,
                                     reinterpret_cast<void**>(&gamepads)),
              S_OK);
    gamepads->Release();
    CoUninitialize();
}

// A polling thread that some library already put in a single-threaded
// apartment can still use the interface.
TEST(ControllerSources, AThreadInASingleThreadedApartmentStillScans) {
    bool found = false;
    // A thread of its own keeps the apartment choice away from the thread that runs the tests,
    // since a thread's apartment type is fixed while COM is initialised on it.
    std::thread polling([&] {
        // Once this succeeds, a request for a multithreaded apartment on the same thread gets
        // RPC_E_CHANGED_MODE. The test wants the scan to work in spite of that.
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        scan_wgi_controllers(found);
        if (SUCCEEDED(hr)) CoUninitialize();
    });
    // found is written on the other thread, and the join makes reading it afterwards well defined.
    polling.join();
    EXPECT_TRUE(found);
}

TEST(ControllerSources, WithoutTheStaticsXInputIsReadAndWineHasNoPads) {
    // Null for both statics acts as if the interface were not there, which the scan reports
    // through found and not merely as an empty list.
    set_wgi_statics_for_testing(nullptr, nullptr);
    bool found = false;
    EXPECT_TRUE(scan_wgi_controllers(found).empty());
    EXPECT_FALSE(found);

    XINPUT_STATE state{};
    ASSERT_NE(xinput_get_state_proc(), nullptr);
    // Calls the actual XInput function, with no spy in place yet. With no pad connected it reports
    // ERROR_DEVICE_NOT_CONNECTED, so the poll after it finds nothing.
    EXPECT_EQ(xinput_get_state_proc()(0, &state), DWORD{ERROR_DEVICE_NOT_CONNECTED});
    EXPECT_TRUE(test::poll_sources().empty());

    XINPUT_STATE pressed{};
    pressed.Gamepad.wButtons = XINPUT_GAMEPAD_A;
    // The spy answers with the pressed state for each user index, so all four XInput slots look
    // connected and each is read once.
    test::XInputSpy xinput(pressed);
    const std::vector<DeviceEntry> devices = test::poll_sources();
    EXPECT_EQ(xinput.calls(), 4);
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0].id, "xinput:0");
    // There is no FakeGamingInput here whose destructor would do this. Left in place, the null
    // statics would make the interface look absent to later tests.
    clear_wgi_statics_for_testing();
}

} // namespace
} // namespace nx::plat
