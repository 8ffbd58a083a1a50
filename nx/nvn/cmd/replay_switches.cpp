#include "nx/nvn/cmd/replay_switches.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/entry/render_log.h"

namespace nx::nvn {
namespace {

int decimal_mode(const char* name) {
    return static_cast<int>(nx::env::decimal(name, 1, INT32_MIN, INT32_MAX));
}

} // namespace

// switch NX_CLEARS_SUBSET [off]: Present: a deferred clear may also become the load operation of a
// pass whose targets are a subset of the clear's.
bool clears_subset() {
    static const bool on = nx::env::present("NX_CLEARS_SUBSET");
    return on;
}

// switch NX_CLEARS_TRANSFER [off]: Present: a deferred clear that no pass takes is made by
// transfer.
bool clears_transfer() {
    static const bool on = nx::env::present("NX_CLEARS_TRANSFER");
    return on;
}

// switch NX_CLEARS_SCISSOR [off]: Present: clears are limited to the last scissor rectangle.
bool clears_scissor() {
    static const bool on = nx::env::present("NX_CLEARS_SCISSOR");
    return on;
}

// switch NX_TRANSFER_CLEARS [off]: Present: every clear is made by transfer, never deferred or
// inside a pass.
bool transfer_clears() {
    static const bool on = nx::env::present("NX_TRANSFER_CLEARS");
    return on;
}

// switch NX_EAGER_CLEARS [off]: Present: whole-target clears are made at once (in the open pass or
// by transfer) instead of deferred to the next pass.
bool eager_clears() {
    static const bool on = nx::env::present("NX_EAGER_CLEARS");
    return on;
}

// switch NX_CLEARS_NO_MASK [off]: Present: colour clears ignore the channel mask.
bool clears_ignore_masks() {
    static const bool on = nx::env::present("NX_CLEARS_NO_MASK");
    return on;
}

// switch NX_NO_COPY [off]: Present: texture copies are skipped.
bool no_copy() {
    static const bool on = nx::env::present("NX_NO_COPY");
    return on;
}

// switch NX_COPY_NO_SAME_IMAGE [off]: Present: copies within one image are skipped.
bool copy_no_same_image() {
    static const bool on = nx::env::present("NX_COPY_NO_SAME_IMAGE");
    return on;
}

// switch NX_TRACE_CUBES [off]: Present: logs copies into cube images; N also logs cube passes from
// the N-th presented frame on.
bool trace_cube_copies() {
    static const bool on = nx::env::present("NX_TRACE_CUBES");
    return on;
}

// switch VORELIN_PARALLEL124 [on]: 0...: clears of a target are not mirrored into its multisampled
// companion.
bool mirror_clears_to_msaa() {
    static const bool on = nx::env::on_unless_leading_zero("VORELIN_PARALLEL124");
    return on;
}

// switch VORELIN_VULKAN_NATIVE_UPLOAD [1]: Buffer-to-texture uploads: 0 plain payloads, 1 native
// packets, 2 packets checked.
int native_upload_mode() {
    static const int mode = decimal_mode("VORELIN_VULKAN_NATIVE_UPLOAD");
    return mode;
}

// switch VORELIN_VULKAN_IMAGE_TRANSFERS [1]: Image transfers: 0 plain payloads, 1 native packets, 2
// packets checked.
int image_transfers_mode() {
    static const int mode = decimal_mode("VORELIN_VULKAN_IMAGE_TRANSFERS");
    return mode;
}

} // namespace nx::nvn
