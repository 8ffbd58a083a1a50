#include "nx/nvn/cmd/cmd_switches.h"

#include "nx/core/env_switch.h"

#include <cstdlib>

namespace nx::nvn {

// switch VORELIN_PARALLEL93 [on]: 0...: a recorded command no longer shares the payload of the last
// command of its op when the bytes are equal.
bool payload_dedup_enabled() {
    static const bool on = nx::env::on_unless_leading_zero("VORELIN_PARALLEL93");
    return on;
}

// switch VORELIN_PARALLEL161 [on]: 0...: the large arrays of dropped lists are freed instead of
// parked for the next lists.
bool list_parking_enabled() {
    static const bool on = nx::env::on_unless_leading_zero("VORELIN_PARALLEL161");
    return on;
}

// switch VORELIN_NVN_LIST_RESERVE [on]: Set to anything but "1": a begun recording always starts a
// fresh list, with no capacity reserved from the buffer's last list.
bool list_reserve_enabled() {
    static const bool on = [] {
        const auto v = nx::env::value("VORELIN_NVN_LIST_RESERVE");
        return !v || *v == "1";
    }();
    return on;
}

// switch NX_CMD_REGION_OLD [off]: Present: command memory is placed by the memory pool's guest
// address instead of its GPU address.
bool command_region_old() {
    static const bool on = nx::env::present("NX_CMD_REGION_OLD");
    return on;
}

// switch NX_TRACE_SKINLISTS [off]: Present: traces the recording and replay of the lists that hold
// skinning dispatches.
bool trace_skinning_lists() {
    static const bool on = nx::env::present("NX_TRACE_SKINLISTS");
    return on;
}

bool trace_ended_lists() {
    static const bool on = nx::env::present("NX_NVN_LISTS");
    return on;
}

uint64_t parse_keep_handles(const char* text) {
    constexpr uint64_t fallback = 262144;
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    return end == text ? fallback : static_cast<uint64_t>(v);
}

// switch NX_KEEP_HANDLES [262144]: Live command handles the safety net keeps before it retires the
// oldest (C notation: decimal, 0x hexadecimal or 0 octal).
uint64_t keep_handles() {
    static const uint64_t keep = [] {
        const auto v = nx::env::value("NX_KEEP_HANDLES");
        return parse_keep_handles(v ? v->c_str() : nullptr);
    }();
    return keep;
}

// switch NX_HANDLES_OLD [off]: Present: the handle queue is not compacted and the safety net counts
// queued handles instead of live ones.
bool handles_old() {
    static const bool on = nx::env::present("NX_HANDLES_OLD");
    return on;
}

// switch NX_CMD_DROPS [off]: Present: every dropped list goes to the drop ring, so that a missing
// handle's report says by what it was dropped.
bool drop_ring_enabled() {
    static const bool on = nx::env::present("NX_CMD_DROPS");
    return on;
}

// switch NX_CMD_POOL_DROP [on]: 0...: finalising a memory pool no longer retires the lists recorded
// in it.
bool pool_drop_enabled() {
    static const bool on = nx::env::on_unless_leading_zero("NX_CMD_POOL_DROP");
    return on;
}

} // namespace nx::nvn
