#include "nx/nvn/draw/pass_switches.h"

#include "nx/core/env_switch.h"

namespace nx::nvn {

// switch VORELIN_PARALLEL148 [on]: 0...: the resolves of multisampled passes are made at the pass's
// end instead of kept pending.
bool lazy_resolves_enabled() {
    static const bool on = nx::env::on_unless_leading_zero("VORELIN_PARALLEL148");
    return on;
}

// switch VORELIN_PARALLEL153 [on]: 0...: a pending resolve is not kept past the passes that follow.
bool keep_resolves_past_passes() {
    static const bool on = nx::env::on_unless_leading_zero("VORELIN_PARALLEL153");
    return on;
}

// switch VORELIN_PARALLEL155 [on]: 0...: a clear flushes every pending resolve instead of only
// those it touches.
bool targeted_flush_before_clears() {
    static const bool on = nx::env::on_unless_leading_zero("VORELIN_PARALLEL155");
    return on;
}

// switch VORELIN_PARALLEL157 [on]: 0...: a whole clear no longer drops the pending resolves it
// overwrites.
bool clears_drop_resolves() {
    static const bool on = nx::env::on_unless_leading_zero("VORELIN_PARALLEL157");
    return on;
}

// switch VORELIN_PARALLEL159 [on]: 0...: a copy flushes every pending resolve instead of only those
// it touches.
bool targeted_flush_before_copies() {
    static const bool on = nx::env::on_unless_leading_zero("VORELIN_PARALLEL159");
    return on;
}

// switch NX_NO_PASS_BARRIER [off]: Present: no barrier at the end of a pass.
bool no_pass_barrier() {
    static const bool on = nx::env::present("NX_NO_PASS_BARRIER");
    return on;
}

// switch NX_PASS_BARRIER_NARROW [off]: Present: the end-of-pass barrier covers attachment writes
// only.
bool narrow_pass_barrier() {
    static const bool on = nx::env::present("NX_PASS_BARRIER_NARROW");
    return on;
}

// switch NX_UNDEFINED_LOAD [off]: Present: a fresh target is loaded as it is instead of cleared.
bool undefined_load() {
    static const bool on = nx::env::present("NX_UNDEFINED_LOAD");
    return on;
}

bool clears_scissored() {
    static const bool on = nx::env::present("NX_CLEARS_SCISSOR");
    return on;
}

bool clears_without_mask() {
    static const bool on = nx::env::present("NX_CLEARS_NO_MASK");
    return on;
}

// switch VORELIN_NVN_ATTACHMENT_BARRIERS [off]: "1": single-sampled passes end with barriers scoped
// to their attachments (with synchronization2), not global ones.
bool attachment_barriers_requested() {
    static const bool on = nx::env::on_when_exactly_one("VORELIN_NVN_ATTACHMENT_BARRIERS");
    return on;
}

uint64_t trace_cubes_from() {
    static const uint64_t from = [] {
        const auto value = nx::env::value("NX_TRACE_CUBES");
        if (!value) return UINT64_MAX;
        return static_cast<uint64_t>(nx::env::parse_decimal(value->c_str(), 0, 0, INT64_MAX));
    }();
    return from;
}

} // namespace nx::nvn
