// The exported C interface. Every entry catches what the library below may
// throw (only allocation failures): nothing unwinds into the caller.
#include "tweenmill/tmx.h"

#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tweenmill/clip.h"
#include "tweenmill/core_record.h"
#include "tweenmill/formats.h"
#include "tweenmill/frame.h"
#include "tweenmill/last_error.h"
#include "tweenmill/motion_chain.h"
#include "tweenmill/node.h"
#include "tweenmill/plugin_loader.h"
#include "tweenmill/wide_text.h"
#include "tweenmill/worker_pool.h"

// The handle is a real struct whose one member is a counted reference, so deleting it drops this
// caller's share of the record. Clip and frame handles differ: they are the library's own pointers
// under another type.
struct TmxCore {
    tweenmill::Ref<tweenmill::CoreRecord> record;
};

namespace tweenmill {
namespace {

constexpr const char* kUnknownFormat = "unknown format";
constexpr const char* kNotPositive =
    "the size, the frame rate and the frame count must be positive";

// Format codes of the interface and the presets they name.
constexpr int32_t kFormatPresets[] = {3000010, 3000012, 3000019, 3000022, 3000024};

// Counts the core handles that tmx_create has given out and tmx_destroy has not yet taken back.
// The destroy that brings it to 0 also shuts down the worker pool.
std::atomic<int64_t> g_live_cores{0};

// TmxClip is only declared in the header, never defined: the handle is the Clip pointer itself.
// This cast is valid only on a pointer that came from handle_of, and null stays null in both
// directions.
Clip* clip_of(TmxClip* clip) {
    return reinterpret_cast<Clip*>(clip);
}
TmxClip* handle_of(Clip* clip) {
    return reinterpret_cast<TmxClip*>(clip);
}

// Runs the body of an entry point and turns an exception into the entry's failure value plus an
// out-of-memory text. The lambda's return type decides that value: for the pointer-returning
// entries `{}` is null, and for a void body there is nothing to return.
template <class Fn> auto guarded(Fn&& fn) noexcept -> decltype(fn()) {
    try {
        return fn();
    } catch (...) {
        set_last_error(kOutOfMemory);
        if constexpr (!std::is_void_v<decltype(fn())>) return {};
    }
}

// The node description a source or map gets, or null with the error set.
std::optional<VideoInfo> checked_info(const TmxClipInfo& info) {
    // The format is unsigned, so this one comparison bounds the index into the five presets used
    // below. It also turns away TMX_FORMAT_OTHER, which means a description read from
    // tmx_clip_info cannot always be passed back in.
    if (info.format > 4) {
        set_last_error(kUnknownFormat);
        return std::nullopt;
    }
    if (info.width <= 0 || info.height <= 0 || info.frames <= 0 || info.fps_num <= 0 ||
        info.fps_den <= 0) {
        set_last_error(kNotPositive);
        return std::nullopt;
    }
    // The code is a direct index, so the table must keep the order of the TMX_FORMAT codes: code
    // 2, TMX_FORMAT_YUV420P10, picks 3000019.
    return VideoInfo{preset_format(kFormatPresets[info.format]),
                     info.fps_num,
                     info.fps_den,
                     info.width,
                     info.height,
                     info.frames,
                     0};
}

// Inverse of the table lookup in checked_info. A format gets a code only if its id, family, sample
// type, bit depth and both subsampling values equal those of a preset; a match on the id alone
// still reports TMX_FORMAT_OTHER, as does a null format.
uint32_t format_code(const Format* format) {
    if (!format) return TMX_FORMAT_OTHER;
    for (uint32_t code = 0; code < std::size(kFormatPresets); ++code) {
        std::optional<Format> preset = format_preset(kFormatPresets[code]);
        if (preset && format->id == preset->id && format->color_family == preset->color_family &&
            format->sample_type == preset->sample_type &&
            format->bits_per_sample == preset->bits_per_sample &&
            format->sub_sampling_w == preset->sub_sampling_w &&
            format->sub_sampling_h == preset->sub_sampling_h)
            return code;
    }
    return TMX_FORMAT_OTHER;
}

// Pairs that other components of the process may publish for the plugins;
// the library itself adds none.
struct ContextRegistry {
    // Must be held for every access to `pairs`, since a push may move the elements while a lookup
    // walks them.
    std::mutex lock;
    std::vector<std::pair<uintptr_t, uintptr_t>> pairs;
};

ContextRegistry& context_registry() {
    static ContextRegistry registry;
    return registry;
}

// Common last step of the filter entries. The arguments are moved into the invocation, and a null
// clip from it passes through as a null handle.
TmxClip* make_clip(CoreRecord& core, const char* name, ArgumentMap arguments) {
    return handle_of(invoke_to_clip(core, name, std::move(arguments)));
}

} // namespace
} // namespace tweenmill

