/*
 * Checks the DualSense path from raw bytes to polled controller entries, using recorded Raw Input
 * devices and packets in place of real ones. A scan fills a lock-protected device list, a report
 * packet updates the state of the listed device it names, and the device source copies that list
 * for the poll. Packets from a device that is not listed are refused, so the tests scan before
 * they send. The decoder is tested by itself first, then packet bounds, scanning and replugging,
 * copying while another thread writes, and the route through the window procedure.
 */
#include "nx/plat/controller_sources.h"
#include "nx/plat/dualsense.h"
#include "nx/plat/raw_input_source.h"
#include "nx/plat/window.h"
#include "tests/nx/plat/controller_fixtures.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace nx::plat {
namespace {

using namespace std::string_literals;
using test::hid_packet;

// PadButton values are bit positions; the 64-bit one keeps the shift valid for positions above 31.
constexpr uint64_t bit(PadButton b) {
    return uint64_t{1} << b;
}

// Handles here are made-up numbers that serve as keys into the recorded devices and packets.
HANDLE handle(uintptr_t v) {
    return reinterpret_cast<HANDLE>(v);
}
HRAWINPUT input(uintptr_t v) {
    return reinterpret_cast<HRAWINPUT>(v);
}

// A USB report with every stick centred, nothing pressed and the hat released.
std::vector<uint8_t> usb_report() {
    std::vector<uint8_t> r(64, 0);
    r[0] = 0x01;
    // 128 is the centre that decodes to 0; a byte left at 0 would mean a stick pushed fully to one
    // side.
    r[1] = r[2] = r[3] = r[4] = 128;
    // The low four bits hold the hat, where 0 means up, so a released hat needs 8. Tests that
    // press face buttons keep this value by writing their bit as mask | 8.
    r[8] = 0x08;
    return r;
}

class DualSenseTest : public ::testing::Test {
protected:
    // Copies the list under the shared lock, so that expectations run without holding it.
    std::vector<DualSenseDevice> listed() {
        DualSenseList& list = dualsense_list();
        AcquireSRWLockShared(&list.lock);
        std::vector<DualSenseDevice> copy = list.devices;
        ReleaseSRWLockShared(&list.lock);
        return copy;
    }

    // Wraps the reports in one packet, files it under a fixed input handle and has it processed;
    // the result is whether the packet was accepted. The bytes are kept in stored_ so that they
    // outlast the call.
    bool send(HANDLE device, const std::vector<std::vector<uint8_t>>& reports) {
        stored_ = hid_packet(device, reports);
        raw.packets[input(0x900)] = stored_;
        return dualsense_report(input(0x900));
    }

    test::RecordedRawInput raw;

