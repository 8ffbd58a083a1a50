// skinprobe: drives CPU skinning's real code (nx/skin) from the outside and
// prints one result line per command; never asserts.
#include "nx/nvn/vulkan/context.h"
#include "nx/skin/parallel80_pool.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: skinprobe COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  pool-stress JOBS   posts JOBS jobs of 1 to 64 chunks (a random count each)\n"
    "                     to the process-wide parallel80 helper pool, with a\n"
    "                     background job posted before about one job in 16, each\n"
    "                     under the renderer's Vulkan mutex as every poster holds\n"
    "                     it. Every chunk counts its runs. Prints one line:\n"
    "                       pool-stress jobs=N helpers=K pool_jobs=J chunks=C\n"
    "                       helper_chunks=H serial_jobs=S posted_chunks=P\n"
    "                       background_jobs=B wrong_chunks=W\n"
    "                     N: jobs posted; K: the pool's helper count; J, C, H, S:\n"
    "                     the pool's counters (jobs, chunks, chunks run by\n"
    "                     helpers, jobs run wholly on the poster); P: chunks the\n"
    "                     probe posted, background jobs' included; B: background\n"
    "                     jobs posted; W: chunks that did not run exactly once.\n"
    "                     The pool follows the VORELIN_PARALLEL80* switches.\n"
    "  --help             this text\n"
    "\n"
    "Input: command-line arguments only; no files are read or written.\n"
    "Exit status: 0 when the command ran, 2 on a usage error.\n";

int usage_error(const char* message) {
    std::fprintf(stderr, "skinprobe: %s\n\n%s", message, kUsage);
    return 2;
}

bool parse_count(const char* text, uint64_t& value) {
    if (!*text) return false;
    value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9' || value > (UINT64_MAX - 9) / 10) return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    return true;
}

struct ChunkRuns {
    std::atomic<uint32_t> runs[64];
    uint32_t count = 0;
};

void run_chunk(void* arg, uint32_t index) {
    ChunkRuns& job = *static_cast<ChunkRuns*>(arg);
    if (index < job.count) job.runs[index].fetch_add(1, std::memory_order_relaxed);
}

void start(ChunkRuns& job, uint32_t count) {
    job.count = count;
    for (auto& r : job.runs) r.store(0, std::memory_order_relaxed);
}

uint64_t wrong_chunks(const ChunkRuns& job) {
    uint64_t wrong = 0;
    for (uint32_t i = 0; i < job.count; ++i) wrong += job.runs[i].load() != 1;
    return wrong;
}

int pool_stress(uint64_t jobs) {
    using nx::nvn::replay::Parallel80Pool;
    Parallel80Pool& pool = nx::nvn::replay::parallel80_pool();
    std::mt19937 random(80);
    std::uniform_int_distribution<uint32_t> chunks(1, 64);
    std::uniform_int_distribution<uint32_t> one_in(0, 15);
    ChunkRuns job;
    ChunkRuns background;
    bool background_posted = false;
    uint64_t posted = 0, background_jobs = 0, wrong = 0;
    for (uint64_t i = 0; i < jobs; ++i) {
        std::lock_guard<std::recursive_mutex> hold(nx::nvn::vulkan_mutex());
        if (one_in(random) == 0) {
            // Posting finishes the one before, so its runs are final here.
            if (background_posted) {
                pool.finish_background_job();
                wrong += wrong_chunks(background);
            }
            start(background, chunks(random));
            pool.post_background_job(&run_chunk, &background, background.count);
            background_posted = true;
            posted += background.count;
            ++background_jobs;
        }
        start(job, chunks(random));
        pool.run_chunks(&run_chunk, &job, job.count);
        posted += job.count;
        wrong += wrong_chunks(job);
    }
    if (background_posted) {
        std::lock_guard<std::recursive_mutex> hold(nx::nvn::vulkan_mutex());
        pool.finish_background_job();
        wrong += wrong_chunks(background);
    }
    const auto& s = pool.stats();
    std::printf("pool-stress jobs=%llu helpers=%d pool_jobs=%llu chunks=%llu helper_chunks=%llu "
                "serial_jobs=%llu posted_chunks=%llu background_jobs=%llu wrong_chunks=%llu\n",
                static_cast<unsigned long long>(jobs), pool.helper_count(),
                static_cast<unsigned long long>(s.jobs.load()),
                static_cast<unsigned long long>(s.chunks.load()),
                static_cast<unsigned long long>(s.helper_chunks.load()),
                static_cast<unsigned long long>(s.serial_jobs.load()),
                static_cast<unsigned long long>(posted),
                static_cast<unsigned long long>(background_jobs),
                static_cast<unsigned long long>(wrong));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage_error("no command given");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "pool-stress") {
        uint64_t jobs = 0;
        if (argc != 3 || !parse_count(argv[2], jobs))
            return usage_error("pool-stress takes JOBS, a whole number");
        return pool_stress(jobs);
    }
    return usage_error(("unknown command " + command).c_str());
}
