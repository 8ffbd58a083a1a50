/*
 * Keeps the counters in a function-local static shared by all callers.
 */
#include "nx/nvn/draw/draw_statistics.h"

namespace nx::nvn {

DrawStatistics& draw_statistics() {
    static DrawStatistics statistics;
    return statistics;
}

} // namespace nx::nvn