    // The packet that is in place before the writer thread starts in the copy test.
    std::vector<std::byte> first_;

private:
    std::vector<std::byte> stored_;
};

// --- Decode -----------------------------------------------------------------

TEST(DualSenseDecode, StickBytesMapToTheSymmetricRangeWithTheDeadZone) {
    struct Case {
        uint8_t byte;
        int32_t x;
    };
    // The rows fit scaling the two halves separately, by 128 below the centre and 127 above, and
    // dropping the fraction: 97 is 31 below, 31 * 32767 / 128 = 7935, while 159 is 31 above, 31 *
    // 32767 / 127 = 7998. An offset of 30 still reads 0 on both sides (98 and 158), and the first
    // value outside the dead zone is not rescaled to start near 0.
    const Case cases[] = {{0, -32767}, {255, 32767}, {128, 0},    {97, -7935},
                          {98, 0},     {158, 0},     {159, 7998}, {1, -32511}};
    for (const Case& c : cases) {
        std::vector<uint8_t> r = usb_report();
        r[1] = c.byte; // LX
        r[2] = c.byte; // LY: the report's Y grows downwards
        r[3] = c.byte;
        r[4] = c.byte;
        PadState s;
        ASSERT_TRUE(decode_dualsense_report(r.data(), r.size(), s));
        EXPECT_EQ(s.axes[kLeftX], c.x) << int(c.byte);
        // The range is symmetric, so flipping Y is exact: byte 0 gives 32767, fully up, and 255
        // gives -32767.
        EXPECT_EQ(s.axes[kLeftY], -c.x) << int(c.byte);
        EXPECT_EQ(s.axes[kRightX], c.x) << int(c.byte);
        EXPECT_EQ(s.axes[kRightY], -c.x) << int(c.byte);
    }
}

TEST(DualSenseDecode, TriggersPressAboveOneHundred) {
    // 100 and 101 sit on either side of the threshold. ZL and ZR come from these analogue bytes;
    // the digital L2 and R2 bits set no button, as the button table further down shows.
    for (uint8_t value : {uint8_t{100}, uint8_t{101}, uint8_t{255}}) {
        std::vector<uint8_t> r = usb_report();
        r[5] = value;
        r[6] = value;
        PadState s;
        ASSERT_TRUE(decode_dualsense_report(r.data(), r.size(), s));
        const bool pressed = value > 100;
        EXPECT_EQ((s.buttons & bit(kPadZL)) != 0, pressed) << int(value);
        EXPECT_EQ((s.buttons & bit(kPadZR)) != 0, pressed) << int(value);
    }
}

TEST(DualSenseDecode, HatDirectionsSetTheirDPadBits) {
    const uint64_t up = bit(kPadUp), down = bit(kPadDown), left = bit(kPadLeft),
                   right = bit(kPadRight);
    // The hat counts clockwise from up in eighths of a turn, so odd values set two bits; 8 to 15
    // set none.
    const uint64_t expected[16] = {
        up, up | right, right, down | right, down, down | left, left, up | left, 0, 0, 0, 0, 0,
        0,  0,          0};
    for (int hat = 0; hat < 16; ++hat) {
        std::vector<uint8_t> r = usb_report();
        // Assigned, not OR-ed: the 8 already in the byte would turn directions 0 to 7 into
        // released values.
        r[8] = static_cast<uint8_t>(hat);
        PadState s;
        ASSERT_TRUE(decode_dualsense_report(r.data(), r.size(), s));
        EXPECT_EQ(s.buttons, expected[hat]) << hat;
    }
}

TEST(DualSenseDecode, ButtonBytesMapToPadButtons) {
    struct Case {
        int byte; // 0: face byte, 1: shoulder byte
        uint8_t mask;
        uint64_t buttons;
    };
    // The face buttons go by position, not by letter or symbol: cross, the bottom one, becomes B,
    // and circle, the right one, becomes A. L2 and R2 expect 0 here because the trigger bytes stay
    // at 0.
    const Case cases[] = {
        {0, 0x10, bit(kPadY)},
        {0, 0x20, bit(kPadB)}, // square, cross
        {0, 0x40, bit(kPadA)},
        {0, 0x80, bit(kPadX)}, // circle, triangle
        {1, 0x01, bit(kPadL)},
        {1, 0x02, bit(kPadR)}, // L1, R1
        {1, 0x10, bit(kPadMinus)},
        {1, 0x20, bit(kPadPlus)}, // create, options
        {1, 0x40, bit(kPadLeftStick)},
        {1, 0x80, bit(kPadRightStick)}, // L3, R3
        {1, 0x04, 0},
        {1, 0x08, 0}, // L2, R2 digital
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> r = usb_report();
        // The mask is OR-ed in so that byte 8 keeps its released hat; otherwise a face button
        // would come with D-pad up.
        r[static_cast<size_t>(8 + c.byte)] |= c.mask;
        PadState s;
        ASSERT_TRUE(decode_dualsense_report(r.data(), r.size(), s));
        EXPECT_EQ(s.buttons, c.buttons) << c.byte << " " << int(c.mask);
    }
}

// Each layout with its own offsets: LX full left, RY full down, L2 pulled,
// cross and the hat right, options.
TEST(DualSenseDecode, ThreeLayoutsAndEverythingElseRefused) {
    struct Layout {
        size_t length;
        uint8_t id;
        size_t sticks, triggers, buttons;
    };
    // In the last two layouts the button bytes come before the triggers, so decoding them with the
    // offsets of the first would read triggers as buttons. Length and id together pick the layout:
    // id 0x01 occurs with three lengths, and 78 bytes with two ids.
    const Layout layouts[] = {
        {64, 0x01, 1, 5, 8}, {78, 0x31, 2, 6, 9}, {78, 0x01, 1, 8, 5}, {10, 0x01, 1, 8, 5}};
    const uint64_t want = bit(kPadZL) | bit(kPadB) | bit(kPadRight) | bit(kPadPlus);
    for (const Layout& l : layouts) {
        std::vector<uint8_t> r(l.length, 0);
        r[0] = l.id;
        for (size_t i = 0; i < 4; ++i) r[l.sticks + i] = 128;
        r[l.sticks + 0] = 0;   // LX left
        r[l.sticks + 3] = 255; // RY down
        r[l.triggers] = 200;
        // 0x20 is cross and the low bits hold hat value 2, right; the next byte's 0x20 is options.
        r[l.buttons] = 0x20 | 2;
        r[l.buttons + 1] = 0x20;
        PadState s;
        ASSERT_TRUE(decode_dualsense_report(r.data(), r.size(), s)) << l.length;
        EXPECT_EQ(s.buttons, want) << l.length << " " << int(l.id);
        EXPECT_EQ(s.axes, (std::array<int32_t, 4>{-32767, 0, 0, -32767})) << l.length;
    }

    // Lengths one off from a known layout, and known lengths paired with the wrong id. 0x31 is
    // valid at 78 bytes but not at 64 or 10.
    const std::pair<size_t, uint8_t> refused[] = {{63, 0x01}, {65, 0x01}, {64, 0x02}, {78, 0x02},
                                                  {64, 0x31}, {10, 0x31}, {9, 0x01},  {0, 0x01}};
    for (auto [length, id] : refused) {
        // The buffer holds at least one byte so that the id can be written even for length 0; the
        // decoder is still given the real length.
        std::vector<uint8_t> r(std::max<size_t>(length, 1), 0x5A);
        r[0] = id;
        PadState s;
        // A preset value shows that a refused report leaves the caller's state alone.
        s.buttons = 0x1234;
        EXPECT_FALSE(decode_dualsense_report(r.data(), length, s)) << length << " " << int(id);
        EXPECT_EQ(s.buttons, 0x1234u);
    }
}

// --- Packets ----------------------------------------------------------------

TEST_F(DualSenseTest, NewestOfBufferedReportsWins) {
    raw.add_hid(handle(0x10), 0x054C, 0x0CE6, 5, "\\\\?\\HID#VID_054C&PID_0CE6#A");
    scan_dualsense(nullptr);
    std::vector<uint8_t> first = usb_report(), second = usb_report(), third = usb_report();
    first[8] = 0x10 | 8;  // square
    second[8] = 0x20 | 8; // cross
    third[8] = 0x80 | 8;  // triangle
    third[1] = 255;
    ASSERT_TRUE(send(handle(0x10), {first, second, third}));
    const std::vector<DualSenseDevice> list = listed();
    ASSERT_EQ(list.size(), 1u);
    // Exactly the third report's button: the reports are not merged, so square and cross from the
    // earlier ones do not show.
    EXPECT_EQ(list[0].state.buttons, bit(kPadX));
    EXPECT_EQ(list[0].state.axes[kLeftX], 32767);
}

TEST_F(DualSenseTest, MalformedPacketsAndUnlistedDevicesChangeNothing) {
    raw.add_hid(handle(0x10), 0x054C, 0x0CE6, 5, "pad");
    scan_dualsense(nullptr);
    std::vector<uint8_t> pressed = usb_report();
    pressed[8] = 0x20 | 8;
    const std::vector<std::byte> good = hid_packet(handle(0x10), {pressed});

    // Rewrites the report size and count, which follow the 24-byte header, and then cuts the
    // packet to the given length. The unchanged packet is 32 + 64 = 96 bytes.
    auto with_counts = [&](DWORD size, DWORD count, size_t length) {
        std::vector<std::byte> p = good;
        const DWORD counts[2] = {size, count};
        std::memcpy(p.data() + 24, counts, sizeof(counts));
        p.resize(length);
        return p;
    };
    std::vector<std::byte> mouse = good;
    const DWORD mouse_type = RIM_TYPEMOUSE;
    std::memcpy(mouse.data(), &mouse_type, sizeof(mouse_type));
    // The last two count rows look harmless if the product is taken in 32 bits: 0xFFFFFFFF *
    // 0xFFFFFFFF wraps to 1 and 2 * 0x80000001 wraps to 2, both of which would fit in the 64 bytes
    // present.
    const std::vector<std::vector<std::byte>> refused = {
        std::vector<std::byte>(good.begin(), good.begin() + 31), // under 32 bytes
        with_counts(0, 1, good.size()),                          // report size 0
        with_counts(64, 0, good.size()),                         // count 0
        with_counts(64, 2, good.size()),                         // (96 - 32) / 64 < 2
        with_counts(64, 1, good.size() - 1),                     // one byte short
        with_counts(0xFFFFFFFF, 0xFFFFFFFF, good.size()),        // sizes that overflow
        with_counts(2, 0x80000001, good.size()),
        mouse,
        hid_packet(handle(0x11), {pressed}), // not a listed device
    };
    for (size_t i = 0; i < refused.size(); ++i) {
        raw.packets[input(0x901)] = refused[i];
        EXPECT_FALSE(dualsense_report(input(0x901))) << i;
    }
    EXPECT_FALSE(dualsense_report(input(0x999))) << "a packet that cannot be read";
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed()[0].state, PadState{});

