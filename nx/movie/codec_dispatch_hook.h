// The movie shim's claim on dispatch targets: the game's media-codec entry
// points it replaces are served here before any other lookup.
#pragma once

#include "nx/core/guest_addresses.h"
#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx::movie {

// The codec entry points the hook may serve all lie in this range; the
// dispatcher offers it no other target.
using nx::kCodecFirst;
using nx::kCodecLast;

// Non-zero when the target at ctx->pc was served completely (results written
// into ctx); 0 leaves the context untouched.
int codec_dispatch_hook(GuestContext* ctx);

} // namespace nx::movie
