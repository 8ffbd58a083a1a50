/*
 * Polls game controllers through Windows.Gaming.Input and turns each into a device entry with one
 * button mask and four stick axes. A scan enters a COM apartment, obtains the activation
 * factories, then walks the controller collection in order. A controller that the gamepad statics
 * recognise is read as a gamepad; otherwise its buttons, switches and axes are read raw and mapped
 * by label or index. The factories are cached for the whole process behind a lock and atomics, and
 * a test override is consulted before that cache. Any failing call ends the scan, and the entries
 * already finished are returned.
 */
#include "nx/plat/wgi_controllers.h"

#include "nx/plat/com_apartment.h"
#include "nx/plat/controller_axes.h"
#include "nx/plat/dualsense.h"

#include <roapi.h>
#include <winstring.h>

#include <atomic>
#include <cwchar>
#include <exception>
#include <string>
#include <utility>

namespace nx::plat {

namespace {

constexpr uint16_t kNintendoVendorId = 0x057E;

// Owns one COM reference, released when it goes out of scope, so every
// reference a scan takes is let go in that scan, on every path.
template <typename T> class Ref {
public:
    // Copying is deleted because two owners of one pointer would each release it. The pointer is
    // taken over without AddRef, so it must arrive already carrying a reference, as COM out
    // parameters do.
    Ref() = default;
    ~Ref() { reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Releases the held reference before handing out the slot, since the callee overwrites the
    // pointer without looking at it. Call it only to receive a new reference, not to inspect the
    // current one.
    T** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

// Owns one HSTRING.
class String {
public:
    String() = default;
    ~String() {
        if (s_) WindowsDeleteString(s_);
    }
    String(const String&) = delete;
    String& operator=(const String&) = delete;
    // Hands out the slot without deleting a string already in it, so fill each String at most
    // once.
    HSTRING* put() { return &s_; }

    // Converts in two passes: the first call only measures, the second writes into a buffer of
    // that size. The length is passed explicitly, so no terminator is counted and none ends up in
    // the result. A null HSTRING is the valid form of an empty string and gives an empty result,
    // as does a failed conversion.
    std::string utf8() const {
        UINT32 units = 0;
        const wchar_t* text = s_ ? WindowsGetStringRawBuffer(s_, &units) : nullptr;
        if (!text || units == 0) return {};
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), nullptr, 0,
                                              nullptr, nullptr);
        if (bytes <= 0) return {};
        std::string out(static_cast<size_t>(bytes), '\0');
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), out.data(), bytes, nullptr,
                            nullptr);
        return out;
    }

private:
    HSTRING s_ = nullptr;
};

// The statics, obtained once for the process and then shared by every
// polling thread; they are never released.
struct Statics {
    wgi::IRawGameControllerStatics* raw = nullptr;
    wgi::IGamepadStatics2* gamepad = nullptr;
};

// The lock serialises the first fetch only. Once raw is set, readers take both pointers from the
// atomics without locking.
struct StaticsCache {
    SRWLOCK lock = SRWLOCK_INIT;
    std::atomic<wgi::IRawGameControllerStatics*> raw{nullptr};
    std::atomic<wgi::IGamepadStatics2*> gamepad{nullptr};
};

StaticsCache& cache() {
    static StaticsCache c;
    return c;
}

// The override that tests install. Its lock keeps the flag and both pointers consistent with each
// other. The pointers are held without AddRef, so the test's objects must outlive every scan that
// may use them.
struct TestStatics {
    SRWLOCK lock = SRWLOCK_INIT;
    bool active = false;
    Statics statics;
};

TestStatics& test_statics() {
    static TestStatics t;
    return t;
}

HRESULT activation_factory(const wchar_t* class_name, const IID& iid, void** factory) {
    // A string reference allocates nothing and needs no WindowsDeleteString, but it points into
    // this header and into class_name, so both must stay alive until the factory call returns.
    HSTRING_HEADER header;
    HSTRING name = nullptr;
    const HRESULT hr = WindowsCreateStringReference(
        class_name, static_cast<UINT32>(std::wcslen(class_name)), &header, &name);
    if (FAILED(hr)) return hr;
    return RoGetActivationFactory(name, iid, factory);
}

