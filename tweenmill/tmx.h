/* tweenmill's exported C interface: cores, clips and frames behind opaque
 * handles. Every handle holds one counted reference and is freed only by its
 * own free function (tmx_destroy, tmx_clip_free, tmx_frame_free); those three
 * accept null, every other call needs valid handles. On failure a call returns
 * null and leaves a text in the calling thread's last-error slot (tmx_error). */
#ifndef TWEENMILL_TMX_H
#define TWEENMILL_TMX_H

#include <stddef.h>
#include <stdint.h>

#include "tweenmill/tmx_callbacks.h"

#if defined(TWEENMILL_BUILDING_DLL)
#define TMX_API __declspec(dllexport)
#elif defined(_WIN32)
#define TMX_API __declspec(dllimport)
#else
#define TMX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TmxCore TmxCore;
typedef struct TmxClip TmxClip;

/* Format codes of TmxClipInfo.format. */
enum {
    TMX_FORMAT_YUV420P8 = 0,
    TMX_FORMAT_YUV444P8 = 1,
    TMX_FORMAT_YUV420P10 = 2,
    TMX_FORMAT_YUV420P16 = 3,
    TMX_FORMAT_YUV444P16 = 4
};
/* What tmx_clip_info reports for a clip of any other format. */
#define TMX_FORMAT_OTHER 0xFFFFFFFFu

/* Crosses the library boundary: 40 bytes, fixed layout. */
typedef struct TmxClipInfo {
    uint32_t format;
    int32_t width;
    int32_t height;
    uint32_t reserved0;
    int64_t fps_num;
    int64_t fps_den;
    int32_t frames;
    uint32_t reserved1;
} TmxClipInfo;

#ifdef __cplusplus
static_assert(sizeof(TmxClipInfo) == 40, "TmxClipInfo is 40 bytes");
static_assert(offsetof(TmxClipInfo, fps_num) == 16, "TmxClipInfo.fps_num");
static_assert(offsetof(TmxClipInfo, fps_den) == 24, "TmxClipInfo.fps_den");
static_assert(offsetof(TmxClipInfo, frames) == 32, "TmxClipInfo.frames");
#endif

/* Core and threads. */
TMX_API TmxCore* tmx_create(const char* plugin_folder_utf8);
TMX_API void tmx_destroy(TmxCore* core);
TMX_API void tmx_set_threads(int32_t count);

/* Clips. Option texts may be null (passed to the plugins as "{}"). The clips
 * passed in are never consumed: the caller still frees its own handles. */
TMX_API TmxClip* tmx_source(TmxCore* core, const TmxClipInfo* info, TmxSourceFn source,
                            TmxFreeFn free_fn, void* user);
TMX_API TmxClip* tmx_map(TmxCore* core, const TmxClipInfo* info, TmxClip* input,
                         TmxRequestFn request, TmxRenderFn render, TmxFreeFn free_fn, void* user);
TMX_API TmxClip* tmx_smooth_fps(TmxCore* core, TmxClip* input, const char* super_options,
                                const char* analyse_options, const char* smooth_options,
                                int32_t halve);
TMX_API TmxClip* tmx_smooth_fps_blend(TmxCore* core, TmxClip* input, const char* super_options,
                                      const char* analyse_options, const char* smooth_options,
                                      int32_t halve, const double* weights, int32_t weight_count,
                                      int64_t fps_num, int64_t fps_den, double gamma);
TMX_API TmxClip* tmx_layer(TmxCore* core, TmxClip* input, const char* super_options,
                           const char* analyse_options, int32_t halve, double limit);
TMX_API TmxClip* tmx_peel(TmxCore* core, TmxClip* input, TmxClip* layer);
TMX_API TmxClip* tmx_unpeel(TmxCore* core, TmxClip* input, TmxClip* source, TmxClip* layer);
TMX_API TmxClip* tmx_still(TmxCore* core, TmxClip* input, TmxClip* source, double limit,
                           double edge, double tolerance);
TMX_API void tmx_clip_info(TmxClip* clip, TmxClipInfo* info);
TMX_API void tmx_clip_set_end(TmxClip* clip, int32_t last_frame);
TMX_API void tmx_clip_free(TmxClip* clip);

/* Frames. */
TMX_API TmxFrame* tmx_get_frame(TmxClip* clip, int32_t n);
TMX_API const uint8_t* tmx_frame_data(const TmxFrame* frame, int32_t plane);
TMX_API int64_t tmx_frame_stride(const TmxFrame* frame, int32_t plane);
TMX_API void tmx_frame_free(const TmxFrame* frame);

/* Errors and the context registry. */
TMX_API const char* tmx_error(void);
TMX_API int32_t tmx_error_callback(void);
TMX_API uintptr_t tmx_cl_context_v1(uintptr_t key);

#ifdef __cplusplus
}
#endif

#endif
