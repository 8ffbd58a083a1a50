/*
 * Makes the three kinds of node, counts their references and tears them down. Each maker fills
 * only the fields its kind uses, and the rest keep their defaults. When ref_release drops the last
 * reference, destroy_node calls the owner's free function, purges the node from the shared frame
 * cache and deletes it, in that order.
 */
#include "tweenmill/node.h"

#include <mutex>

#include "tweenmill/frame_cache.h"
#include "tweenmill/live_counts.h"
#include "tweenmill/scheduler.h"

namespace tweenmill {

Node::Node() {
    count_created(LiveKind::Node);
}
Node::~Node() {
    count_destroyed(LiveKind::Node);
}

void ref_acquire(const Node* node) noexcept {
    // Relaxed is enough: the caller already reaches the node through a live reference, and adding
    // one publishes nothing.
    node->refs.fetch_add(1, std::memory_order_relaxed);
}

void ref_release(const Node* node) noexcept {
    // fetch_sub returns the earlier value, so 1 means this was the last reference. The
    // acquire-release order makes other holders' writes visible before the teardown.
    if (node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        destroy_node(const_cast<Node*>(node));
}

Ref<Node> make_source_node(Ref<CoreRecord> core, const VideoInfo& info, TmxSourceFn source,
                           TmxFreeFn free_user, void* user) {
    auto node = Ref<Node>::adopt(new Node);
    node->kind = NodeKind::Source;
    node->core = std::move(core);
    node->info = info;
    node->info.flags = 0;
    node->source = source;
    node->free_user = free_user;
    node->user = user;
    return node;
}

Ref<Node> make_map_node(Ref<CoreRecord> core, const VideoInfo& info, Ref<Node> input,
                        TmxRequestFn request, TmxRenderFn render, TmxFreeFn free_user, void* user) {
    auto node = Ref<Node>::adopt(new Node);
    node->kind = NodeKind::Map;
    node->core = std::move(core);
    node->info = info;
    node->info.flags = 0;
    node->input = std::move(input);
    node->request = request;
    node->render = render;
    node->free_user = free_user;
    node->user = user;
    return node;
}

Ref<Node> make_filter_node(Ref<CoreRecord> core, void* instance_data, FilterGetFrameFn get_frame,
                           FilterFreeFn filter_free) {
    auto node = Ref<Node>::adopt(new Node);
    node->kind = NodeKind::Filter;
    node->core = std::move(core);
    node->instance_data = instance_data;
    node->get_frame = get_frame;
    node->filter_free = filter_free;
    return node;
}

// With 10 frames, -3 gives 0, 4 stays 4 and 12 gives 9.
int32_t clamp_frame(const Node& node, int32_t n) {
    if (node.info.num_frames <= 0 || n < 0) return 0;
    return n < node.info.num_frames ? n : node.info.num_frames - 1;
}

void destroy_node(Node* node) {
    // This comes first because a filter's free function is handed the core, which the node
    // releases only when deleted.
    if (node->kind == NodeKind::Filter) {
        if (node->filter_free)
            node->filter_free(node->instance_data, plugin_core(node->core.get()), plugin_api());
    } else if (node->free_user) {
        node->free_user(node->user);
    }
    // Declared outside the locked block, so the slots gathered in it are released after the cache
    // lock is let go.
    std::vector<Ref<FrameSlot>> dropped;
    {
        FrameCache& cache = frame_cache();
        std::lock_guard guard(cache.lock);
        for (auto it = cache.entries.begin(); it != cache.entries.end();) {
            // Cache keys do not keep the node alive, so its entries must go before the delete; a
            // later node at the same address could otherwise match them.
            if (it->first.node != node) {
                ++it;
                continue;
            }
            // Taken off while the entry still exists, to keep the cache's total in step with its
            // entries.
            cache.total -= it->second.bytes;
            try {
                dropped.push_back(std::move(it->second.slot));
            } catch (...) {
                // No room to defer it. A node's last entries are finished
                // frames (an unfinished one has a job that holds the node),
                // and letting go of a frame never takes the cache lock.
                it->second.slot.reset();
            }
            it = cache.entries.erase(it);
        }
    }
    dropped.clear();
    delete node; // releases the core, the input node and the produced-ahead frames
}

} // namespace tweenmill
