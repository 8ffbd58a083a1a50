#include "nx/plat/xinput_pads.h"

#include "nx/plat/controller_axes.h"

#include <atomic>
#include <string>

namespace nx::plat {

namespace {

struct Library {
    HMODULE module = nullptr;
    XInputGetStateProc get_state = nullptr;
    XInputGetAudioDeviceIdsProc audio_ids = nullptr;
};

const Library& library() {
    static const Library lib = [] {
        Library l;
        // Only the system folder: the program's own folder is never searched.
        l.module = LoadLibraryExW(L"xinput1_4.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!l.module) return l;
        l.get_state = reinterpret_cast<XInputGetStateProc>(
            reinterpret_cast<void*>(GetProcAddress(l.module, MAKEINTRESOURCEA(2))));
        l.audio_ids = reinterpret_cast<XInputGetAudioDeviceIdsProc>(
            reinterpret_cast<void*>(GetProcAddress(l.module, "XInputGetAudioDeviceIds")));
        return l;
    }();
    return lib;
}

struct TestProcs {
    std::atomic<bool> active{false};
    std::atomic<XInputGetStateProc> get_state{nullptr};
    std::atomic<XInputGetAudioDeviceIdsProc> audio_ids{nullptr};
};

TestProcs& test_procs() {
    static TestProcs t;
    return t;
}

constexpr uint64_t bit(PadButton button) {
    return uint64_t{1} << button;
}

std::string utf8(const wchar_t* text) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return {};
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
    out.pop_back(); // the terminating NUL
    return out;
}

} // namespace

HMODULE xinput_module() {
    return library().module;
}

XInputGetStateProc xinput_get_state_proc() {
    TestProcs& t = test_procs();
    if (t.active.load(std::memory_order_acquire)) return t.get_state.load();
    return library().get_state;
}

XInputGetAudioDeviceIdsProc xinput_audio_ids_proc() {
    TestProcs& t = test_procs();
    if (t.active.load(std::memory_order_acquire)) return t.audio_ids.load();
    return library().audio_ids;
}

DeviceEntry xinput_entry(DWORD slot, const XINPUT_GAMEPAD& gamepad) {
    struct Mapping {
        WORD from;
        PadButton to;
    };
    static constexpr Mapping kMap[] = {
        {XINPUT_GAMEPAD_A, kPadB},
        {XINPUT_GAMEPAD_B, kPadA},
        {XINPUT_GAMEPAD_X, kPadY},
        {XINPUT_GAMEPAD_Y, kPadX},
        {XINPUT_GAMEPAD_LEFT_SHOULDER, kPadL},
        {XINPUT_GAMEPAD_RIGHT_SHOULDER, kPadR},
        {XINPUT_GAMEPAD_START, kPadPlus},
        {XINPUT_GAMEPAD_BACK, kPadMinus},
        {XINPUT_GAMEPAD_LEFT_THUMB, kPadLeftStick},
        {XINPUT_GAMEPAD_RIGHT_THUMB, kPadRightStick},
        {XINPUT_GAMEPAD_DPAD_UP, kPadUp},
        {XINPUT_GAMEPAD_DPAD_DOWN, kPadDown},
        {XINPUT_GAMEPAD_DPAD_LEFT, kPadLeft},
        {XINPUT_GAMEPAD_DPAD_RIGHT, kPadRight},
    };
    DeviceEntry entry;
    for (const Mapping& m : kMap)
        if (gamepad.wButtons & m.from) entry.buttons |= bit(m.to);
    if (gamepad.bLeftTrigger > 100) entry.buttons |= bit(kPadZL);
    if (gamepad.bRightTrigger > 100) entry.buttons |= bit(kPadZR);
    entry.axes[kLeftX] = stick_axis(gamepad.sThumbLX);
    entry.axes[kLeftY] = stick_axis(gamepad.sThumbLY);
    entry.axes[kRightX] = stick_axis(gamepad.sThumbRX);
    entry.axes[kRightY] = stick_axis(gamepad.sThumbRY);
    entry.id = "xinput:" + std::to_string(slot);
    entry.name = "Xbox Controller " + std::to_string(slot + 1);
    entry.layout = kLayoutXbox;
    return entry;
}

size_t append_xinput_pads(std::vector<DeviceEntry>& devices) {
    const XInputGetStateProc get_state = xinput_get_state_proc();
    if (!get_state) return 0;
    const XInputGetAudioDeviceIdsProc audio_ids = xinput_audio_ids_proc();
    size_t added = 0;
    for (DWORD slot = 0; slot < 4; ++slot) {
        XINPUT_STATE state{};
        if (get_state(slot, &state) != ERROR_SUCCESS) continue;
        DeviceEntry entry = xinput_entry(slot, state.Gamepad);
        if (audio_ids) {
            // A pad with a headset port has a stable id through its render device.
            wchar_t render[1024] = {};
            wchar_t capture[1024] = {};
            UINT render_count = 1024, capture_count = 1024;
            if (audio_ids(slot, render, &render_count, capture, &capture_count) == ERROR_SUCCESS &&
                render[0] != L'\0') {
                render[1023] = L'\0';
                entry.id = "xinput-audio:" + utf8(render);
            }
        }
        devices.push_back(std::move(entry));
        ++added;
    }
    return added;
}

void set_xinput_procs_for_testing(XInputGetStateProc get_state,
                                  XInputGetAudioDeviceIdsProc audio_ids) {
    TestProcs& t = test_procs();
    t.get_state.store(get_state);
    t.audio_ids.store(audio_ids);
    t.active.store(true, std::memory_order_release);
}

void clear_xinput_procs_for_testing() {
    TestProcs& t = test_procs();
    t.active.store(false, std::memory_order_release);
    t.get_state.store(nullptr);
    t.audio_ids.store(nullptr);
}

} // namespace nx::plat
