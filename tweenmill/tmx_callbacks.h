/* The caller-supplied callbacks of tweenmill's clips and the opaque frame
 * handle they receive. C-compatible: the public interface header includes it. */
#ifndef TWEENMILL_TMX_CALLBACKS_H
#define TWEENMILL_TMX_CALLBACKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TmxFrame TmxFrame;

/* All callbacks return 0 on success, anything else on failure. The plane
 * arrays always have three entries; planes the format lacks are null and 0. */
typedef int32_t (*TmxSourceFn)(void* user, int32_t n, uint8_t** planes, int64_t* strides);
typedef int32_t (*TmxRequestFn)(void* user, int32_t n, int32_t* frames /* [8] */);
typedef int32_t (*TmxRenderFn)(void* user, int32_t n, TmxFrame* const* inputs, int32_t count,
                               uint8_t** planes, int64_t* strides);
typedef void (*TmxFreeFn)(void* user);

#ifdef __cplusplus
}
#endif

#endif
