// The part of the Windows.Gaming.Input ABI the controller scan calls. mingw
// ships no header for it, so the interfaces are declared here from Microsoft's
// public reference: each interface's IID and its methods in vtable slot order
// (IInspectable's six slots first). Event handlers and the types behind
// methods the scan never calls are plain IUnknown pointers, which keeps every
// slot the right size without declaring the delegates.
#pragma once

#include <windows.h>

#include <eventtoken.h>
#include <hstring.h>
#include <inspectable.h>

#include <cstdint>

namespace nx::plat::wgi {

// Full runtime class names, by which Windows finds a class's activation factory and with it the
// statics interfaces below.
inline constexpr wchar_t kRawGameControllerClass[] = L"Windows.Gaming.Input.RawGameController";
inline constexpr wchar_t kGamepadClass[] = L"Windows.Gaming.Input.Gamepad";

// {AF86E2E0-B12D-4C6A-9C5A-D7AA65101E90}; mingw declares it but links no definition.
inline constexpr IID kIID_IInspectable = {
    0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};
// {EB8D0792-E95A-4B19-AFC7-0A59F8BF759E}
inline constexpr IID kIID_IRawGameControllerStatics = {
    0xEB8D0792, 0xE95A, 0x4B19, {0xAF, 0xC7, 0x0A, 0x59, 0xF8, 0xBF, 0x75, 0x9E}};
// {7CAD6D91-A7E1-4F71-9A78-33E9C5DFEA62}
inline constexpr IID kIID_IRawGameController = {
    0x7CAD6D91, 0xA7E1, 0x4F71, {0x9A, 0x78, 0x33, 0xE9, 0xC5, 0xDF, 0xEA, 0x62}};
// {43C0C035-BB73-4756-A787-3ED6BEA617BD}
inline constexpr IID kIID_IRawGameController2 = {
    0x43C0C035, 0xBB73, 0x4756, {0xA7, 0x87, 0x3E, 0xD6, 0xBE, 0xA6, 0x17, 0xBD}};
// {1BAF6522-5F64-42C5-8267-B9FE2215BFBD}
inline constexpr IID kIID_IGameController = {
    0x1BAF6522, 0x5F64, 0x42C5, {0x82, 0x67, 0xB9, 0xFE, 0x22, 0x15, 0xBF, 0xBD}};
// {42676DC5-0856-47C4-9213-B395504C3A3C}
inline constexpr IID kIID_IGamepadStatics2 = {
    0x42676DC5, 0x0856, 0x47C4, {0x92, 0x13, 0xB3, 0x95, 0x50, 0x4C, 0x3A, 0x3C}};
// {BC7BB43C-0A69-3903-9E9D-A50F86A45DE5}
inline constexpr IID kIID_IGamepad = {
    0xBC7BB43C, 0x0A69, 0x3903, {0x9E, 0x9D, 0xA5, 0x0F, 0x86, 0xA4, 0x5D, 0xE5}};
// IVectorView<RawGameController>: a parameterised interface, whose IID is the
// name-based (SHA-1) GUID of its type signature, kRawControllerViewSignature.
// {779CC322-40C0-55C1-8DC5-CC6E3AFE02CF}
inline constexpr IID kIID_IVectorView_RawGameController = {
    0x779CC322, 0x40C0, 0x55C1, {0x8D, 0xC5, 0xCC, 0x6E, 0x3A, 0xFE, 0x02, 0xCF}};
// The text that is hashed, so every character counts, lower-case digits included. The first GUID
// is the generic IVectorView; the `rc` part names the element class and repeats
// kIID_IRawGameController as its default interface. The IID above must change with it.
inline constexpr char kRawControllerViewSignature[] =
    "pinterface({bbe1fa4c-b0e3-4583-baef-1f1b2e483e56};"
    "rc(Windows.Gaming.Input.RawGameController;{7cad6d91-a7e1-4f71-9a78-33e9c5dfea62}))";

// GameControllerButtonLabel: the scan maps its values through a table.
using ButtonLabel = int32_t;

// GameControllerSwitchPosition: 0 centre, 1 up, then clockwise to 8 up-left.
using SwitchPosition = int32_t;

// GamepadButtons
enum GamepadButton : uint32_t {
    // Each button is one bit and a reading combines them: Menu with A held gives 0x5.
    kGamepadMenu = 0x1,
    kGamepadView = 0x2,
    kGamepadA = 0x4,
    kGamepadB = 0x8,
    kGamepadX = 0x10,
    kGamepadY = 0x20,
    // The four directions are separate bits, so up-right reads as 0x240. The raw controller
    // reports the same position as one SwitchPosition value, 2.
    kGamepadDPadUp = 0x40,
    kGamepadDPadDown = 0x80,
    kGamepadDPadLeft = 0x100,
    kGamepadDPadRight = 0x200,
    kGamepadLeftShoulder = 0x400,
    kGamepadRightShoulder = 0x800,
    kGamepadLeftThumbstick = 0x1000,
    kGamepadRightThumbstick = 0x2000,
    // The others follow as 0x8000, 0x10000 and 0x20000. Code that tests `buttons` must allow for
    // bits that have no name here.
    kGamepadPaddle1 = 0x4000, // paddles 1 to 4 run up to 0x20000
};

// Windows fills this structure through a pointer, so the order, widths and padding of its fields
// are part of the ABI.
struct GamepadReading {
    uint64_t timestamp;
    // Four bytes of padding follow, because the doubles need 8-byte alignment; this puts
    // left_trigger at 16 and not at 12.
    uint32_t buttons; // GamepadButton bits
    // Triggers run from 0.0 to 1.0.
    double left_trigger;
    double right_trigger;
    // Stick axes run from -1.0 to 1.0, with positive y pointing up.
    double left_thumbstick_x;
    double left_thumbstick_y;
    double right_thumbstick_x;
    double right_thumbstick_y;
};
// Eight bytes of timestamp, eight of buttons with padding and six doubles make 64. The offsets
// below catch a moved field that leaves the size the same.
static_assert(sizeof(GamepadReading) == 64);
static_assert(offsetof(GamepadReading, buttons) == 8);
static_assert(offsetof(GamepadReading, left_trigger) == 16);
static_assert(offsetof(GamepadReading, right_thumbstick_y) == 56);

// Four motor levels from 0.0 to 1.0, the two trigger motors after the two main ones. Swapping
// fields would still compile but drive the wrong motor.
struct GamepadVibration {
    double left_motor;
    double right_motor;
    double left_trigger;
    double right_trigger;
};

// The interface controller classes share; the two FromGameController methods below take it to get
// from one view of a controller to another. Its own methods fill slots 6 to 14, and each must stay
// in place even if unused, since a call goes by slot number.
struct IGameController : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE add_HeadsetConnected(IUnknown* handler,
                                                           EventRegistrationToken* token) = 0;
    // The token is an 8-byte structure passed by value, so it must not be replaced by a pointer to
    // one.
    virtual HRESULT STDMETHODCALLTYPE remove_HeadsetConnected(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_HeadsetDisconnected(IUnknown* handler,
                                                              EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_HeadsetDisconnected(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_UserChanged(IUnknown* handler,
                                                      EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_UserChanged(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Headset(IUnknown** value) = 0;
    // The ABI's `boolean` is one byte. A four-byte BOOL here would leave three bytes unwritten.
    virtual HRESULT STDMETHODCALLTYPE get_IsWireless(boolean* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_User(IUnknown** value) = 0;
};

// Slots 6 to 14. The three counts tell how large the arrays for GetCurrentReading have to be.
struct IRawGameController : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_AxisCount(INT32* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ButtonCount(INT32* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ForceFeedbackMotors(IUnknown** value) = 0;
    // The product id comes before the vendor id. Both have the same type, so exchanging the two
    // lines would compile and quietly swap the values.
    virtual HRESULT STDMETHODCALLTYPE get_HardwareProductId(UINT16* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_HardwareVendorId(UINT16* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SwitchCount(INT32* value) = 0;
    // The index starts at 0 and must stay below the button count.
    virtual HRESULT STDMETHODCALLTYPE GetButtonLabel(INT32 button_index, ButtonLabel* value) = 0;
    // In the ABI each array is passed as a length followed by a pointer, and the caller owns all
    // three buffers. The counts arrive as INT32 but are passed here as UINT32, so a negative one
    // must not get through.
    virtual HRESULT STDMETHODCALLTYPE GetCurrentReading(UINT32 button_count, boolean* buttons,
                                                        UINT32 switch_count,
                                                        SwitchPosition* switches, UINT32 axis_count,
                                                        DOUBLE* axes, UINT64* timestamp) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSwitchKind(INT32 switch_index, INT32* value) = 0;
};

// A separate interface with its own IID, reached by QueryInterface. Its methods cannot be appended
// to IRawGameController, whose vtable ends at GetSwitchKind.
struct IRawGameController2 : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_SimpleHapticsControllers(IUnknown** value) = 0;
    // The caller owns the returned string and frees it with WindowsDeleteString. The same goes for
    // the display name.
    virtual HRESULT STDMETHODCALLTYPE get_NonRoamableId(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING* value) = 0;
};

// IVectorView<RawGameController>; elements come back as their default
// interface, IRawGameController.
struct IRawGameControllerView : IInspectable {
    // The item comes back with a reference of its own, which the caller releases. Valid indices
    // run from 0 to one below get_Size.
    virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, IRawGameController** item) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) = 0;
    // Needed as a placeholder even when not called: without it GetMany would move from slot 9 to
    // slot 8.
    virtual HRESULT STDMETHODCALLTYPE IndexOf(IRawGameController* item, UINT32* index,
                                              boolean* found) = 0;
    // Fills at most `capacity` entries and puts the number written in `actual`; each entry carries
    // a reference to release.
    virtual HRESULT STDMETHODCALLTYPE GetMany(UINT32 start, UINT32 capacity,
                                              IRawGameController** items, UINT32* actual) = 0;
};

// Found on the class's activation factory, not on a controller. The four event methods take slots
// 6 to 9, which puts the controller list at 10.
struct IRawGameControllerStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE add_RawGameControllerAdded(IUnknown* handler,
                                                                 EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    remove_RawGameControllerAdded(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    add_RawGameControllerRemoved(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    remove_RawGameControllerRemoved(EventRegistrationToken token) = 0;
    // The view is a counted object too, and is released apart from the items taken from it.
    virtual HRESULT STDMETHODCALLTYPE get_RawGameControllers(IRawGameControllerView** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE FromGameController(IGameController* game_controller,
                                                         IRawGameController** value) = 0;
};

// The mapped view of a controller, with fixed button names and axes instead of the raw interface's
// numbered ones. Its three methods fill slots 6 to 8.
struct IGamepad : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Vibration(GamepadVibration* value) = 0;
    // Takes the 32-byte structure by value, as the ABI has it. All four levels are set together,
    // so changing one motor means passing the others' current levels as well.
    virtual HRESULT STDMETHODCALLTYPE put_Vibration(GamepadVibration value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentReading(GamepadReading* value) = 0;
};

// Holds a single method, in slot 6. The first statics interface, with the gamepad list and events,
// is a different one with its own IID.
struct IGamepadStatics2 : IInspectable {
    // S_OK with a null gamepad when the controller is not a gamepad.
    virtual HRESULT STDMETHODCALLTYPE FromGameController(IGameController* game_controller,
                                                         IGamepad** value) = 0;
};

} // namespace nx::plat::wgi
