/*
 * Answers a constant 0, the value for no rate override.
 */
#include "nx/movie/fmv_rate.h"

namespace nx::movie {

int32_t fmv_override_rate() {
    return 0;
}

} // namespace nx::movie
