/*
 * Implements enough of the COM interfaces for a controller scan to run without hardware.
 * FakeGamingInput installs two statics objects; FakeRawStatics hands out the view, the view hands
 * out controllers, and FakeGamepadStatics searches that same view to find the gamepad behind a
 * controller. Tests fill in public fields, and the interface methods read them at the time of the
 * call. Lifetime belongs to ordinary C++ members and unique_ptrs, so the objects must outlive the
 * scan whatever their counts say. Methods with no fake behaviour return E_NOTIMPL and leave their
 * out parameters unwritten.
 */
#pragma once
// Fakes of the declared Windows.Gaming.Input interfaces: controllers set up in
// a few lines, each object counting its references so a test can see that a
// scan gives back everything it took.

#include "nx/plat/wgi_abi.h"
#include "nx/plat/wgi_controllers.h"

#include <windows.h>

#include <winstring.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace nx::test {

namespace wgi = nx::plat::wgi;

// IInspectable for a fake of one or more interfaces, with one reference count
// for all of them. The objects live as long as the test holds them; the count
// only tells whether a scan gave back every reference it took.
template <typename... Interfaces> class Fake : public Interfaces... {
public:
    // This one override serves all the interfaces of the fake, so a reference taken through one
    // base can be given back through another.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // Reaching zero deletes nothing. One Release too many therefore shows up as refs() below 1 and
    // not as a crash.
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
    HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }
    long refs() const { return refs_.load(); }

private:
    // Starts at 1 for the test's own hold on the object, so a balanced scan leaves exactly 1.
    std::atomic<long> refs_{1};
};

// A null HSTRING is how the Windows Runtime represents the empty string, so empty text needs no
// allocation. Otherwise the caller owns the result and has to release it with WindowsDeleteString.
inline HSTRING make_hstring(const std::wstring& text) {
    HSTRING s = nullptr;
    if (!text.empty()) WindowsCreateString(text.c_str(), static_cast<UINT32>(text.size()), &s);
    return s;
}

