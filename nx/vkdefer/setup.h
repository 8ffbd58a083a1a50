// The deferral layer's first-submit set-up, as the rest of the renderer sees
// it. The layer itself is not installed yet, so the set-up only records that
// it ran and leaves every Vulkan slot as it is.
#pragma once

namespace nx::vkdefer {

// Runs the first-submit set-up once; later calls do nothing.
void setup_on_first_submit();

// The first-submit set-up has run, whether it installed the layer or not.
bool setup_done();

} // namespace nx::vkdefer
