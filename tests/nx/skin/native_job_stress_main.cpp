// The asynchronous skin jobs' stress built natively, for the thread
// sanitizer: the same jobs, pool, joins and workers over std::thread and a
// futex in place of the address waits. The skin entries' mode switch is the
// program's; here they are its default, the standard kernels.
// usage: native_job_stress ROUNDS
#include "nx/skin/repeat_joints.h"
#include "tests/nx/skin/async_job_stress.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace nx::nvn::replay {

namespace {

// The futex word is the low half (little-endian); the values these words
// take never differ in the high half alone.
uint32_t* low_half(const std::atomic<uint64_t>& word) {
    return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint64_t>*>(&word));
}

} // namespace

uint64_t async_skin_wait_word(const std::atomic<uint64_t>& word, uint64_t seen) {
    syscall(SYS_futex, low_half(word), FUTEX_WAIT_PRIVATE, static_cast<uint32_t>(seen), nullptr,
            nullptr, 0);
    return word.load(std::memory_order_acquire);
}

void async_skin_sleep_word(const std::atomic<uint64_t>& word, uint64_t seen) {
    async_skin_wait_word(word, seen);
}

void async_skin_wake_all(std::atomic<uint64_t>& word) {
    syscall(SYS_futex, low_half(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void async_skin_wake_one(std::atomic<uint64_t>& word) {
    syscall(SYS_futex, low_half(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool skin_vertices_with_tangents(const void* src, const SkinPalette& palette, void* dst,
                                 const void* prior, uint32_t n, bool accept, int32_t* code,
                                 uint32_t* index, uint32_t joints[4], uint64_t* canonical) {
    return skin_kernel_with_tangents(src, palette, dst, prior, n, accept, code, index, joints,
                                     canonical);
}

bool skin_vertices_plain(const void* src, const SkinPalette& palette, void* dst, const void* prior,
                         uint32_t n, bool accept, int32_t* code, uint32_t* index,
                         uint32_t joints[4], uint64_t* canonical) {
    return skin_kernel_plain(src, palette, dst, prior, n, accept, code, index, joints, canonical);
}

} // namespace nx::nvn::replay

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ROUNDS\n", argv[0]);
        return 2;
    }
    using namespace nx::nvn::replay;
    const uint64_t rounds = std::strtoull(argv[1], nullptr, 10);
    int failures = 0;
    uint32_t seed = 1;
    for (const uint32_t workers : {1u, 2u}) {
        AsyncSkinWorkers pool;
        start_async_skin_workers(pool, workers);
        const test::AsyncJobStressReport r = test::run_async_job_stress(pool, rounds, seed++);
        stop_async_skin_workers(pool);
        std::printf("workers %u: rounds %llu, jobs %llu, joined %llu, single joins %llu, "
                    "captures %llu, chunks helped %llu: %s\n",
                    workers, static_cast<unsigned long long>(r.rounds),
                    static_cast<unsigned long long>(r.jobs),
                    static_cast<unsigned long long>(r.joined),
                    static_cast<unsigned long long>(r.single_joins),
                    static_cast<unsigned long long>(r.captures),
                    static_cast<unsigned long long>(r.chunks_helped),
                    r.failure.empty() ? "ok" : r.failure.c_str());
        // The shared capture's protocol is what the sanitizer is here for too.
        if (!r.failure.empty() || r.rounds != rounds || !pool.workers.empty() ||
            (rounds >= 1000 && r.chunks_helped == 0))
            ++failures;
    }
    return failures ? 1 : 0;
}