using namespace tweenmill;

extern "C" {

TmxCore* tmx_create(const char* plugin_folder_utf8) {
    return guarded([&]() -> TmxCore* {
        // Stays empty for a null path, so plugins_once can tell "no folder given" from an empty
        // text.
        std::optional<std::wstring> folder;
        if (plugin_folder_utf8) folder = utf8_to_wide(plugin_folder_utf8);
        const LoadOutcome& plugins = plugins_once(folder);
        if (!plugins.functions) {
            set_last_error(plugins.error);
            return nullptr;
        }
        // Counted only after the allocation has succeeded. If `new` throws, guarded returns null
        // and the count still matches the handles that exist.
        auto* core = new TmxCore{make_core_record(plugins.functions)};
        g_live_cores.fetch_add(1, std::memory_order_acq_rel);
        return core;
    });
}

void tmx_destroy(TmxCore* core) {
    if (!core) return;
    delete core;
    // fetch_sub returns the count before the subtraction. With two cores the first destroy sees 2
    // and returns; the second sees 1 and goes on to stop the pool.
    if (g_live_cores.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The last core: workers drain the queue and are joined before the
    // plugins hear that work has stopped.
    resize_pool(0);
    call_stop_hooks();
}

void tmx_set_threads(int32_t count) {
    // The clamp has to come before the cast for the hooks: -1 as uint64_t would be
    // 18446744073709551615. A count of 0 asks the pool for one worker per processor.
    if (count < 0) count = 0;
    // Growing the pool allocates; the plugins hear the setting either way.
    guarded([&] { set_thread_setting(count); });
    call_thread_hooks(uint64_t(count));
}

TmxClip* tmx_source(TmxCore* core, const TmxClipInfo* info, TmxSourceFn source, TmxFreeFn free_fn,
                    void* user) {
    return guarded([&]() -> TmxClip* {
        std::optional<VideoInfo> vi = checked_info(*info);
        // On this path free_fn has not been handed to a node and is not called, so `user` still
        // belongs to the caller.
        if (!vi) return nullptr;
        return handle_of(new Clip(make_source_node(core->record, *vi, source, free_fn, user)));
    });
}

TmxClip* tmx_map(TmxCore* core, const TmxClipInfo* info, TmxClip* input, TmxRequestFn request,
                 TmxRenderFn render, TmxFreeFn free_fn, void* user) {
    return guarded([&]() -> TmxClip* {
        std::optional<VideoInfo> vi = checked_info(*info);
        if (!vi) return nullptr;
        // The output's format, size, rate and length come from `info` alone and are not compared
        // with the input's. As in tmx_source, a rejected `info` returns before free_fn is passed
        // on.
        return handle_of(new Clip(make_map_node(core->record, *vi, clip_of(input)->node, request,
                                                render, free_fn, user)));
    });
}

TmxClip* tmx_smooth_fps(TmxCore* core, TmxClip* input, const char* super_options,
                        const char* analyse_options, const char* smooth_options, int32_t halve) {
    return guarded([&] {
        // The record serves twice, for building the arguments and for invoking the filter.
        // Building happens inside guarded too, so running out of memory there also ends in a null
        // handle.
        CoreRecord& record = *core->record;
        return make_clip(record, "SmoothFps",
                         smooth_fps_arguments(record, clip_of(input)->node, super_options,
                                              analyse_options, smooth_options, halve != 0));
    });
}

TmxClip* tmx_smooth_fps_blend(TmxCore* core, TmxClip* input, const char* super_options,
                              const char* analyse_options, const char* smooth_options,
                              int32_t halve, const double* weights, int32_t weight_count,
                              int64_t fps_num, int64_t fps_den, double gamma) {
    return guarded([&] {
        CoreRecord& record = *core->record;
        return make_clip(record, "SmoothFpsBlend",
                         smooth_fps_blend_arguments(record, clip_of(input)->node, super_options,
                                                    analyse_options, smooth_options, halve != 0,
                                                    weights, weight_count, fps_num, fps_den,
                                                    gamma));
    });
}

TmxClip* tmx_layer(TmxCore* core, TmxClip* input, const char* super_options,
                   const char* analyse_options, int32_t halve, double limit) {
    return guarded([&] {
        CoreRecord& record = *core->record;
        return make_clip(record, "Layer",
                         layer_arguments(record, clip_of(input)->node, super_options,
                                         analyse_options, halve != 0, limit));
    });
}

TmxClip* tmx_peel(TmxCore* core, TmxClip* input, TmxClip* layer) {
    return guarded([&] {
        // The argument builder takes only the two nodes; the record is needed just for the
        // invocation. The handles are read, not freed, so the caller may release them afterwards.
        return make_clip(*core->record, "Peel",
                         peel_arguments(clip_of(input)->node, clip_of(layer)->node));
    });
}

TmxClip* tmx_unpeel(TmxCore* core, TmxClip* input, TmxClip* source, TmxClip* layer) {
    return guarded([&] {
        return make_clip(
            *core->record, "Unpeel",
            unpeel_arguments(clip_of(input)->node, clip_of(source)->node, clip_of(layer)->node));
    });
}

TmxClip* tmx_still(TmxCore* core, TmxClip* input, TmxClip* source, double limit, double edge,
                   double tolerance) {
    return guarded([&] {
        return make_clip(
            *core->record, "Still",
            still_arguments(clip_of(input)->node, clip_of(source)->node, limit, edge, tolerance));
    });
}

void tmx_clip_info(TmxClip* clip, TmxClipInfo* info) {
    // A reference into the clip's node, so the clip must stay alive until the fields are copied.
    const VideoInfo& vi = clip_of(clip)->node->info;
    *info = TmxClipInfo{};
    info->format = format_code(vi.format);
    info->width = vi.width;
    info->height = vi.height;
    info->fps_num = vi.fps_num;
    info->fps_den = vi.fps_den;
    info->frames = vi.num_frames;
}

void tmx_clip_set_end(TmxClip* clip, int32_t last_frame) {
    clip_set_end(*clip_of(clip), last_frame);
}

void tmx_clip_free(TmxClip* clip) {
    // Deletes through the real Clip type, which the opaque handle type could not do. Null is
    // accepted because deleting null does nothing.
    delete clip_of(clip);
}

TmxFrame* tmx_get_frame(TmxClip* clip, int32_t n) {
    return guarded([&]() -> TmxFrame* {
        SlotResult result = clip_get_frame(*clip_of(clip), n);
        // detach gives the counted reference to the handle. Without it, `result` would release the
        // frame on return and the caller would hold a dangling pointer.
        if (result.frame) return to_handle(result.frame.detach());
        // The view points into text that `result` keeps alive until the lambda ends. A result with
        // neither frame nor error sets an empty text, so an older message is not mistaken for this
        // call's.
        set_last_error(result.error ? std::string_view(*result.error) : std::string_view());
        return nullptr;
    });
}

const uint8_t* tmx_frame_data(const TmxFrame* frame, int32_t plane) {
    // The cast only satisfies from_handle, which takes a non-const handle; the frame is just read
    // here.
    return frame_read_ptr(*from_handle(const_cast<TmxFrame*>(frame)), plane);
}

int64_t tmx_frame_stride(const TmxFrame* frame, int32_t plane) {
    return frame_stride(*from_handle(const_cast<TmxFrame*>(frame)), plane);
}

void tmx_frame_free(const TmxFrame* frame) {
    // Drops the reference that tmx_get_frame detached. Other holders of the same frame keep it
    // alive.
    if (frame) ref_release(from_handle(const_cast<TmxFrame*>(frame)));
}

const char* tmx_error(void) {
    return last_error();
}

int32_t tmx_error_callback(void) {
    return last_error_is_callback() ? 1 : 0;
}

uintptr_t tmx_cl_context_v1(uintptr_t key) {
    ContextRegistry& registry = context_registry();
    std::lock_guard guard(registry.lock);
    // The first pair with the key wins if it was added twice. A result of 0 means not found, and
    // cannot be told apart from a stored 0.
    for (const auto& [k, value] : registry.pairs)
        if (k == key) return value;
    return 0;
}

} // extern "C"
