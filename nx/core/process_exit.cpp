#include "nx/core/process_exit.h"

#include <cstdio>
#include <cstdlib>

namespace nx {

void end_process(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace nx
