// time:u: the clocks, the time shared memory and the calendar, all in UTC.
#include "nx/core/system_tick.h"
#include "nx/hle/builtin_services.h"
#include "nx/hle/ipc_guest_buffer.h"
#include "nx/hle/time_calendar.h"

#include <cstring>
#include <ctime>

namespace nx::hle {

namespace {

constexpr uint32_t kTimeSharedMemoryHandle = 300;
constexpr uint32_t kSnapshotUnavailable = 116;
// The snapshot's buffer comes from the one receive-list entry.
constexpr uint32_t kOneReceiveEntry = 3;

// The result starts as kSnapshotUnavailable and turns to 0 only after the copy, so the guest is
// not told of success over an unwritten buffer. A reply goes out either way.
IpcStatus serve_clock_snapshot(IpcCall& call) {
    const IpcMessage& q = call.request;
    const GuestBuffer out = q.receive;
    uint32_t result = kSnapshotUnavailable;
    // The guest address is used directly as a host pointer below, so size and write access must be
    // checked before the copy.
    if (q.receive_flags == kOneReceiveEntry && q.has_receive_entry &&
        out.size >= sizeof(ClockSnapshot) &&
        guest_range_writable(out.address, sizeof(ClockSnapshot))) {
        const std::time_t now = std::time(nullptr);
        // The division drops the fraction, so both clocks count whole seconds.
        const auto up = static_cast<int64_t>(read_system_tick() / kSystemTickFrequency);
        ClockSnapshot snapshot;
        if (now != static_cast<std::time_t>(-1) &&
            make_clock_snapshot(static_cast<int64_t>(now), up, q.arg_u8(0), snapshot)) {
            std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(out.address)), &snapshot,
                        sizeof snapshot);
            result = 0;
        }
    }
    call.reply.domain(result);
    return IpcStatus::Replied;
}

} // namespace

// A value above the signed 64-bit maximum turns negative in the cast and is refused. On failure
// the answer is left as it was.
bool calendar_of_unix_time(uint64_t seconds, CalendarAnswer& out) {
    const auto value = static_cast<__time64_t>(seconds);
    std::tm parts{};
    if (value < 0 || _gmtime64_s(&parts, &value) != 0) return false;
    // Zeroing first supplies is_dst, utc_offset and the reserved byte, and the padding after the
    // three letters copied below.
    out = CalendarAnswer{};
    // The C library counts years from 1900 and months from 0. Unix time 0 gives 70 and 0, stored
    // as year 1970 and month 1.
    out.time.year = static_cast<uint16_t>(parts.tm_year + 1900);
    out.time.month = static_cast<uint8_t>(parts.tm_mon + 1);
    out.time.day = static_cast<uint8_t>(parts.tm_mday);
    out.time.hour = static_cast<uint8_t>(parts.tm_hour);
    out.time.minute = static_cast<uint8_t>(parts.tm_min);
    out.time.second = static_cast<uint8_t>(parts.tm_sec);
    out.info.day_of_week = static_cast<uint32_t>(parts.tm_wday);
    out.info.day_of_year = static_cast<uint32_t>(parts.tm_yday);
    std::memcpy(out.info.time_zone, "UTC", 3);
    return true;
}

bool make_clock_snapshot(int64_t now, int64_t up, uint8_t type, ClockSnapshot& out) {
    CalendarAnswer calendar;
    if (!calendar_of_unix_time(static_cast<uint64_t>(now), calendar)) return false;
    // Reached only once the calendar exists, so a failure leaves the caller's snapshot alone. The
    // source ids and automatic_correction stay zero.
    out = ClockSnapshot{};
    // Offset plus steady seconds gives the current time again: now 1000 and up 40 store an offset
    // of 960. User and network clocks share these values, so they cannot differ.
    out.user_context.offset = now - up;
    out.user_context.steady_seconds = up;
    out.network_context = out.user_context;
    out.user_time = now;
    out.network_time = now;
    out.user_calendar = calendar.time;
    out.network_calendar = calendar.time;
    out.user_info = calendar.info;
    out.network_info = calendar.info;
    out.steady_seconds = up;
    std::memcpy(out.location_name, "UTC", 3);
    out.type = type;
    return true;
}

IpcStatus serve_time(IpcCall& call) {
    const IpcMessage& q = call.request;
    if (!q.domain) return IpcStatus::Unhandled;
    if (q.object == 1) {
        if (q.command <= 4) {
            // Commands 0 to 4 open objects 2 to 6. Command 3 gives object 5, the one whose
            // calendar command is served below.
            call.reply.domain_object(q.command + 2);
            return IpcStatus::Replied;
        }
        if (q.command == 20) {
            call.reply.domain_copy_handle(kTimeSharedMemoryHandle);
            return IpcStatus::Replied;
        }
        if (q.command == 400) return serve_clock_snapshot(call);
        return IpcStatus::Unhandled;
    }
    // The size test guards the 8-byte argument read that follows.
    if (q.object == 5 && q.command == 101 && q.arg_bytes() >= 8) {
        CalendarAnswer answer;
        if (!calendar_of_unix_time(q.arg_u64(0), answer))
            return call.fail("Malformed IPC request, handle %u type %u\n", call.service, q.type);
        call.reply.domain(0, &answer, sizeof answer);
        return IpcStatus::Replied;
    }
    return IpcStatus::Unhandled;
}

} // namespace nx::hle