// The statics, or a null raw pointer when they cannot be had (this poll).
Statics obtain_statics() {
    {
        TestStatics& t = test_statics();
        AcquireSRWLockShared(&t.lock);
        const bool active = t.active;
        // The pair is copied under the lock, so a scan keeps working with one matching set even if
        // a test swaps the statics meanwhile. An active override with a null raw pointer is
        // returned as it is, which simulates failure without touching the real factories.
        const Statics statics = t.statics;
        ReleaseSRWLockShared(&t.lock);
        if (active) return statics;
    }
    StaticsCache& c = cache();
    // Braced initialisers run left to right, so raw is loaded before gamepad. This order pairs
    // with the stores below: a thread that sees raw is then certain to see the gamepad value
    // stored ahead of it.
    Statics s{c.raw.load(std::memory_order_acquire), c.gamepad.load(std::memory_order_acquire)};
    if (s.raw) return s;

    AcquireSRWLockExclusive(&c.lock);
    s = {c.raw.load(std::memory_order_relaxed), c.gamepad.load(std::memory_order_relaxed)};
    // Another thread may have filled the cache while this one waited for the lock, so the check is
    // repeated. If the raw factory fails, nothing is stored and the next poll tries again.
    if (!s.raw) {
        wgi::IRawGameControllerStatics* raw = nullptr;
        if (SUCCEEDED(activation_factory(wgi::kRawGameControllerClass,
                                         wgi::kIID_IRawGameControllerStatics,
                                         reinterpret_cast<void**>(&raw))) &&
            raw) {
            // Gamepad statics are optional. When they cannot be had, null is cached beside raw for
            // the rest of the process, and every controller is then read raw.
            wgi::IGamepadStatics2* gamepad = nullptr;
            if (FAILED(activation_factory(wgi::kGamepadClass, wgi::kIID_IGamepadStatics2,
                                          reinterpret_cast<void**>(&gamepad))))
                gamepad = nullptr;
            // The gamepad statics are published first: whoever sees the raw
            // statics sees the gamepad statics too.
            c.gamepad.store(gamepad, std::memory_order_release);
            c.raw.store(raw, std::memory_order_release);
            s = {raw, gamepad};
        }
    }
    ReleaseSRWLockExclusive(&c.lock);
    return s;
}

constexpr uint64_t bit(PadButton button) {
    return uint64_t{1} << button;
}

// Pads whose button 0 has no label take their buttons from the index.
constexpr uint64_t kIndexButtons[12] = {
    bit(kPadB),     bit(kPadA),    bit(kPadY),         bit(kPadX),
    bit(kPadL),     bit(kPadR),    bit(kPadZL),        bit(kPadZR),
    bit(kPadMinus), bit(kPadPlus), bit(kPadLeftStick), bit(kPadRightStick),
};

// Switch positions 1..8, clockwise from up.
constexpr uint64_t kSwitchBits[9] = {
    0,
    bit(kPadUp),
    bit(kPadUp) | bit(kPadRight),
    bit(kPadRight),
    bit(kPadRight) | bit(kPadDown),
    bit(kPadDown),
    bit(kPadDown) | bit(kPadLeft),
    bit(kPadLeft),
    bit(kPadUp) | bit(kPadLeft),
};

