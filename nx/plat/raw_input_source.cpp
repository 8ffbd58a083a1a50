/*
 * Reads Windows raw input behind an interface that a test can replace. Where a length is not known
 * beforehand, SystemRawInput asks the API twice, first for the size and then for the data, and it
 * turns failures into false or an empty span. It holds no state, so one global instance serves
 * unless a test source is set.
 */
#include "nx/plat/raw_input_source.h"

#include <atomic>

namespace nx::plat {

namespace {

constexpr UINT kFailed = static_cast<UINT>(-1);

class SystemRawInput final : public RawInputSource {
public:
    bool device_list(std::vector<RAWINPUTDEVICELIST>& devices) override {
        // The list can grow between the count and the copy; ask again then.
        for (int attempt = 0; attempt < 4; ++attempt) {
            UINT count = 0;
            if (GetRawInputDeviceList(nullptr, &count, sizeof(RAWINPUTDEVICELIST)) == kFailed)
                return false;
            devices.resize(count);
            if (count == 0) return true;
            const UINT got =
                GetRawInputDeviceList(devices.data(), &count, sizeof(RAWINPUTDEVICELIST));
            if (got != kFailed) {
                // Fewer devices may be returned than were counted, so the list shrinks to the
                // entries written.
                devices.resize(got);
                return true;
            }
            if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
        }
        return false;
    }

    bool device_info(HANDLE device, RID_DEVICE_INFO& info) override {
        info = {};
        info.cbSize = sizeof(info);
        UINT size = sizeof(info);
        const UINT got = GetRawInputDeviceInfoW(device, RIDI_DEVICEINFO, &info, &size);
        return got != kFailed && got != 0;
    }

    bool device_name(HANDLE device, std::string& name) override {
        UINT chars = 0;
        if (GetRawInputDeviceInfoA(device, RIDI_DEVICENAME, nullptr, &chars) == kFailed)
            return false;
        name.assign(chars, '\0');
        if (chars == 0) return true;
        const UINT got = GetRawInputDeviceInfoA(device, RIDI_DEVICENAME, name.data(), &chars);
        if (got == kFailed) return false;
        if (got < name.size()) name.resize(got);
        return true;
    }

    std::span<const std::byte> input_packet(HRAWINPUT input, std::span<std::byte> local,
                                            std::vector<std::byte>& spill) override {
        UINT size = 0;
        // Without a buffer the call returns 0 on success and stores the needed size.
        if (GetRawInputData(input, RID_INPUT, nullptr, &size, sizeof(RAWINPUTHEADER)) != 0)
            return {};
        std::byte* buffer = local.data();
        // Spill is used only when local is too small. The returned span points into one of the
        // two, so it lasts only as long as that buffer is left unchanged.
        if (size > local.size()) {
            spill.resize(size);
            buffer = spill.data();
        }
        const UINT got = GetRawInputData(input, RID_INPUT, buffer, &size, sizeof(RAWINPUTHEADER));
        if (got == kFailed || got > size) return {};
        return {buffer, got};
    }
};

SystemRawInput g_system_source;
std::atomic<RawInputSource*> g_test_source{nullptr};

} // namespace

RawInputSource& raw_input_source() {
    RawInputSource* source = g_test_source.load(std::memory_order_acquire);
    return source ? *source : g_system_source;
}

void set_raw_input_source_for_testing(RawInputSource* source) {
    // Release pairs with the acquire load above, so a thread that sees the pointer also sees the
    // finished object. Null returns to the system source.
    g_test_source.store(source, std::memory_order_release);
}

} // namespace nx::plat
