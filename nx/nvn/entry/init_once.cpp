/*
 * Finishes a Windows one-time initialisation with no context pointer; on failure it prints the
 * GetLastError code to stderr before aborting.
 */
#include "nx/nvn/entry/init_once.h"

#include <cstdio>
#include <cstdlib>

#include "nx/core/console.h"
#include <windows.h>

namespace nx {

void complete_init_once(void* init_once_record, unsigned long flags) {
    if (!InitOnceComplete(static_cast<INIT_ONCE*>(init_once_record), flags, nullptr)) {
        nx::print(stderr, "One-time initialisation failed (Windows error %lu)\n", GetLastError());
        std::abort();
    }
}

} // namespace nx