// GameControllerButtonLabel values and the pad button each stands for (0
// pads a row; it is never a label here).
struct LabelRow {
    PadButton button;
    uint8_t labels[7];
};
constexpr LabelRow kLabelTable[] = {
    {kPadMinus, {1, 4, 24, 26, 27, 30, 64}},
    {kPadPlus, {2, 3, 25, 28, 29, 63}},
    {kPadUp, {5, 31}},
    {kPadDown, {6, 32}},
    {kPadLeft, {7, 33}},
    {kPadRight, {8, 34}},
    {kPadB, {9, 43}},
    {kPadA, {10, 44}},
    {kPadY, {11, 45}},
    {kPadX, {12, 46}},
    {kPadL, {13, 38, 47, 50}},
    {kPadZL, {14, 48, 51}},
    {kPadLeftStick, {15, 49, 52}},
    {kPadR, {16, 39, 53, 56}},
    {kPadZR, {17, 54, 57}},
    {kPadRightStick, {18, 55, 58}},
};

// Both triggers are analogue and become plain buttons here. The threshold is 100/255, about 0.392,
// and the comparison is strict: a trigger at 0.39 is up, one at 0.40 is pressed.
uint64_t gamepad_buttons(const wgi::GamepadReading& reading) {
    constexpr double kTriggerThreshold = 100.0 / 255.0;
    const bool left_trigger = reading.left_trigger > kTriggerThreshold;
    const bool right_trigger = reading.right_trigger > kTriggerThreshold;
    // Paddles alone do not count as a press.
    if ((reading.buttons & (wgi::kGamepadPaddle1 - 1)) == 0 && !left_trigger && !right_trigger)
        return 0;
    struct Mapping {
        uint32_t from;
        PadButton to;
    };
    // Face buttons map by position, not by letter: A sits at the bottom of an Xbox pad, where a
    // Nintendo pad has B, so it gives kPadB.
    static constexpr Mapping kMap[] = {
        {wgi::kGamepadA, kPadB},
        {wgi::kGamepadB, kPadA},
        {wgi::kGamepadX, kPadY},
        {wgi::kGamepadY, kPadX},
        {wgi::kGamepadLeftShoulder, kPadL},
        {wgi::kGamepadRightShoulder, kPadR},
        {wgi::kGamepadLeftThumbstick, kPadLeftStick},
        {wgi::kGamepadRightThumbstick, kPadRightStick},
        {wgi::kGamepadMenu, kPadPlus},
        {wgi::kGamepadView, kPadMinus},
        {wgi::kGamepadDPadUp, kPadUp},
        {wgi::kGamepadDPadDown, kPadDown},
        {wgi::kGamepadDPadLeft, kPadLeft},
        {wgi::kGamepadDPadRight, kPadRight},
    };
    uint64_t buttons = 0;
    for (const Mapping& m : kMap)
        if (reading.buttons & m.from) buttons |= bit(m.to);
    if (left_trigger) buttons |= bit(kPadZL);
    if (right_trigger) buttons |= bit(kPadZR);
    return buttons;
}

// False when the reading failed (which ends the scan).
bool read_gamepad(wgi::IGamepad* gamepad, DeviceEntry& entry) {
    wgi::GamepadReading reading{};
    if (FAILED(gamepad->GetCurrentReading(&reading))) return false;
    entry.buttons = gamepad_buttons(reading);
    // Thumbsticks already run from -1 to 1 with up positive, so unlike the raw path nothing is
    // shifted or negated.
    entry.axes[kLeftX] = stick_axis(scaled_axis(reading.left_thumbstick_x));
    entry.axes[kLeftY] = stick_axis(scaled_axis(reading.left_thumbstick_y));
    entry.axes[kRightX] = stick_axis(scaled_axis(reading.right_thumbstick_x));
    entry.axes[kRightY] = stick_axis(scaled_axis(reading.right_thumbstick_y));
    return true;
}

