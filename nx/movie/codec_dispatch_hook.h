// The movie shim's claim on dispatch targets: the game's media-codec entry
// points it replaces are served here before any other lookup.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx::movie {

// The codec entry points the hook may serve all lie in this range; the
// dispatcher offers it no other target.
inline constexpr uint64_t kCodecFirst = 0x7004820db0; // the codec constructor
inline constexpr uint64_t kCodecLast = 0x70048210d0;

// Non-zero when the target at ctx->pc was served completely (results written
// into ctx); 0 leaves the context untouched.
int codec_dispatch_hook(GuestContext* ctx);

} // namespace nx::movie
