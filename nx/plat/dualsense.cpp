/*
 * Turns raw HID packets from DualSense controllers into pad states and keeps them in one
 * process-wide list. A scan builds the list, and a packet then updates the entry whose handle sent
 * it, so reports from an unlisted device are dropped. The poll copies the entries out as generic
 * device entries. Writers hold the list's lock exclusively and the poll holds it shared, while an
 * atomic flag, stored under that lock, lets the poll skip the lock when nothing is connected.
 */
#include "nx/plat/dualsense.h"

#include "nx/plat/controller_axes.h"
#include "nx/plat/raw_input_source.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

namespace nx::plat {

namespace {

// RAWINPUT as the system lays it out on x64: the 24-byte header, then the two
// RAWHID counts, then the reports.
constexpr size_t kHidReportsOffset = 32;
// The packet is read as plain bytes at these offsets, so a different layout must stop the build
// rather than yield wrong fields.
static_assert(offsetof(RAWINPUT, header.dwType) == 0);
static_assert(offsetof(RAWINPUT, header.hDevice) == 8);
static_assert(offsetof(RAWINPUT, data.hid.dwSizeHid) == 24);
static_assert(offsetof(RAWINPUT, data.hid.dwCount) == 28);
static_assert(offsetof(RAWINPUT, data.hid.bRawData) == kHidReportsOffset);

// Holds the lock for a scope, so every return path releases it. Copying is deleted because a copy
// would release it a second time. SRW locks are not recursive: a thread holding one must not take
// it again in either mode.
class SharedLock {
public:
    explicit SharedLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockShared(&lock_); }
    ~SharedLock() { ReleaseSRWLockShared(&lock_); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    SRWLOCK& lock_;
};

class ExclusiveLock {
public:
    explicit ExclusiveLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~ExclusiveLock() { ReleaseSRWLockExclusive(&lock_); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    SRWLOCK& lock_;
};

// Where the fields sit in each report layout.
struct ReportLayout {
    size_t sticks;   // LX, LY, RX, RY
    size_t triggers; // L2, R2
    size_t buttons;  // the face and hat byte, then the shoulder byte
};

// Offsets count from the report id at byte 0. The full Bluetooth report has one more byte ahead of
// the sticks, which moves each field up by one. The simple report puts the buttons before the
// triggers.
constexpr ReportLayout kUsbFull{1, 5, 8};
constexpr ReportLayout kBluetoothFull{2, 6, 9};
constexpr ReportLayout kSimple{1, 8, 5};

// Id 0x01 is shared by two layouts, so the length decides between them. Matching exact lengths
// also keeps later reads in bounds: the furthest byte read in the simple layout is 9, which fits
// its 10-byte form.
const ReportLayout* layout_of(const uint8_t* report, size_t length) {
    if (length == 0) return nullptr;
    const uint8_t id = report[0];
    if (id == 0x01 && length == 64) return &kUsbFull;
    if (id == 0x31 && length == 78) return &kBluetoothFull;
    if (id == 0x01 && (length == 78 || length == 10)) return &kSimple;
    return nullptr;
}

// Centre 128; each half is scaled to its own width, so both ends reach full
// deflection.
int32_t stick_from_byte(uint8_t b) {
    const int32_t d = static_cast<int32_t>(b) - 128;
    // Byte 0 gives -128 * 32767 / 128 = -32767 and byte 255 gives 127 * 32767 / 127 = 32767. A
    // single divisor of 128 would stop the upper end at 32511.
    const int32_t v = b < 128 ? d * 32767 / 128 : d * 32767 / 127;
    return stick_axis(v);
}

constexpr uint64_t bit(PadButton button) {
    return uint64_t{1} << button;
}

// The hat's eight directions, clockwise from up.
constexpr uint64_t kHatBits[8] = {
    bit(kPadUp),   bit(kPadUp) | bit(kPadRight),  bit(kPadRight), bit(kPadDown) | bit(kPadRight),
    bit(kPadDown), bit(kPadDown) | bit(kPadLeft), bit(kPadLeft),  bit(kPadUp) | bit(kPadLeft),
};

// Strips trailing terminators and lowers ASCII letters only, so the same interface name yields the
// same id however it is cased. The scan relies on this to recognise a controller it already lists.
std::string device_id(std::string name) {
    while (!name.empty() && name.back() == '\0') name.pop_back();
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return "hid:" + name;
}

bool accepted(const RID_DEVICE_INFO& info) {
    if (info.dwType != RIM_TYPEHID) return false;
    const RID_DEVICE_INFO_HID& hid = info.hid;
    // Checked before the narrowing casts, since 0x1054C would otherwise be cut to 0x054C and
    // match.
    if (hid.dwVendorId > 0xFFFF || hid.dwProductId > 0xFFFF) return false;
    if (!is_dualsense_product(static_cast<uint16_t>(hid.dwVendorId),
                              static_cast<uint16_t>(hid.dwProductId)))
        return false;
    // On usage page 1 (generic desktop), usage 4 is a joystick and 5 a gamepad; other collections
    // are refused.
    return hid.usUsagePage == 1 && (hid.usUsage == 4 || hid.usUsage == 5);
}

// Copies the bytes, so the offset need not be aligned for T. The caller must have checked that
// offset + sizeof(T) lies within the packet.
template <typename T> T read_at(std::span<const std::byte> bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

} // namespace

DualSenseList& dualsense_list() {
    static DualSenseList list;
    return list;
}

bool decode_dualsense_report(const uint8_t* report, size_t length, PadState& state) {
    if (!report) return false;
    const ReportLayout* layout = layout_of(report, length);
    if (!layout) return false;

    // Decoding starts from a fresh state, so a button released since the last report does not
    // linger.
    PadState decoded;
    const uint8_t* sticks = report + layout->sticks;
    decoded.axes[kLeftX] = stick_from_byte(sticks[0]);
    decoded.axes[kLeftY] = -stick_from_byte(sticks[1]); // the report's Y grows downwards
    decoded.axes[kRightX] = stick_from_byte(sticks[2]);
    decoded.axes[kRightY] = -stick_from_byte(sticks[3]);

    uint64_t buttons = 0;
    // Triggers become plain buttons: 100 still counts as released, 101 as pressed.
    if (report[layout->triggers] > 100) buttons |= bit(kPadZL);
    if (report[layout->triggers + 1] > 100) buttons |= bit(kPadZR);

    const uint8_t face = report[layout->buttons];
    if (face & 0x10) buttons |= bit(kPadY); // square
    if (face & 0x20) buttons |= bit(kPadB); // cross
    if (face & 0x40) buttons |= bit(kPadA); // circle
    if (face & 0x80) buttons |= bit(kPadX); // triangle
    const uint8_t hat = face & 0x0F;
    // Values 8 to 15 are no direction and must not index the table. For example, face byte 0x21 is
    // cross with up and right, while 0x28 is cross alone.
    if (hat < 8) buttons |= kHatBits[hat];

    const uint8_t shoulder = report[layout->buttons + 1];
    if (shoulder & 0x01) buttons |= bit(kPadL);
    if (shoulder & 0x02) buttons |= bit(kPadR);
    if (shoulder & 0x10) buttons |= bit(kPadMinus); // create
    if (shoulder & 0x20) buttons |= bit(kPadPlus);  // options
    if (shoulder & 0x40) buttons |= bit(kPadLeftStick);
    if (shoulder & 0x80) buttons |= bit(kPadRightStick);
    decoded.buttons = buttons;

    state = decoded;
    return true;
}

void scan_dualsense(HANDLE excluded) {
    RawInputSource& source = raw_input_source();
    std::vector<RAWINPUTDEVICELIST> listed;
    // A list that cannot be read says nothing about what is connected; the
    // devices already known stay.
    if (!source.device_list(listed)) return;

    std::vector<DualSenseDevice> found;
    for (const RAWINPUTDEVICELIST& entry : listed) {
        if (entry.dwType != RIM_TYPEHID || entry.hDevice == excluded) continue;
        RID_DEVICE_INFO info{};
        // A device that cannot be queried is left out without ending the scan.
        if (!source.device_info(entry.hDevice, info) || !accepted(info)) continue;
        std::string name;
        if (!source.device_name(entry.hDevice, name)) continue;
        DualSenseDevice device;
        device.handle = entry.hDevice;
        device.id = device_id(std::move(name));
        found.push_back(std::move(device));
    }
    // Sorting by id makes the order independent of how the system enumerates devices.
    std::sort(found.begin(), found.end(),
              [](const DualSenseDevice& a, const DualSenseDevice& b) { return a.id < b.id; });

    DualSenseList& list = dualsense_list();
    ExclusiveLock lock(list.lock);
    for (DualSenseDevice& device : found) {
        for (const DualSenseDevice& old : list.devices) {
            // Matched by id, so a controller listed under a new handle takes that handle and keeps
            // its last state.
            if (old.id == device.id) {
                device.state = old.state;
                break;
            }
        }
    }
    list.devices.swap(found);
    list.any_connected.store(!list.devices.empty(), std::memory_order_release);
    // `found` now holds the old entries; they are freed after the lock is let go.
}

void remove_dualsense(HANDLE handle) {
    DualSenseList& list = dualsense_list();
    ExclusiveLock lock(list.lock);
    std::erase_if(list.devices,
                  [handle](const DualSenseDevice& device) { return device.handle == handle; });
    list.any_connected.store(!list.devices.empty(), std::memory_order_release);
}

bool dualsense_report(HRAWINPUT input) {
    alignas(8) std::byte local[512];
    std::vector<std::byte> spill;
    const std::span<const std::byte> packet = raw_input_source().input_packet(input, local, spill);

    if (packet.size() < kHidReportsOffset) return false;
    if (read_at<DWORD>(packet, offsetof(RAWINPUT, header.dwType)) != RIM_TYPEHID) return false;
    const size_t report_size = read_at<DWORD>(packet, offsetof(RAWINPUT, data.hid.dwSizeHid));
    const size_t report_count = read_at<DWORD>(packet, offsetof(RAWINPUT, data.hid.dwCount));
    if (report_size == 0 || report_count == 0) return false;
    // Dividing avoids an overflowing product. A 188-byte packet with 78-byte reports has room for
    // 156 / 78 = 2, so a count of 3 is refused. The zero checks above protect this division and
    // the count - 1 below.
    if ((packet.size() - kHidReportsOffset) / report_size < report_count) return false;

    // A packet can carry several buffered reports; only the newest matters.
    const size_t last = kHidReportsOffset + report_size * (report_count - 1);
    PadState state;
    if (!decode_dualsense_report(reinterpret_cast<const uint8_t*>(packet.data() + last),
                                 report_size, state))
        return false;

    const HANDLE device = read_at<HANDLE>(packet, offsetof(RAWINPUT, header.hDevice));
    DualSenseList& list = dualsense_list();
    // Taken only after decoding, so the poll waits just for the search and the copy.
    ExclusiveLock lock(list.lock);
    for (DualSenseDevice& entry : list.devices) {
        if (entry.handle == device) {
            entry.state = state;
            return true;
        }
    }
    return false;
}

size_t append_dualsense_devices(std::vector<DeviceEntry>& devices) {
    DualSenseList& list = dualsense_list();
    if (!list.any_connected.load(std::memory_order_acquire)) return 0;
    SharedLock lock(list.lock);
    devices.reserve(devices.size() + list.devices.size());
    for (const DualSenseDevice& device : list.devices) {
        DeviceEntry entry;
        entry.id = device.id;
        entry.name = device.name;
        entry.buttons = device.state.buttons;
        entry.axes = device.state.axes;
        entry.layout = kLayoutDualSense;
        devices.push_back(std::move(entry));
    }
    // Still under the shared lock, so the size equals the number of entries just appended.
    return list.devices.size();
}

} // namespace nx::plat