    // The unaltered packet is accepted under the same input handle, so the refusals above came
    // from the changes made to it.
    raw.packets[input(0x901)] = good;
    EXPECT_TRUE(dualsense_report(input(0x901)));
    EXPECT_EQ(listed()[0].state.buttons, bit(kPadB));
}

// Ends the process with a failure status at the first access violation.
// Wine's crash path sometimes ends a crashed process with status 0, which
// ctest would count as a pass; this way a fault always fails the run.
LONG CALLBACK fail_on_access_violation(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    // For an access violation, the second exception parameter is the address that was touched.
    std::fprintf(stderr, "access violation reading %p\n",
                 reinterpret_cast<void*>(info->ExceptionRecord->ExceptionInformation[1]));
    // TerminateProcess does not flush the C streams, so the message has to be pushed out first.
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_CONTINUE_SEARCH;
}

// Random packets, each ending right at a no-access page: any read past the
// bytes the system handed over faults and ends the test.
TEST_F(DualSenseTest, RandomPacketsAreNeverReadBeyondTheirEnd) {
    // The 1 puts this handler ahead of other vectored handlers, and vectored handlers run before
    // frame-based ones, so a fault is not caught elsewhere first.
    void* const handler = AddVectoredExceptionHandler(1, fail_on_access_violation);
    ASSERT_NE(handler, nullptr);
    raw.add_hid(handle(0x10), 0x054C, 0x0CE6, 5, "pad");
    scan_dualsense(nullptr);
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const size_t page = si.dwPageSize;
    auto* base = static_cast<std::byte*>(
        VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(base, nullptr);
    DWORD old = 0;
    // The second page becomes the barrier. VirtualProtect fails without somewhere to store the old
    // protection, hence old.
    ASSERT_TRUE(VirtualProtect(base + page, page, PAGE_NOACCESS, &old));

    // Mostly packets whose counts claim a little more or less than they hold,
    // with a valid report id wherever the newest report would begin, so a
    // check that is off by one report reads past the end.
    std::mt19937 rng(20);
    // All the choices are computed before one is picked, so a call draws several random numbers.
    // The fixed seed makes the sequence repeat from run to run.
    auto pick = [&](std::initializer_list<DWORD> choices) {
        return *(choices.begin() + rng() % choices.size());
    };
    int decoded = 0;
    for (int i = 0; i < 20000; ++i) {
        const DWORD size = pick({64, 78, 10, 1 + rng() % 100, 0, rng()});
        const DWORD count = pick({1, 2, 3, 1 + rng() % 40, 0, rng()});
        size_t length = rng() % 48;
        // The size is widened before multiplying, so the claimed length is the true one and the
        // check against the page below cannot be fooled by a wrapped product.
        const uint64_t claimed = 32 + uint64_t{size} * count;
        if (rng() % 4 != 0 && claimed + 4 <= page) {
            // The length lands between one whole report short and 4 bytes over. For size 64 and
            // count 2 the packet claims 160 bytes and gets 96 to 164.
            const int64_t delta = static_cast<int64_t>(rng() % (size + 5)) - size;
            length = static_cast<size_t>(std::max<int64_t>(0, int64_t(claimed) + delta));
        }
        // The packet is placed by its end, so its start can have any alignment; that is why the
        // header and counts are copied in with memcpy.
        std::byte* packet = base + page - length;
        for (size_t b = 0; b < length; ++b) packet[b] = static_cast<std::byte>(rng());
        // The header and the two counts need 32 bytes; shorter packets stay entirely random.
        if (length >= 32) {
            RAWINPUTHEADER header{};
            // About one packet in eight gets a random type of mouse, keyboard or HID, and about
            // one in four names the unlisted device 0x11, so those refusals are exercised too.
            header.dwType = rng() % 8 ? RIM_TYPEHID : rng() % 3;
            header.dwSize = static_cast<DWORD>(length);
            header.hDevice = handle(rng() % 4 ? 0x10 : 0x11);
            std::memcpy(packet, &header, sizeof(header));
            const DWORD counts[2] = {size, count};
            std::memcpy(packet + 24, counts, sizeof(counts));
            // Offset of the newest report: size 64 and count 3 give 32 + 128 = 160. Count 0 is
            // handled apart because count - 1 would wrap to a huge number.
            const uint64_t last = 32 + uint64_t{size} * (count ? count - 1 : 0);
            if (last < length)
                packet[last] = static_cast<std::byte>(size == 78 && rng() % 2 ? 0x31 : 0x01);
        }
        raw.packets[input(0x902)] = {packet, length};
        if (dualsense_report(input(0x902))) ++decoded;
    }
    // MEM_RELEASE requires a size of 0 and frees both pages together.
    VirtualFree(base, 0, MEM_RELEASE);
    RemoveVectoredExceptionHandler(handler);
    // Without this the test could pass with nearly every packet refused before decoding.
    EXPECT_GT(decoded, 100) << "the random packets should reach the decoder often";
}

// --- Scan -------------------------------------------------------------------

TEST_F(DualSenseTest, ScanAcceptsOnlyDualSenseGamepadsAndJoysticks) {
    // Listed in handle order; the list comes out in id order.
    raw.add_hid(handle(0x10), 0x054C, 0x0DF2, 4, "\\\\?\\HID#VID_054C&PID_0DF2#Pad-A");
    // The two trailing zero characters, kept by the s suffix, must not end up in the id, which is
    // the device path in lower case after "hid:".
    raw.add_hid(handle(0x11), 0x054C, 0x0CE6, 5, "\\\\?\\HID#VID_054C&PID_0CE6#Pad-B\0\0"s);
    raw.add_hid(handle(0x12), 0x054C, 0x09CC, 5, "ds4");         // DualShock 4
    raw.add_hid(handle(0x13), 0x054C, 0x0CE6, 2, "mouse-usage"); // usage 2
    raw.add_hid(handle(0x14), 0x054C, 0x0CE6, 5, "other-page", 12);
    raw.add_hid(handle(0x15), 0x045E, 0x0CE6, 5, "other-vendor");
    // Cut to 16 bits, 0x1054C would become 0x054C and match.
    raw.add_hid(handle(0x16), 0x1054C, 0x0CE6, 5, "vendor-above-16-bits");
    // A copy of an accepted device with another type, so the type alone must rule it out.
    raw.devices[handle(0x17)] = raw.devices[handle(0x10)];
    raw.devices[handle(0x17)].type = RIM_TYPEKEYBOARD;
    scan_dualsense(nullptr);

    const std::vector<DualSenseDevice> list = listed();
    ASSERT_EQ(list.size(), 2u);
    // Handle 0x11 comes first because "pid_0ce6" sorts before "pid_0df2".
    EXPECT_EQ(list[0].id, "hid:\\\\?\\hid#vid_054c&pid_0ce6#pad-b");
    EXPECT_EQ(list[0].handle, handle(0x11));
    EXPECT_EQ(list[1].id, "hid:\\\\?\\hid#vid_054c&pid_0df2#pad-a");
    EXPECT_EQ(list[1].name, "DualSense");
    EXPECT_TRUE(dualsense_list().any_connected.load());

    scan_dualsense(handle(0x11)); // a device on its way out is left out
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed()[0].handle, handle(0x10));
}

