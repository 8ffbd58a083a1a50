// A bounded stress of the helper pool shared by the Wine test and the native
// thread-sanitizer run: random jobs of 1 to 64 chunks with background jobs
// mixed in, every chunk checked to run exactly once, the stack under each
// finished job record watched, and the counters checked to add up.
#pragma once

#include "nx/skin/parallel80_pool.h"

#include <cstdint>
#include <string>

namespace nx::nvn::replay::test {

struct StressReport {
    uint64_t jobs = 0;   // synchronous jobs posted
    uint64_t chunks = 0; // their chunks
    uint64_t background_jobs = 0;
    uint64_t background_chunks = 0;
    std::string failure; // empty when every check held
};

// Runs `jobs` synchronous jobs on the pool from this thread. The pool must
// be used by nothing else meanwhile.
StressReport run_pool_stress(Parallel80Pool& pool, uint32_t jobs, uint32_t seed);

} // namespace nx::nvn::replay::test