// The gamepad side of a controller, owned by FakeController::gamepad and reached through
// FakeGamepadStatics::FromGameController.
class FakeGamepad final : public Fake<wgi::IGamepad> {
public:
    wgi::GamepadReading reading{};
    // Set to a failure code to make GetCurrentReading fail while the object itself can still be
    // obtained.
    HRESULT reading_result = S_OK;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IUnknown || iid == wgi::kIID_IInspectable || iid == wgi::kIID_IGamepad) {
            *out = static_cast<wgi::IGamepad*>(this);
            // COM hands out interface pointers with a reference already added, so the caller owes
            // one Release for each successful query.
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE get_Vibration(wgi::GamepadVibration*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Vibration(wgi::GamepadVibration) override { return E_NOTIMPL; }
    // The reading is copied out even when reading_result is a failure, so a caller can tell the
    // two cases apart by the HRESULT alone.
    HRESULT STDMETHODCALLTYPE GetCurrentReading(wgi::GamepadReading* value) override {
        *value = reading;
        return reading_result;
    }
};

// One device seen through three interfaces with a shared count. Each interface is a separate base
// subobject with its own address, so a pointer has to be converted with static_cast and not simply
// reinterpreted as another interface.
class FakeController final
    : public Fake<wgi::IRawGameController, wgi::IRawGameController2, wgi::IGameController> {
public:
    std::wstring id = L"fake";
    std::wstring name;
    // The vendor also steers how the scan reads labels and picks a layout; wgi_test.cpp expects
    // the Xbox layout for this default.
    UINT16 vendor = 0x045E;
    UINT16 product = 0x0B12;
    // The size of labels is the button count. pressed may be shorter, and buttons beyond its end
    // read as released.
    std::vector<wgi::ButtonLabel> labels; // one per button
    std::vector<bool> pressed;            // one per button
    std::vector<wgi::SwitchPosition> switches;
    std::vector<double> axes;
    std::unique_ptr<FakeGamepad> gamepad; // set: Gamepad.FromGameController yields it
    // When false, QueryInterface refuses IRawGameController2, the interface that supplies the id
    // and the display name.
    bool has_controller2 = true;

    // raw() and game() return different addresses for the same object. FromGameController compares
    // against game(), so that pointer is the one that identifies a controller there.
    wgi::IRawGameController* raw() { return static_cast<wgi::IRawGameController*>(this); }
    wgi::IGameController* game() { return static_cast<wgi::IGameController*>(this); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = nullptr;
        // IUnknown gives the raw() pointer on each query, which COM requires: two interface
        // pointers belong to the same object exactly when their IUnknown pointers are equal.
        if (iid == IID_IUnknown || iid == wgi::kIID_IInspectable ||
            iid == wgi::kIID_IRawGameController)
            *out = raw();
        else if (iid == wgi::kIID_IRawGameController2 && has_controller2)
            *out = static_cast<wgi::IRawGameController2*>(this);
        else if (iid == wgi::kIID_IGameController)
            *out = game();
        // A refused interface leaves null in the out parameter and takes no reference.
        if (!*out) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

    // IRawGameController
    HRESULT STDMETHODCALLTYPE get_AxisCount(INT32* v) override {
        *v = static_cast<INT32>(axes.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ButtonCount(INT32* v) override {
        *v = static_cast<INT32>(labels.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ForceFeedbackMotors(IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_HardwareProductId(UINT16* v) override {
        *v = product;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_HardwareVendorId(UINT16* v) override {
        *v = vendor;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_SwitchCount(INT32* v) override {
        *v = static_cast<INT32>(switches.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetButtonLabel(INT32 index, wgi::ButtonLabel* v) override {
        // The sign is tested before the cast, since a negative index would otherwise turn into a
        // huge size_t.
        if (index < 0 || static_cast<size_t>(index) >= labels.size()) return E_INVALIDARG;
        *v = labels[static_cast<size_t>(index)];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCurrentReading(UINT32 button_count, boolean* buttons,
                                                UINT32 switch_count, wgi::SwitchPosition* sw,
                                                UINT32 axis_count, DOUBLE* ax,
                                                UINT64* timestamp) override {
        // The three counts must match the vectors exactly; both a smaller and a larger buffer are
        // refused. The caller has to ask for the counts first and size its arrays from them.
        if (button_count != labels.size() || switch_count != switches.size() ||
            axis_count != axes.size())
            return E_INVALIDARG;
        // The bounds test comes first, so a button that has a label but no entry in pressed is
        // reported as up.
        for (size_t i = 0; i < labels.size(); ++i) buttons[i] = i < pressed.size() && pressed[i];
        for (size_t i = 0; i < switches.size(); ++i) sw[i] = switches[i];
        for (size_t i = 0; i < axes.size(); ++i) ax[i] = axes[i];
        *timestamp = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSwitchKind(INT32, INT32*) override { return E_NOTIMPL; }

    // IRawGameController2
    HRESULT STDMETHODCALLTYPE get_SimpleHapticsControllers(IUnknown**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_NonRoamableId(HSTRING* v) override {
        *v = make_hstring(id);
        return S_OK;
    }
    // An empty name comes back as a null HSTRING with S_OK, which lets tests exercise the scan's
    // fallback names.
    HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING* v) override {
        *v = make_hstring(name);
        return S_OK;
    }

    // IGameController
    HRESULT STDMETHODCALLTYPE add_HeadsetConnected(IUnknown*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_HeadsetConnected(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_HeadsetDisconnected(IUnknown*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_HeadsetDisconnected(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_UserChanged(IUnknown*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_UserChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_Headset(IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsWireless(boolean*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_User(IUnknown**) override { return E_NOTIMPL; }
};

// Holds plain pointers; the controllers belong to FakeGamingInput, which has to keep them alive
// while the view is in use.
class FakeView final : public Fake<wgi::IRawGameControllerView> {
public:
    std::vector<FakeController*> controllers;
    // The default of -1 matches no listed controller: as a UINT32 it would be 0xFFFFFFFF, which
    // the size check refuses in any case.
    int failing_index = -1; // GetAt fails there

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IUnknown || iid == wgi::kIID_IInspectable ||
            iid == wgi::kIID_IVectorView_RawGameController) {
            *out = static_cast<wgi::IRawGameControllerView*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // On success the item carries a reference for the caller. On failure it is null, so there is
    // nothing to release.
    HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, wgi::IRawGameController** item) override {
        *item = nullptr;
        if (static_cast<int>(index) == failing_index || index >= controllers.size()) return E_FAIL;
        *item = controllers[index]->raw();
        (*item)->AddRef();
        return S_OK;
    }
    // The failing controller is counted as well, so a scan walks into the failure in the middle of
    // the list.
    HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) override {
        *size = static_cast<UINT32>(controllers.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IndexOf(wgi::IRawGameController*, UINT32*, boolean*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMany(UINT32, UINT32, wgi::IRawGameController**, UINT32*) override {
        return E_NOTIMPL;
    }
};

// Stands in for the class's activation factory. The view is a member, so it lives exactly as long
// as the factory does.
class FakeRawStatics final : public Fake<wgi::IRawGameControllerStatics> {
public:
    FakeView view;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IUnknown || iid == wgi::kIID_IInspectable ||
            iid == wgi::kIID_IRawGameControllerStatics) {
            *out = static_cast<wgi::IRawGameControllerStatics*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE add_RawGameControllerAdded(IUnknown*,
                                                         EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_RawGameControllerAdded(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_RawGameControllerRemoved(IUnknown*,
                                                           EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_RawGameControllerRemoved(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_RawGameControllers(wgi::IRawGameControllerView** value) override {
        // Each call returns the same live view with one more reference, so controllers added
        // between two scans appear in the second.
        view.AddRef();
        *value = &view;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE FromGameController(wgi::IGameController*,
                                                 wgi::IRawGameController**) override {
        return E_NOTIMPL;
    }
};

class FakeGamepadStatics final : public Fake<wgi::IGamepadStatics2> {
public:
    // While this is null, no controller has a gamepad, and the lookup still succeeds with a null
    // result.
    FakeView* view = nullptr; // the controllers it can turn into gamepads

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IUnknown || iid == wgi::kIID_IInspectable ||
            iid == wgi::kIID_IGamepadStatics2) {
            *out = static_cast<wgi::IGamepadStatics2*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // A controller without a gamepad gives S_OK and a null pointer, so checking the HRESULT alone
    // is not enough for the caller.
    HRESULT STDMETHODCALLTYPE FromGameController(wgi::IGameController* controller,
                                                 wgi::IGamepad** value) override {
        *value = nullptr;
        if (!view) return S_OK;
        for (FakeController* c : view->controllers) {
            // The match is by pointer identity with the IGameController subobject. The id and the
            // vendor play no part in it.
            if (c->game() == controller && c->gamepad) {
                c->gamepad->AddRef();
                *value = c->gamepad.get();
            }
        }
        return S_OK;
    }
};

// A set of fake controllers behind fake statics, installed for the scan while
// the object lives.
class FakeGamingInput {
public:
    // Both statics share the one view, so a controller added there is at once known to the gamepad
    // lookup.
    FakeGamingInput() {
        gamepads.view = &raw.view;
        nx::plat::set_wgi_statics_for_testing(&raw, &gamepads);
    }
    // The destructor's body runs before the members are destroyed, so the installed pointers are
    // withdrawn while the objects behind them still exist.
    ~FakeGamingInput() { nx::plat::clear_wgi_statics_for_testing(); }
    // A copy would not work: gamepads.view and the installed statics hold addresses inside this
    // particular object.
    FakeGamingInput(const FakeGamingInput&) = delete;
    FakeGamingInput& operator=(const FakeGamingInput&) = delete;

    // A raw controller (no gamepad).
    FakeController& add(const std::wstring& id, UINT16 vendor, UINT16 product) {
        // Each controller has its own heap allocation, so the returned reference and the view's
        // pointer stay valid when the vector grows.
        controllers.push_back(std::make_unique<FakeController>());
        FakeController& c = *controllers.back();
        c.id = id;
        c.vendor = vendor;
        c.product = product;
        raw.view.controllers.push_back(&c);
        return c;
    }
    // A controller Gamepad.FromGameController turns into a gamepad.
    FakeController& add_gamepad(const std::wstring& id, const wgi::GamepadReading& reading) {
        // The scan has two ways to read this device: through the gamepad, or raw. The raw side
        // starts without labels, switches or axes until a test adds them.
        FakeController& c = add(id, 0x045E, 0x0B12);
        c.gamepad = std::make_unique<FakeGamepad>();
        c.gamepad->reading = reading;
        return c;
    }

    FakeRawStatics raw;
    FakeGamepadStatics gamepads;
    // Owns what raw.view points to. Being declared last it is destroyed first, and the view's own
    // destruction does not touch the pointers it still holds.
    std::vector<std::unique_ptr<FakeController>> controllers;
};

} // namespace nx::test