bool read_raw(wgi::IRawGameController* controller, uint16_t vendor, DeviceEntry& entry) {
    INT32 button_count = 0, switch_count = 0, axis_count = 0;
    if (FAILED(controller->get_ButtonCount(&button_count)) ||
        FAILED(controller->get_SwitchCount(&switch_count)) ||
        FAILED(controller->get_AxisCount(&axis_count)))
        return false;
    // The counts are signed and become vector sizes below; a negative one would turn into a huge
    // size_t.
    if (button_count < 0 || switch_count < 0 || axis_count < 0) return false;

    std::vector<boolean> buttons(static_cast<size_t>(button_count));
    std::vector<wgi::SwitchPosition> switches(static_cast<size_t>(switch_count));
    std::vector<double> axes(static_cast<size_t>(axis_count));
    UINT64 timestamp = 0;
    if (FAILED(controller->GetCurrentReading(
            static_cast<UINT32>(button_count), buttons.data(), static_cast<UINT32>(switch_count),
            switches.data(), static_cast<UINT32>(axis_count), axes.data(), &timestamp)))
        return false;

    // Buttons and switches are ORed into one mask, so a direction reported both as a button and by
    // a switch sets the same bit once.
    uint64_t pressed = 0;
    for (size_t i = 0; i < buttons.size(); ++i) {
        if (!buttons[i]) continue;
        wgi::ButtonLabel label = 0;
        if (FAILED(controller->GetButtonLabel(static_cast<INT32>(i), &label))) return false;
        // The choice is made for each button, so one pad can mix labelled and unlabelled ones. An
        // unlabelled button at index 12 or above has no entry in the table and is ignored.
        if (label == 0) {
            if (i < 12) pressed |= kIndexButtons[i];
        } else {
            pressed |= wgi_label_buttons(label, vendor);
        }
    }
    // Position 0 is the centre and adds nothing; position 2 adds up and right together. The range
    // check guards the table index.
    for (wgi::SwitchPosition position : switches)
        if (position >= 0 && position <= 8) pressed |= kSwitchBits[position];
    entry.buttons = pressed;

    // Axes run 0..1 with the centre at 0.5; the vertical ones grow downwards.
    auto axis = [&](size_t index, bool negate) {
        if (index >= axes.size()) return int32_t{0};
        // Moves 0..1 to -1..1: a reading of 0.75 becomes 0.5 and the centre 0.5 becomes 0.
        // Vertical axes are then negated so that up is positive, matching the gamepad path. An
        // axis the controller lacks reads as 0.
        const int32_t v = scaled_axis(2.0 * axes[index] - 1.0);
        return stick_axis(negate ? -v : v);
    };
    entry.axes[kLeftX] = axis(0, false);
    entry.axes[kLeftY] = axis(1, true);
    entry.axes[kRightX] = axis(2, false);
    entry.axes[kRightY] = axis(3, true);
    return true;
}

// One controller; false when anything failed (which ends the scan).
bool read_controller(wgi::IRawGameController* controller, wgi::IGamepadStatics2* gamepads,
                     WgiController& out) {
    // The id and display name come from the second interface, so a controller without it fails the
    // read.
    Ref<wgi::IRawGameController2> controller2;
    if (FAILED(controller->QueryInterface(wgi::kIID_IRawGameController2, controller2.put_void())) ||
        !controller2)
        return false;
    String id, name;
    if (FAILED(controller2->get_NonRoamableId(id.put())) ||
        FAILED(controller2->get_DisplayName(name.put())))
        return false;
    UINT16 vendor = 0, product = 0;
    if (FAILED(controller->get_HardwareVendorId(&vendor)) ||
        FAILED(controller->get_HardwareProductId(&product)))
        return false;

    DeviceEntry& entry = out.device;
    // The prefix marks the id as coming from this interface, keeping it distinct from ids without
    // that prefix.
    entry.id = "wgi:" + id.utf8();
    entry.name = name.utf8();
    if (entry.name.empty())
        entry.name = vendor == kSonyVendorId ? "PlayStation Controller" : "Game Controller";
    entry.layout = wgi_layout(vendor, product);
    out.dualsense = is_dualsense_product(vendor, product);

    if (gamepads) {
        Ref<wgi::IGameController> game_controller;
        if (FAILED(controller->QueryInterface(wgi::kIID_IGameController,
                                              game_controller.put_void())) ||
            !game_controller)
            return false;
        Ref<wgi::IGamepad> gamepad;
        if (FAILED(gamepads->FromGameController(game_controller.get(), gamepad.put())))
            return false;
        // The call can succeed and still return null, which means the controller is not a gamepad.
        // That is no error, and the raw reading below takes over.
        if (gamepad) return read_gamepad(gamepad.get(), entry);
    }
    return read_raw(controller, vendor, entry);
}

} // namespace

