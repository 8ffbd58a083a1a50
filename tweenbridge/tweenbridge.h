/* The movie interpolation bridge: two NV12 movie pictures in, the in-between
 * NV12 pictures of a frame-rate multiplier out. The main program binds these
 * four exports by name at run time; the pointer types below are for that. */
#ifndef TWEENBRIDGE_TWEENBRIDGE_H
#define TWEENBRIDGE_TWEENBRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TweenbridgeHandle TweenbridgeHandle;

/* Null when the library cannot find its own folder or tweenmill cannot load
 * the plugins from it. */
TweenbridgeHandle* tweenbridge_open(void);

/* Pictures are NV12 of width x height (even, 64..4096 x 64..2304), stride =
 * width, copied during the call; factor is 2..16. 1 on success, 0 on failure.
 * Replaces the previous pair. */
int32_t tweenbridge_begin_nv12(TweenbridgeHandle* handle, const uint8_t* picture_a,
                               const uint8_t* picture_b, uint32_t width, uint32_t height,
                               uint32_t factor);

/* Writes in-between picture index (1..factor-1, from A towards B) of the
 * current pair as NV12 into width x height x 3 / 2 bytes at destination.
 * 1 on success, 0 on failure. */
int32_t tweenbridge_frame_nv12(TweenbridgeHandle* handle, uint32_t index, uint8_t* destination);

/* Accepts null. */
void tweenbridge_close(TweenbridgeHandle* handle);

typedef TweenbridgeHandle* (*TweenbridgeOpenFn)(void);
typedef int32_t (*TweenbridgeBeginNv12Fn)(TweenbridgeHandle*, const uint8_t*, const uint8_t*,
                                          uint32_t, uint32_t, uint32_t);
typedef int32_t (*TweenbridgeFrameNv12Fn)(TweenbridgeHandle*, uint32_t, uint8_t*);
typedef void (*TweenbridgeCloseFn)(TweenbridgeHandle*);

#ifdef __cplusplus
}
#endif

#endif
