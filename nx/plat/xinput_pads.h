// XInput pads, read only while Windows.Gaming.Input cannot be used. XInput
// 1.4 is loaded from the system folder at run time and never linked, so a
// library of that name planted beside the program is never picked up.
#pragma once

#include "nx/plat/pad.h"

#include <windows.h>

#include <xinput.h>

#include <vector>

namespace nx::plat {

using XInputGetStateProc = DWORD(WINAPI*)(DWORD user_index, XINPUT_STATE* state);
using XInputGetAudioDeviceIdsProc = DWORD(WINAPI*)(DWORD user_index, LPWSTR render_id,
                                                   UINT* render_count, LPWSTR capture_id,
                                                   UINT* capture_count);

// "xinput1_4.dll" from the system folder, loaded once for the process; null
// when it is not there.
HMODULE xinput_module();
// XInputGetState (ordinal 2) and XInputGetAudioDeviceIds (by name) from it, or
// null; the ones a test installed instead, when it did.
XInputGetStateProc xinput_get_state_proc();
XInputGetAudioDeviceIdsProc xinput_audio_ids_proc();

// One slot's pad as a device entry: the buttons in pad order, the thumbs
// through the dead zone, "xinput:" + slot and "Xbox Controller " + slot + 1.
DeviceEntry xinput_entry(DWORD slot, const XINPUT_GAMEPAD& gamepad);

// Appends the pads of slots 0 to 3 that answer; returns how many.
size_t append_xinput_pads(std::vector<DeviceEntry>& devices);

// Tests: the two entry points to use in place of the library's (either may be
// null: that entry point is missing).
void set_xinput_procs_for_testing(XInputGetStateProc get_state,
                                  XInputGetAudioDeviceIdsProc audio_ids);
void clear_xinput_procs_for_testing();

} // namespace nx::plat
