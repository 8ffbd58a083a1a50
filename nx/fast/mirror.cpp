// The graphics layer's questions to the character-model mirror, and its word
// that a command buffer or buffer the mirror may hold is being reset, set
// from here: this unit is linked whole, so the program always has them.
#include "nx/fast/mirror.h"
#include "nx/fast/fast_paths.h"

#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/transform_snapshot.h"
#include "nx/nvn/resources/pool_entries.h"

namespace nx::fast {

namespace {
[[maybe_unused]] const bool hooks_installed = [] {
    nx::nvn::set_mirror_forget_hook(&mirror_forget_command_buffer);
    nx::nvn::set_buffer_forget_hook(&mirror_forget_buffer);
    nx::nvn::set_transform_mirror_lookup(&mirror_lookup_transform);
    return true;
}();
} // namespace

} // namespace nx::fast
