#include "nx/nvn/cmd/replay_switches.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/entry/render_log.h"

namespace nx::nvn {
namespace {

int decimal_mode(const char* name) {
    return static_cast<int>(nx::env::decimal(name, 1, INT32_MIN, INT32_MAX));
}

} // namespace

bool render_pass_objects_mode() {
    static const bool on = [] {
        const bool v = nx::env::on_when_leading_one("NX_RENDER_PASS_OBJECTS");
        if (v)
            render_log("nvn/vk: render pass and framebuffer objects instead of dynamic rendering "
                       "(NX_RENDER_PASS_OBJECTS)");
        return v;
    }();
    return on;
}

bool clears_subset() {
    static const bool on = nx::env::present("NX_CLEARS_SUBSET");
    return on;
}

bool clears_transfer() {
    static const bool on = nx::env::present("NX_CLEARS_TRANSFER");
    return on;
}

bool clears_scissor() {
    static const bool on = nx::env::present("NX_CLEARS_SCISSOR");
    return on;
}

bool transfer_clears() {
    static const bool on = nx::env::present("NX_TRANSFER_CLEARS");
    return on;
}

bool eager_clears() {
    static const bool on = nx::env::present("NX_EAGER_CLEARS");
    return on;
}

bool clears_ignore_masks() {
    static const bool on = nx::env::present("NX_CLEARS_NO_MASK");
    return on;
}

bool no_copy() {
    static const bool on = nx::env::present("NX_NO_COPY");
    return on;
}

bool copy_no_same_image() {
    static const bool on = nx::env::present("NX_COPY_NO_SAME_IMAGE");
    return on;
}

bool trace_cube_copies() {
    static const bool on = nx::env::present("NX_TRACE_CUBES");
    return on;
}

bool mirror_clears_to_msaa() {
    static const bool on = nx::env::on_unless_leading_zero("VORELIN_PARALLEL124");
    return on;
}

int native_upload_mode() {
    static const int mode = decimal_mode("VORELIN_VULKAN_NATIVE_UPLOAD");
    return mode;
}

int image_transfers_mode() {
    static const int mode = decimal_mode("VORELIN_VULKAN_IMAGE_TRANSFERS");
    return mode;
}

} // namespace nx::nvn
