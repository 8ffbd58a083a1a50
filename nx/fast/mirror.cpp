#include "nx/fast/mirror.h"

#include "nx/nvn/cmd/command_buffer.h"

namespace nx::fast {

namespace {
const bool hook_installed = [] {
    nx::nvn::set_mirror_forget_hook(&mirror_forget_command_buffer);
    return true;
}();
} // namespace

void mirror_forget_command_buffer(uint64_t) {
    (void)hook_installed;
}

} // namespace nx::fast
