// The movie interpolation bridge. It owns no interpolation code: each pair
// becomes a two-frame tweenmill source clip, the vendor plugins' smoothing
// chain runs over it, and the planar in-between frames go back out as NV12.
#include "tweenbridge/tweenbridge.h"

#include "tweenbridge/folder.h"
#include "tweenbridge/nv12.h"
#include "tweenbridge/source.h"
#include "tweenmill/tmx.h"

#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <string>

struct TweenbridgeHandle {
    TmxCore* core;
    TmxClip* smoothed; // null before the first successful begin and after a failed one
    uint32_t width;
    uint32_t height;
    uint32_t factor;
    uint8_t gpu_allowed; // cleared for good the first time the GPU options fail
};

namespace tweenbridge {
namespace {

constexpr int32_t plugin_threads = 4;

constexpr uint32_t min_width = 64, max_width = 4096;
constexpr uint32_t min_height = 64, max_height = 2304;
constexpr uint32_t min_factor = 2, max_factor = 16;

constexpr char gpu_super_options[] = "{gpu:1,pel:1,lean:true}";
constexpr char gpu_analysis_options[] = "{gpu:1,exact:false}";
constexpr char cpu_super_options[] = "{gpu:0,pel:1}";
constexpr char cpu_analysis_options[] = "{gpu:0}";
constexpr char smoothing_options_format[] =
    "{rate:{num:%u,den:1},algo:13,scene:{mode:0,limits:{zero:0,blocks:15}}}";
constexpr size_t smoothing_options_size = 96;

bool pair_arguments_valid(const TweenbridgeHandle* handle, const uint8_t* picture_a,
                          const uint8_t* picture_b, uint32_t width, uint32_t height,
                          uint32_t factor) {
    return handle != nullptr && picture_a != nullptr && picture_b != nullptr &&
           width >= min_width && width <= max_width && height >= min_height &&
           height <= max_height && width % 2 == 0 && height % 2 == 0 && factor >= min_factor &&
           factor <= max_factor;
}

// Has tweenmill make frames 0 and 1 from the caller's pictures now, while
// they are still lent, and keeps them for the clip's life. When a frame cannot
// be had, the record takes NV12 copies instead. Either way the loan has ended
// when this returns. False when neither worked.
//
// With a smoothed clip the first in-between picture is asked for first: its
// job makes both source frames on the way, and the worker that makes them
// goes straight on to the picture, so a pair costs one trip through the
// worker pool instead of one for the pair and another for its first picture.
// The picture waits in tweenmill's frame cache for the first frame call (and
// is made again there if the cache let it go or making it failed).
bool take_pair(TweenbridgeSource& source, TmxClip* source_clip, TmxClip* smoothed) {
    if (smoothed != nullptr) tmx_frame_free(tmx_get_frame(smoothed, 1));
    // Frame 1 first: without a smoothed clip its source job makes frame 0 on
    // the way and parks it, so both pictures cost one trip, not two trips
    // queued behind each other on the source's lock.
    TmxFrame* frames[2];
    frames[1] = tmx_get_frame(source_clip, 1);
    frames[0] = tmx_get_frame(source_clip, 0);
    std::unique_lock guard(source.lock);
    const uint8_t* pictures[2] = {source.borrowed[0], source.borrowed[1]};
    source.borrowed[0] = source.borrowed[1] = nullptr;
    if (frames[0] != nullptr && frames[1] != nullptr) {
        for (int f = 0; f < 2; ++f) {
            KeptFrame& kept = source.kept[f];
            kept.frame = frames[f];
            for (int32_t p = 0; p < 3; ++p) {
                kept.planes[p] = tmx_frame_data(frames[f], p);
                kept.strides[p] = tmx_frame_stride(frames[f], p);
            }
        }
        return true;
    }
    tmx_frame_free(frames[0]);
    tmx_frame_free(frames[1]);
    const size_t size = nv12_size(source.width, source.height);
    try {
        source.picture_a.assign(pictures[0], pictures[0] + size);
        source.picture_b.assign(pictures[1], pictures[1] + size);
    } catch (const std::bad_alloc&) {
        source.picture_a.clear();
        source.picture_b.clear();
        return false;
    }
    return true;
}

TmxClip* smooth(TweenbridgeHandle* handle, TmxClip* source_clip, const char* smoothing) {
    if (handle->gpu_allowed) {
        TmxClip* clip = tmx_smooth_fps(handle->core, source_clip, gpu_super_options,
                                       gpu_analysis_options, smoothing, 1);
        if (clip != nullptr) return clip;
        handle->gpu_allowed = 0;
    }
    return tmx_smooth_fps(handle->core, source_clip, cpu_super_options, cpu_analysis_options,
                          smoothing, 1);
}

} // namespace
} // namespace tweenbridge

