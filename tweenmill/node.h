// Nodes of the frame graph: sources and maps fed by the caller's callbacks,
// and filters made by plugins. Counted; the last release tears a node down.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tweenmill/byte_lock.h"
#include "tweenmill/core_record.h"
#include "tweenmill/frame.h"
#include "tweenmill/node_ref.h"
#include "tweenmill/plugin_records.h"
#include "tweenmill/ref.h"
#include "tweenmill/tmx_callbacks.h"

namespace tweenmill {

struct Job;
void ref_acquire(const Job* job) noexcept;
void ref_release(const Job* job) noexcept;

enum class NodeKind : int32_t { Source = 0, Map = 1, Filter = 2 };

struct Node : Counted {
    Node();
    ~Node();

    NodeKind kind = NodeKind::Source;
    Ref<CoreRecord> core;
    VideoInfo info{};

    // Source and map: the caller's callbacks and user pointer.
    TmxSourceFn source = nullptr;
    TmxRequestFn request = nullptr;
    TmxRenderFn render = nullptr;
    TmxFreeFn free_user = nullptr;
    void* user = nullptr;

    // Source: held across its callbacks, so one source never runs two at once.
    ByteLock source_lock;
    // Source jobs that found the source busy, run by the worker holding it
    // when its own production ends (under `waiting_lock`).
    ByteLock waiting_lock;
    std::vector<Ref<Job>> waiting;
    // Frames produced in sequence before anyone asked for them (unordered).
    std::vector<std::pair<int32_t, Ref<Frame>>> ahead;
    // The frame after the highest produced in sequence; only grows.
    int32_t next = 0;

    // Map: the node it reads.
    Ref<Node> input;

    // Filter: what the plugin gave at creation.
    void* instance_data = nullptr;
    FilterGetFrameFn get_frame = nullptr;
    FilterFreeFn filter_free = nullptr;
};

// Sources and maps keep the description's format, size, rate and count
// (flags 0); the callbacks must be callable, free_user may be null.
Ref<Node> make_source_node(Ref<CoreRecord> core, const VideoInfo& info, TmxSourceFn source,
                           TmxFreeFn free_user, void* user);
Ref<Node> make_map_node(Ref<CoreRecord> core, const VideoInfo& info, Ref<Node> input,
                        TmxRequestFn request, TmxRenderFn render, TmxFreeFn free_user, void* user);
// A filter starts with all-zero video information; its init sets it.
Ref<Node> make_filter_node(Ref<CoreRecord> core, void* instance_data, FilterGetFrameFn get_frame,
                           FilterFreeFn filter_free);

// n held to 0 .. frame count - 1 (0 when the node has no frames).
int32_t clamp_frame(const Node& node, int32_t n);

// Runs when the last reference goes: the free function first, then the
// node's cache entries go, then its references.
void destroy_node(Node* node);

} // namespace tweenmill