TEST_F(DualSenseTest, UnplugKeepsTheOtherStateAndReplugStartsAtZero) {
    raw.add_hid(handle(0x10), 0x054C, 0x0CE6, 5, "pad-a");
    raw.add_hid(handle(0x11), 0x054C, 0x0CE6, 5, "pad-b");
    DeviceSource& source = dualsense_device_source();
    // Registration does the first scan here; the reports sent below are accepted because both
    // devices are listed by then.
    source.raw_input_registered(nullptr);
    std::vector<uint8_t> a = usb_report(), b = usb_report();
    a[8] = 0x20 | 8;
    b[9] = 0x01;
    ASSERT_TRUE(send(handle(0x10), {a}));
    ASSERT_TRUE(send(handle(0x11), {b}));

    // The system still lists the device when the removal notice arrives.
    source.raw_device_removed(handle(0x11));
    std::vector<DualSenseDevice> list = listed();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "hid:pad-a");
    EXPECT_EQ(list[0].state.buttons, bit(kPadB));
    EXPECT_FALSE(send(handle(0x11), {b})) << "reports of a removed device are dropped";

    raw.devices.erase(handle(0x11));
    // The upper-case path gives the same id as before, "hid:pad-b", but the earlier reading must
    // not come back with it.
    raw.add_hid(handle(0x21), 0x054C, 0x0CE6, 5, "PAD-B"); // back, with a new handle
    source.raw_device_arrived(handle(0x21));
    list = listed();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].state.buttons, bit(kPadB));
    EXPECT_EQ(list[1].id, "hid:pad-b");
    EXPECT_EQ(list[1].state, PadState{});
    ASSERT_TRUE(send(handle(0x21), {b}));
    EXPECT_EQ(listed()[1].state.buttons, bit(kPadL));

    // A rescan that finds the same devices keeps both readings.
    scan_dualsense(nullptr);
    EXPECT_EQ(listed()[0].state.buttons, bit(kPadB));
    EXPECT_EQ(listed()[1].state.buttons, bit(kPadL));

    // Here the system has already dropped both devices before the notices arrive, the opposite
    // order to the removal above.
    raw.devices.clear();
    source.raw_device_removed(handle(0x10));
    source.raw_device_removed(handle(0x21));
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(dualsense_list().any_connected.load());
}

