#include "nx/nvn/cmd/cmd_switches.h"

#include "nx/core/env_switch.h"

#include <cstdlib>

namespace nx::nvn {

bool payload_dedup_enabled() {
    static const bool on = nx::env::on_unless_leading_zero("VORELIN_PARALLEL93");
    return on;
}

bool list_parking_enabled() {
    static const bool on = nx::env::on_unless_leading_zero("VORELIN_PARALLEL161");
    return on;
}

bool list_reserve_enabled() {
    static const bool on = [] {
        const auto v = nx::env::value("VORELIN_NVN_LIST_RESERVE");
        return !v || *v == "1";
    }();
    return on;
}

bool command_region_old() {
    static const bool on = nx::env::present("NX_CMD_REGION_OLD");
    return on;
}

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

uint64_t keep_handles() {
    static const uint64_t keep = [] {
        const auto v = nx::env::value("NX_KEEP_HANDLES");
        return parse_keep_handles(v ? v->c_str() : nullptr);
    }();
    return keep;
}

bool handles_old() {
    static const bool on = nx::env::present("NX_HANDLES_OLD");
    return on;
}

bool drop_ring_enabled() {
    static const bool on = nx::env::present("NX_CMD_DROPS");
    return on;
}

bool pool_drop_enabled() {
    static const bool on = nx::env::on_unless_leading_zero("NX_CMD_POOL_DROP");
    return on;
}

} // namespace nx::nvn