// Vendor decides first; the product only separates DualSense from other Sony pads. Every vendor
// that is neither Sony nor Nintendo gets the Xbox layout.
int32_t wgi_layout(uint16_t vendor, uint16_t product) {
    if (vendor == kSonyVendorId)
        return is_dualsense_product(vendor, product) ? kLayoutDualSense : kLayoutPlayStation;
    if (vendor == kNintendoVendorId) return kLayoutNintendo;
    return kLayoutXbox;
}

uint64_t wgi_label_buttons(wgi::ButtonLabel label, uint16_t vendor) {
    // Letter labels: a Nintendo pad prints them where it means them.
    const bool nintendo = vendor == kNintendoVendorId;
    // These four labels depend on the vendor, so they are settled before the table. Label 35 gives
    // kPadA on a Nintendo pad but kPadB elsewhere, the same positional mapping as in the gamepad
    // path.
    switch (label) {
    case 35:
        return bit(nintendo ? kPadA : kPadB);
    case 36:
        return bit(nintendo ? kPadB : kPadA);
    case 40:
        return bit(nintendo ? kPadX : kPadY);
    case 41:
        return bit(nintendo ? kPadY : kPadX);
    default:
        break;
    }
    // Must come before the table search, because 0 fills the unused places in the rows: label 0
    // would match the padding of the kPadPlus row and report a press.
    if (label <= 0) return 0;
    for (const LabelRow& row : kLabelTable)
        for (uint8_t value : row.labels)
            if (value == label) return bit(row.button);
    return 0;
}

std::vector<WgiController> scan_wgi_controllers(bool& found) {
    std::vector<WgiController> controllers;
    try {
        // Activating a WinRT class needs COM initialised on the calling thread, so this precedes
        // the statics.
        if (!ensure_com_apartment()) return controllers;
        const Statics statics = obtain_statics();
        if (!statics.raw) return controllers;
        // Set before the collection is read, so an empty list or a later failure still reports the
        // interface as usable. It is never set to false here; the caller must initialise it.
        found = true;

        Ref<wgi::IRawGameControllerView> view;
        if (FAILED(statics.raw->get_RawGameControllers(view.put())) || !view) return controllers;
        UINT32 count = 0;
        if (FAILED(view->get_Size(&count))) return controllers;
        controllers.reserve(count);
        for (UINT32 i = 0; i < count; ++i) {
            Ref<wgi::IRawGameController> controller;
            if (FAILED(view->GetAt(i, controller.put())) || !controller) break;
            WgiController entry;
            // The unfinished entry is dropped and later controllers are not tried: if index 1 of
            // three fails, only index 0 is returned.
            if (!read_controller(controller.get(), statics.gamepad, entry)) break;
            controllers.push_back(std::move(entry));
        }
    } catch (const std::exception&) {
        // Out of memory: the entries made so far stand.
    }
    return controllers;
}

void set_wgi_statics_for_testing(wgi::IRawGameControllerStatics* raw,
                                 wgi::IGamepadStatics2* gamepad) {
    TestStatics& t = test_statics();
    AcquireSRWLockExclusive(&t.lock);
    t.active = true;
    t.statics = {raw, gamepad};
    ReleaseSRWLockExclusive(&t.lock);
}

// Only the override is dropped. Real statics cached before the test are still there and are used
// again at once.
void clear_wgi_statics_for_testing() {
    TestStatics& t = test_statics();
    AcquireSRWLockExclusive(&t.lock);
    t.active = false;
    t.statics = {};
    ReleaseSRWLockExclusive(&t.lock);
}

} // namespace nx::plat
