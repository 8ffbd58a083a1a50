#include "nx/fast/mirror.h"

#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/resources/pool_entries.h"

namespace nx::fast {

namespace {
const bool hook_installed = [] {
    nx::nvn::set_mirror_forget_hook(&mirror_forget_command_buffer);
    nx::nvn::set_buffer_forget_hook(&mirror_forget_buffer);
    return true;
}();
} // namespace

void mirror_forget_command_buffer(uint64_t) {
    (void)hook_installed;
}

void mirror_forget_buffer(uint64_t) {
    (void)hook_installed;
}

} // namespace nx::fast
