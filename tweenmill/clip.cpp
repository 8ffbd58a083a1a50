#include "tweenmill/clip.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "tweenmill/frame_cache.h"

namespace tweenmill {

Clip::Clip(Ref<Node> n) : node(std::move(n)), prefetch_end(node->info.num_frames - 1) {}

void clip_set_end(Clip& clip, int32_t last) {
    std::lock_guard guard(clip.lock);
    // With no frames there is no valid end; 0 then lets nothing be prefetched
    // past the first frame.
    last = std::min(last, clip.node->info.num_frames - 1);
    clip.prefetch_end = std::max(last, 0);
}

SlotResult clip_get_frame(Clip& clip, int32_t n) {
    n = clamp_frame(*clip.node, n);
    // Slots leaving the ring are released after the clip lock: the last
    // reference to a slot can take a frame, and with it nodes, down.
    std::vector<Ref<FrameSlot>> dropped;
    {
        std::lock_guard guard(clip.lock);
        const int64_t depth = prefetch_depth(*clip.node);
        if (!(int64_t(n) + 1 <= clip.cursor && clip.cursor <= int64_t(n) + depth)) {
            clip.cursor = n + 1;
            for (auto& entry : clip.ring) dropped.push_back(std::move(entry.second));
            clip.ring.clear();
        }
        while (!clip.ring.empty() && clip.ring.front().first < n) {
            dropped.push_back(std::move(clip.ring.front().second));
            clip.ring.pop_front();
        }
        const int64_t limit = std::min(
            {int64_t(n) + depth - 1, int64_t(clip.cursor) + 1, int64_t(clip.prefetch_end)});
        const uint64_t held_limit = cache_limit() / 2;
        while (clip.cursor <= limit) {
            if (referenced_bytes() > held_limit) break;
            clip.ring.emplace_back(clip.cursor, request_frame(clip.node, clip.cursor, clip.cursor));
            clip.cursor += 1;
        }
    }
    dropped.clear();
    Ref<FrameSlot> slot = request_frame(clip.node, n, n);
    return wait_for_slot(*slot);
}

} // namespace tweenmill
