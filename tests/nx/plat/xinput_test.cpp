/*
 * Checks how XInput gamepad state becomes device entries, first through the translation alone,
 * then through a scan of the slots, then against the real system library. The scan tests install
 * fake functions whose answers come from the globals below, so a test sets those before it calls
 * append_xinput_pads. They clear the fakes at the end because the last test expects the real
 * library behind the same calls.
 */
#include "nx/plat/xinput_pads.h"
#include "tests/nx/plat/controller_fixtures.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cwchar>
#include <filesystem>
#include <string>

namespace nx::plat {
namespace {

constexpr uint64_t bit(PadButton b) {
    return uint64_t{1} << b;
}

TEST(XInputPads, ButtonsTriggersAndThumbs) {
    struct Case {
        WORD buttons;
        BYTE left_trigger, right_trigger;
        uint64_t want;
    };
    // Face buttons map by position, so A gives kPadB and X gives kPadY. A trigger counts as
    // pressed from 101 upwards: 100 on both sides still gives no bits.
    const Case cases[] = {
        {XINPUT_GAMEPAD_A, 0, 0, bit(kPadB)},
        {XINPUT_GAMEPAD_B, 0, 0, bit(kPadA)},
        {XINPUT_GAMEPAD_X, 0, 0, bit(kPadY)},
        {XINPUT_GAMEPAD_Y, 0, 0, bit(kPadX)},
        {XINPUT_GAMEPAD_LEFT_SHOULDER | XINPUT_GAMEPAD_RIGHT_SHOULDER, 0, 0,
         bit(kPadL) | bit(kPadR)},
        {XINPUT_GAMEPAD_START, 0, 0, bit(kPadPlus)},
        {XINPUT_GAMEPAD_BACK, 0, 0, bit(kPadMinus)},
        {XINPUT_GAMEPAD_LEFT_THUMB | XINPUT_GAMEPAD_RIGHT_THUMB, 0, 0,
         bit(kPadLeftStick) | bit(kPadRightStick)},
        {XINPUT_GAMEPAD_DPAD_UP | XINPUT_GAMEPAD_DPAD_RIGHT, 0, 0, bit(kPadUp) | bit(kPadRight)},
        {XINPUT_GAMEPAD_DPAD_DOWN | XINPUT_GAMEPAD_DPAD_LEFT, 0, 0, bit(kPadDown) | bit(kPadLeft)},
        {0, 100, 100, 0},
        {0, 101, 0, bit(kPadZL)},
        {0, 0, 101, bit(kPadZR)},
        {0x0400, 0, 0, 0}, // the guide bit of the extended state is not a button here
    };
    for (const Case& c : cases) {
        XINPUT_GAMEPAD pad{};
        pad.wButtons = c.buttons;
        pad.bLeftTrigger = c.left_trigger;
        pad.bRightTrigger = c.right_trigger;
        EXPECT_EQ(xinput_entry(0, pad).buttons, c.want) << std::hex << c.buttons;
    }

    // Small deflections are dropped per axis: 7848 gives 0 although the same stick is fully
    // deflected on X, while 7849 passes through without rescaling. The lowest value, -32768, is
    // clamped to -32767 so that the range is symmetric.
    XINPUT_GAMEPAD pad{};
    pad.sThumbLX = -32768;
    pad.sThumbLY = 7848;
    pad.sThumbRX = 7849;
    pad.sThumbRY = 32767;
    const DeviceEntry entry = xinput_entry(1, pad);
    EXPECT_EQ(entry.axes, (std::array<int32_t, 4>{-32767, 0, 7849, 32767}));
    EXPECT_EQ(entry.layout, kLayoutXbox);
}

// Bit n stands for slot n, so 0b0101 connects slots 0 and 2.
int g_connected_mask = 0; // slots that answer
std::wstring g_render_id;
DWORD g_audio_result = ERROR_SUCCESS;

DWORD WINAPI fake_state(DWORD slot, XINPUT_STATE* state) {
    if (!(g_connected_mask & (1 << slot))) return ERROR_DEVICE_NOT_CONNECTED;
    *state = {};
    state->Gamepad.wButtons = XINPUT_GAMEPAD_Y;
    return ERROR_SUCCESS;
}

DWORD WINAPI fake_audio(DWORD, LPWSTR render, UINT* render_count, LPWSTR capture,
                        UINT* capture_count) {
    // The counts go in as buffer capacities in wide characters. A caller that passes other sizes
    // gets an error, which would turn the headset case below into a slot id and fail it.
    if (*render_count != 1024 || *capture_count != 1024) return ERROR_BAD_ARGUMENTS;
    std::wcscpy(render, g_render_id.c_str());
    capture[0] = L'\0';
    return g_audio_result;
}

// With no audio function the id falls back to the slot number. Ids count from 0 and names from 1,
// so slot 2 gives "xinput:2" and "Xbox Controller 3".
TEST(XInputPads, SlotsGiveIdsAndNames) {
    g_connected_mask = 0b0101;
    set_xinput_procs_for_testing(&fake_state, nullptr);
    std::vector<DeviceEntry> devices;
    EXPECT_EQ(append_xinput_pads(devices), 2u);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, "xinput:0");
    EXPECT_EQ(devices[0].name, "Xbox Controller 1");
    EXPECT_EQ(devices[1].id, "xinput:2");
    EXPECT_EQ(devices[1].name, "Xbox Controller 3");
    EXPECT_EQ(devices[1].buttons, bit(kPadX));
    clear_xinput_procs_for_testing();
}

TEST(XInputPads, AHeadsetRenderDeviceGivesTheStableId) {
    g_connected_mask = 0b0010;
    set_xinput_procs_for_testing(&fake_state, &fake_audio);
    struct Case {
        std::wstring render;
        DWORD result;
        const char* id;
    };
    // The render id is used only when the call succeeds and the text is not empty. It is stored as
    // UTF-8, so U+00E9 becomes the bytes C3 A9. The last case fills the buffer but returns an
    // error, and the slot id is used.
    const Case cases[] = {
        {L"{0.0.0.00000000}.{Headset-\u00e9}", ERROR_SUCCESS,
         "xinput-audio:{0.0.0.00000000}.{Headset-\xc3\xa9}"},
        {L"", ERROR_SUCCESS, "xinput:1"},
        {L"{ignored}", ERROR_DEVICE_NOT_CONNECTED, "xinput:1"},
    };
    for (const Case& c : cases) {
        g_render_id = c.render;
        g_audio_result = c.result;
        std::vector<DeviceEntry> devices;
        append_xinput_pads(devices);
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].id, c.id);
        EXPECT_EQ(devices[0].name, "Xbox Controller 2");
    }
    clear_xinput_procs_for_testing();
}

// The library comes from the system folder; ordinal 2 is XInputGetState.
TEST(XInputLibrary, LoadedFromTheSystemFolderWithGetStateAtOrdinalTwo) {
    const HMODULE module = xinput_module();
    ASSERT_NE(module, nullptr);
    wchar_t path[MAX_PATH] = {}, system[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(module, path, MAX_PATH), 0u);
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    // Compares only the length of the system path, ignoring case, since Windows paths may differ
    // in case.
    EXPECT_EQ(_wcsnicmp(path, system, std::wcslen(system)), 0)
        << std::filesystem::path(path).string();
    EXPECT_EQ(reinterpret_cast<void*>(xinput_get_state_proc()),
              reinterpret_cast<void*>(GetProcAddress(module, "XInputGetState")));
    // The real library answers here, so this holds only while no controller is connected to the
    // machine.
    XINPUT_STATE state{};
    EXPECT_EQ(xinput_get_state_proc()(0, &state), DWORD{ERROR_DEVICE_NOT_CONNECTED});
    std::vector<DeviceEntry> devices;
    EXPECT_EQ(append_xinput_pads(devices), 0u);
}

} // namespace
} // namespace nx::plat
