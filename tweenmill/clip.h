// Clips: what callers read frames through. A clip reads its node's frames on
// demand and keeps a ring of prefetch requests for the frames after the one
// asked for, so sequential reading finds them made or in flight.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include "tweenmill/byte_lock.h"
#include "tweenmill/node.h"
#include "tweenmill/ref.h"
#include "tweenmill/scheduler.h"

namespace tweenmill {

struct Clip {
    explicit Clip(Ref<Node> node);
    Ref<Node> node;
    ByteLock lock;      // covers only the prefetch bookkeeping
    int32_t cursor = 0; // the next frame number to prefetch
    std::deque<std::pair<int32_t, Ref<FrameSlot>>> ring;
    int32_t prefetch_end; // last frame prefetching may reach
};

// Sets the prefetch end to `last` held to 0 .. frame count - 1.
void clip_set_end(Clip& clip, int32_t last);

// Frame n (clamped) of the clip: issues the prefetch requests after it, then
// requests n and waits. Blocks; several threads may read one clip at once.
SlotResult clip_get_frame(Clip& clip, int32_t n);

} // namespace tweenmill