TEST_F(DualSenseTest, PollCopyIsTheListWithTheDualSenseLayout) {
    raw.add_hid(handle(0x10), 0x054C, 0x0CE6, 5, "pad-a");
    scan_dualsense(nullptr);
    std::vector<uint8_t> r = usb_report();
    // Circle, with the hat released; the LY byte of 0 on the next line is fully up and reads
    // 32767.
    r[8] = 0x40 | 8;
    r[2] = 0;
    ASSERT_TRUE(send(handle(0x10), {r}));
    std::vector<DeviceEntry> devices;
    EXPECT_TRUE(dualsense_device_source().collect(devices, {}));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, "hid:pad-a");
    EXPECT_EQ(devices[0].name, "DualSense");
    EXPECT_EQ(devices[0].layout, kLayoutDualSense);
    EXPECT_EQ(devices[0].buttons, bit(kPadA));
    EXPECT_EQ(devices[0].axes[kLeftY], 32767);
}

// One counter per report, spread over the four sticks and the two button
// bytes: a copy that mixed two reports would not decode to one counter.
TEST_F(DualSenseTest, PollCopiesAlwaysHoldOneWholeReport) {
    raw.add_hid(handle(0x10), 0x054C, 0x0CE6, 5, "pad-a");
    scan_dualsense(nullptr);
    // Stick bytes 0 and 255 only (never zeroed by the dead zone), and button
    // bits with a one-to-one mapping: 4 sticks + 4 face + 6 shoulder bits.
    struct Bit {
        int byte;
        uint8_t mask;
    };
    // Negative numbers stand for stick bytes 1 to 4, which are set to 0 or 255; the others are
    // button bytes. The digital L2 and R2 bits are left out because they decode to nothing.
    const Bit bits[] = {{-1, 0},   {-2, 0},   {-3, 0},   {-4, 0},   {8, 0x10},
                        {8, 0x20}, {8, 0x40}, {8, 0x80}, {9, 0x01}, {9, 0x02},
                        {9, 0x10}, {9, 0x20}, {9, 0x40}, {9, 0x80}};
    // Builds the report for a counter, one table row per bit. Counter 17 has bits 0 and 4 set: LX
    // is 255, the other stick bytes are 0, and byte 8 is 0x18, square with the hat released.
    auto report_for = [&](unsigned counter) {
        std::vector<uint8_t> r = usb_report();
        for (size_t k = 0; k < std::size(bits); ++k) {
            const bool on = (counter >> k) & 1;
            if (bits[k].byte < 0)
                r[static_cast<size_t>(-bits[k].byte)] = on ? 255 : 0;
            else if (on)
                r[static_cast<size_t>(bits[k].byte)] |= bits[k].mask;
        }
        return r;
    };
    // Fourteen bits give 16384 counters, decoded in advance so that a copy can be compared as a
    // whole.
    std::vector<PadState> expected(1u << std::size(bits));
    for (unsigned c = 0; c < expected.size(); ++c) {
        const std::vector<uint8_t> r = report_for(c);
        ASSERT_TRUE(decode_dualsense_report(r.data(), r.size(), expected[c]));
    }
    // The stick signs give the counter's low four bits, the buttons the rest;
    // the whole state must then be that counter's.
    std::map<uint64_t, unsigned> high_bits;
    // Counters that differ only in the low four bits share their buttons, so one entry per 16 is
    // enough.
    for (unsigned c = 0; c < expected.size(); c += 16) high_bits[expected[c].buttons] = c;
    auto counter_of = [&](const DeviceEntry& e) -> int {
        auto it = high_bits.find(e.buttons);
        if (it == high_bits.end()) return -1;
        // The Y tests are reversed because a byte of 255 decodes to a negative Y.
        const unsigned c = it->second | (e.axes[kLeftX] > 0 ? 1u : 0u) |
                           (e.axes[kLeftY] < 0 ? 2u : 0u) | (e.axes[kRightX] > 0 ? 4u : 0u) |
                           (e.axes[kRightY] < 0 ? 8u : 0u);
        // The signs alone would accept a wrong magnitude, so the full state is compared; -1 marks
        // a copy that matches no report.
        return expected[c].buttons == e.buttons && expected[c].axes == e.axes ? static_cast<int>(c)
                                                                              : -1;
    };

    first_ = hid_packet(handle(0x10), {report_for(0)});
    raw.packets[input(0x903)] = first_;
    // A report has to be in before copying starts: the zero state after a scan has centred sticks,
    // which match no counter and would be counted as torn.
    ASSERT_TRUE(dualsense_report(input(0x903)));

    std::atomic<bool> done{false};
    std::thread window([&] {
        // Two buffers take turns, so building the next packet does not touch the one last filed
        // under 0x903.
        std::vector<std::byte> packets[2];
        for (unsigned i = 1; i <= 10000; ++i) {
            std::vector<std::byte>& p = packets[i % 2];
            // The odd multiplier scatters the counters, so that successive reports differ in many
            // bits: i = 1 gives 14769 and i = 2 gives 13154.
            p = hid_packet(handle(0x10), {report_for(i * 2654435761u % expected.size())});
            raw.packets[input(0x903)] = p;
            dualsense_report(input(0x903));
            // Rescanning between reports checks that rebuilding the list neither loses the device
            // nor resets its reading while the other thread copies.
            if (i % 100 == 0) scan_dualsense(nullptr);
        }
        done = true;
    });
    int copies = 0, torn = 0;
    std::vector<DeviceEntry> devices;
    // Runs until the writer is done, and for at least 10000 copies, so copying goes on for as long
    // as reports are written.
    while (copies < 10000 || !done) {
        devices.clear();
        dualsense_device_source().collect(devices, {});
        ++copies;
        // A list caught empty or doubled during a rescan counts as torn too.
        if (devices.size() != 1 || counter_of(devices[0]) < 0) ++torn;
    }
    window.join();
    EXPECT_EQ(torn, 0);
    EXPECT_TRUE(done);
}

