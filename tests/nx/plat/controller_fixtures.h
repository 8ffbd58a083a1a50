#pragma once
// What the controller tests share: Raw Input as recorded, XInput entry points
// that count their calls, and a real poll of the controller sources.

#include "nx/plat/controller_sources.h"
#include "nx/plat/dualsense.h"
#include "nx/plat/raw_input_source.h"
#include "nx/plat/xinput_pads.h"
#include "tests/nx/plat/plat_test_support.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace nx::test {

// Raw Input as recorded: devices with their information and names, and
// packets by input handle. Packets are served from wherever the test put
// them, so one can sit right before a no-access page. Installed while it
// lives; the DualSense list is emptied on both ends.
class RecordedRawInput final : public plat::RawInputSource {
public:
    struct Device {
        RID_DEVICE_INFO info{};
        std::string name;
        DWORD type = RIM_TYPEHID;
    };

    RecordedRawInput() {
        plat::set_raw_input_source_for_testing(this);
        plat::scan_dualsense(nullptr);
    }
    ~RecordedRawInput() {
        devices.clear();
        plat::scan_dualsense(nullptr);
        plat::set_raw_input_source_for_testing(nullptr);
    }
    RecordedRawInput(const RecordedRawInput&) = delete;
    RecordedRawInput& operator=(const RecordedRawInput&) = delete;

    std::map<HANDLE, Device> devices;
    std::map<HRAWINPUT, std::span<const std::byte>> packets;

    void add_hid(HANDLE handle, DWORD vendor, DWORD product, USHORT usage, const std::string& name,
                 USHORT usage_page = 1) {
        Device d;
        d.info.cbSize = sizeof(d.info);
        d.info.dwType = RIM_TYPEHID;
        d.info.hid.dwVendorId = vendor;
        d.info.hid.dwProductId = product;
        d.info.hid.usUsagePage = usage_page;
        d.info.hid.usUsage = usage;
        d.name = name;
        devices[handle] = d;
    }
    // A DualSense plugged in, and the window's rescan.
    void connect(HANDLE handle, const std::string& name) {
        add_hid(handle, 0x054C, 0x0CE6, 5, name);
        plat::scan_dualsense(nullptr);
    }
    void disconnect_all() {
        devices.clear();
        plat::scan_dualsense(nullptr);
    }

    bool device_list(std::vector<RAWINPUTDEVICELIST>& out) override {
        out.clear();
        for (const auto& [handle, d] : devices) out.push_back({handle, d.type});
        return true;
    }
    bool device_info(HANDLE device, RID_DEVICE_INFO& info) override {
        auto it = devices.find(device);
        if (it == devices.end()) return false;
        info = it->second.info;
        return true;
    }
    bool device_name(HANDLE device, std::string& name) override {
        auto it = devices.find(device);
        if (it == devices.end()) return false;
        name = it->second.name;
        return true;
    }
    std::span<const std::byte> input_packet(HRAWINPUT input, std::span<std::byte>,
                                            std::vector<std::byte>&) override {
        auto it = packets.find(input);
        return it == packets.end() ? std::span<const std::byte>{} : it->second;
    }
};

// A WM_INPUT packet as the system lays it out: header, the two HID counts,
// then the reports (all of the first one's size).
inline std::vector<std::byte> hid_packet(HANDLE device,
                                         const std::vector<std::vector<uint8_t>>& reports) {
    const size_t size = reports.empty() ? 0 : reports[0].size();
    std::vector<std::byte> bytes(32 + size * reports.size());
    RAWINPUTHEADER header{};
    header.dwType = RIM_TYPEHID;
    header.dwSize = static_cast<DWORD>(bytes.size());
    header.hDevice = device;
    std::memcpy(bytes.data(), &header, sizeof(header));
    const DWORD counts[2] = {static_cast<DWORD>(size), static_cast<DWORD>(reports.size())};
    std::memcpy(bytes.data() + 24, counts, sizeof(counts));
    for (size_t i = 0; i < reports.size(); ++i)
        std::memcpy(bytes.data() + 32 + i * size, reports[i].data(), size);
    return bytes;
}

// XInput entry points in place of the library's: every slot answers with
// `state` (or not connected), and the calls are counted. One at a time.
class XInputSpy {
public:
    explicit XInputSpy(const XINPUT_STATE* state = nullptr) {
        calls_ = 0;
        connected_ = state != nullptr;
        if (state) state_ = *state;
        plat::set_xinput_procs_for_testing(&get_state, nullptr);
    }
    explicit XInputSpy(const XINPUT_STATE& state) : XInputSpy(&state) {}
    ~XInputSpy() { plat::clear_xinput_procs_for_testing(); }
    XInputSpy(const XInputSpy&) = delete;
    XInputSpy& operator=(const XInputSpy&) = delete;
    int calls() const { return calls_; }

private:
    static DWORD WINAPI get_state(DWORD, XINPUT_STATE* state) {
        ++calls_;
        if (!connected_) return ERROR_DEVICE_NOT_CONNECTED;
        *state = state_;
        return ERROR_SUCCESS;
    }
    static inline std::atomic<int> calls_{0};
    static inline bool connected_ = false;
    static inline XINPUT_STATE state_{};
};

// One real input poll with the controller sources installed, and the device
// list it published (in id order).
inline std::vector<plat::DeviceEntry> poll_sources() {
    plat::install_controller_sources();
    plat::testing::clear_bench_pad();
    plat::TwoPlayerPadState state;
    plat::poll_input(state);
    return plat::device_list_copy();
}

} // namespace nx::test