using namespace tweenbridge;

extern "C" TweenbridgeHandle* tweenbridge_open(void) {
    // The plugins live beside this library, wherever the program installed it.
    std::optional<std::string> folder;
    try {
        folder = own_folder_utf8();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!folder) return nullptr;
    tmx_set_threads(plugin_threads);
    auto* handle = new (std::nothrow) TweenbridgeHandle{nullptr, nullptr, 0, 0, 0, 1};
    if (handle == nullptr) return nullptr;
    handle->core = tmx_create(folder->c_str());
    if (handle->core == nullptr) {
        delete handle;
        return nullptr;
    }
    return handle;
}

extern "C" int32_t tweenbridge_begin_nv12(TweenbridgeHandle* handle, const uint8_t* picture_a,
                                          const uint8_t* picture_b, uint32_t width, uint32_t height,
                                          uint32_t factor) {
    if (!pair_arguments_valid(handle, picture_a, picture_b, width, height, factor)) return 0;
    tmx_clip_free(handle->smoothed);
    handle->smoothed = nullptr;

    auto* source = new (std::nothrow) TweenbridgeSource{width, height, {}, {}};
    if (source == nullptr) return 0;
    source->borrowed[0] = picture_a;
    source->borrowed[1] = picture_b;
    source->free_frame = tmx_frame_free;
    TmxClipInfo info{};
    info.format = 0; // YUV 4:2:0, 8 bits
    info.width = static_cast<int32_t>(width);
    info.height = static_cast<int32_t>(height);
    info.fps_num = 30;
    info.fps_den = 1;
    info.frames = 2;
    TmxClip* source_clip = tmx_source(handle->core, &info, fill_source_frame, free_source, source);
    if (source_clip == nullptr) {
        free_source(source);
        return 0;
    }
    handle->width = width;
    handle->height = height;
    handle->factor = factor;
    char smoothing[smoothing_options_size];
    std::snprintf(smoothing, sizeof smoothing, smoothing_options_format, factor);

    handle->smoothed = smooth(handle, source_clip, smoothing);
    const bool taken = take_pair(*source, source_clip, handle->smoothed);
    // The smoothed clip holds its own reference to the source node.
    tmx_clip_free(source_clip);
    if (!taken) {
        tmx_clip_free(handle->smoothed);
        handle->smoothed = nullptr;
    }
    return handle->smoothed != nullptr ? 1 : 0;
}

extern "C" int32_t tweenbridge_frame_nv12(TweenbridgeHandle* handle, uint32_t index,
                                          uint8_t* destination) {
    if (handle == nullptr || destination == nullptr || handle->smoothed == nullptr || index == 0 ||
        index >= handle->factor)
        return 0;
    TmxFrame* frame = tmx_get_frame(handle->smoothed, static_cast<int32_t>(index));
    if (frame == nullptr) return 0;
    const uint8_t* planes[3];
    int64_t strides[3];
    for (int32_t p = 0; p < 3; ++p) {
        planes[p] = tmx_frame_data(frame, p);
        strides[p] = tmx_frame_stride(frame, p);
    }
    // A plugin frame lacking the planes or row width of a 4:2:0 picture of the
    // pair's size would be read past its end. Its height cannot be checked:
    // tweenmill frames carry no size, and nothing tells a plane's row count.
    const int64_t half_width = handle->width / 2;
    const bool usable = planes[0] != nullptr && planes[1] != nullptr && planes[2] != nullptr &&
                        strides[0] >= handle->width && strides[1] >= half_width &&
                        strides[2] >= half_width;
    if (usable) nv12_from_planes(planes, strides, handle->width, handle->height, destination);
    tmx_frame_free(frame);
    return usable ? 1 : 0;
}

extern "C" void tweenbridge_close(TweenbridgeHandle* handle) {
    if (handle == nullptr) return;
    tmx_clip_free(handle->smoothed);
    tmx_destroy(handle->core);
    delete handle;
}
