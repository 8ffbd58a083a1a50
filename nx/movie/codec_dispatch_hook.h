// The movie shim's claim on dispatch targets: the game's media-codec entry
// points it replaces are served here before any other lookup.
#pragma once

#include "nx/core/guest_context.h"

namespace nx::movie {

// Non-zero when the target at ctx->pc was served completely (results written
// into ctx); 0 leaves the context untouched.
int codec_dispatch_hook(GuestContext* ctx);

} // namespace nx::movie
