// Calendar times and the clock snapshot of the time service, laid out as the
// guest reads them. Everything is UTC.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx::hle {

struct CalendarTime {
    uint16_t year;
    uint8_t month; // 1..12
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t reserved;
};
static_assert(sizeof(CalendarTime) == 8);

struct CalendarAdditionalInfo {
    uint32_t day_of_week; // 0 = Sunday
    uint32_t day_of_year; // 0-based
    char time_zone[8];    // "UTC", zero-padded
    uint32_t is_dst;
    int32_t utc_offset;
};
static_assert(sizeof(CalendarAdditionalInfo) == 24);

// The 32 bytes of a calendar-time answer.
struct CalendarAnswer {
    CalendarTime time;
    CalendarAdditionalInfo info;
};
static_assert(sizeof(CalendarAnswer) == 32);
static_assert(offsetof(CalendarAnswer, info) == 8);

struct ClockContext {
    int64_t offset; // Unix seconds minus the steady seconds
    int64_t steady_seconds;
    uint8_t source_id[16];
};
static_assert(sizeof(ClockContext) == 32);

struct ClockSnapshot {
    ClockContext user_context;
    ClockContext network_context;
    int64_t user_time;
    int64_t network_time;
    CalendarTime user_calendar;
    CalendarTime network_calendar;
    CalendarAdditionalInfo user_info;
    CalendarAdditionalInfo network_info;
    int64_t steady_seconds;
    uint8_t steady_source_id[16];
    char location_name[36];
    uint8_t automatic_correction;
    uint8_t type;
    uint16_t reserved;
};
static_assert(sizeof(ClockSnapshot) == 208);
static_assert(offsetof(ClockSnapshot, network_context) == 32);
static_assert(offsetof(ClockSnapshot, user_time) == 64);
static_assert(offsetof(ClockSnapshot, user_calendar) == 80);
static_assert(offsetof(ClockSnapshot, network_calendar) == 88);
static_assert(offsetof(ClockSnapshot, user_info) == 96);
static_assert(offsetof(ClockSnapshot, network_info) == 120);
static_assert(offsetof(ClockSnapshot, steady_seconds) == 144);
static_assert(offsetof(ClockSnapshot, location_name) == 168);
static_assert(offsetof(ClockSnapshot, automatic_correction) == 204);
static_assert(offsetof(ClockSnapshot, type) == 205);

// The UTC breakdown of Unix seconds; false when the C library cannot convert
// the time.
bool calendar_of_unix_time(uint64_t seconds, CalendarAnswer& out);

// The snapshot for `now` (Unix seconds) and `up` (steady seconds); false when
// the calendar of now is not available.
bool make_clock_snapshot(int64_t now, int64_t up, uint8_t type, ClockSnapshot& out);

} // namespace nx::hle