// The window procedure hands controller packets and device changes to the
// DualSense list, and the poll lists what it holds.
TEST_F(DualSenseTest, WindowMessagesReachTheListAndThePollListsIt) {
    install_controller_sources();
    raw.add_hid(handle(0x10), 0x054C, 0x0CE6, 5, "pad-a");
    raw.add_hid(handle(0x11), 0x054C, 0x0DF2, 4, "pad-b");
    // The notice names just one device, yet both are listed afterwards, because an arrival leads
    // to a full scan.
    EXPECT_EQ(window_proc(nullptr, WM_INPUT_DEVICE_CHANGE, GIDC_ARRIVAL,
                          reinterpret_cast<LPARAM>(handle(0x11))),
              0);
    ASSERT_EQ(listed().size(), 2u);

    std::vector<uint8_t> r = usb_report();
    r[9] = 0x20; // options
    const std::vector<std::byte> packet = hid_packet(handle(0x10), {r});
    raw.packets[input(0x904)] = packet;
    window_proc(nullptr, WM_INPUT, RIM_INPUT, reinterpret_cast<LPARAM>(input(0x904)));
    EXPECT_EQ(listed()[0].state.buttons, bit(kPadPlus));

    std::vector<DeviceEntry> devices = test::poll_sources();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, "hid:pad-a");
    // The number is added only while names clash: with one pad left at the end of the test, the
    // name is plain "DualSense" again.
    EXPECT_EQ(devices[0].name, "DualSense 1") << "the poll numbers equal names";
    EXPECT_EQ(devices[0].buttons, bit(kPadPlus));
    EXPECT_EQ(devices[1].name, "DualSense 2");

    // The system still lists a device when its removal notice arrives.
    EXPECT_EQ(window_proc(nullptr, WM_INPUT_DEVICE_CHANGE, GIDC_REMOVAL,
                          reinterpret_cast<LPARAM>(handle(0x10))),
              0);
    devices = test::poll_sources();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, "hid:pad-b");
    EXPECT_EQ(devices[0].name, "DualSense");
}

// Under Wine, Raw Input lists the virtual mouse and keyboard and no HID device.
TEST(DualSenseSystem, RealScanListsNothingUnderWine) {
    std::vector<RAWINPUTDEVICELIST> devices;
    // Shows that the device query itself works, so that the empty list below means no DualSense
    // was found and not that the query failed.
    ASSERT_TRUE(raw_input_source().device_list(devices));
    scan_dualsense(nullptr);
    DualSenseList& list = dualsense_list();
    AcquireSRWLockShared(&list.lock);
    const size_t count = list.devices.size();
    ReleaseSRWLockShared(&list.lock);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(list.any_connected.load());
}

} // namespace
} // namespace nx::plat
