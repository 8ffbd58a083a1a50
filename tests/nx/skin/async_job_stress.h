// The asynchronous skin jobs' bounded stress, shared by the Wine test and the
// native thread-sanitizer build: rounds of 1 to 8 jobs on a pool of workers,
// joined one by one for random reasons in random order and then all at
// once, each output checked against the reference bytes. Each round starts
// with a capture of kept words that an idle worker may help with.
#pragma once

#include "nx/skin/async_skin_workers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nx::nvn::replay::test {

struct AsyncJobStressReport {
    uint64_t rounds = 0, jobs = 0, joined = 0, single_joins = 0;
    uint64_t captures = 0, chunks_helped = 0;
    std::string failure; // empty when every count added up and every output was right
};

AsyncJobStressReport run_async_job_stress(AsyncSkinWorkers& pool, uint64_t rounds, uint32_t seed);

// What a job without a snapshot keeps of n previous vertices, read plainly
// word by word: the u32 at byte 28 and, with tangents (48-byte vertices), at
// byte 44, else 0. The reference the captures are checked against.
std::vector<PreservedWord> reference_preserved_words(const uint8_t* previous, uint32_t n,
                                                     bool tangents);

} // namespace nx::nvn::replay::test
