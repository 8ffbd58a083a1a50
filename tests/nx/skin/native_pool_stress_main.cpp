// The helper pool's stress built natively, for the thread sanitizer: the
// same pool code over pthreads and a futex in place of WaitOnAddress.
// usage: native_pool_stress JOBS
#include "tests/nx/skin/pool_stress.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using nx::nvn::replay::Parallel80Platform;
using nx::nvn::replay::Parallel80Pool;

// Both values are what read_switch hands out. main rewrites them before it constructs each pool,
// so switches read during construction see that pass's pair.
const char* g_helpers = "3";
const char* g_spin = "1000";

// Any other name comes back as nullopt, meaning not set, so a switch added to the pool is not
// overridden here until it gets its own line.
std::optional<std::string> read_switch(const char* name) {
    if (!std::strcmp(name, "VORELIN_PARALLEL80_HELPERS")) return std::string(g_helpers);
    if (!std::strcmp(name, "VORELIN_PARALLEL80_SPIN")) return std::string(g_spin);
    return std::nullopt;
}

// This has the signature pthread_create asks for and recovers the pool that start_thread passed.
// No value is returned because helpers never leave helper_main.
void* helper_thread(void* pool) {
    Parallel80Pool::helper_main(static_cast<Parallel80Pool*>(pool));
}

bool start_thread(Parallel80Pool* pool, unsigned long* error) {
    pthread_t thread;
    // pthread_create returns its error number directly and does not set errno, so the result
    // itself goes out through error.
    const int result = pthread_create(&thread, nullptr, &helper_thread, pool);
    if (result != 0) {
        *error = static_cast<unsigned long>(result);
        return false;
    }
    // Nothing joins the helpers, so each is detached and its handle can be dropped here.
    pthread_detach(thread);
    return true;
}

// The futex word is the generation's low half (little-endian): it changes
// with every increment, which is all a wait on the whole word needs.
uint32_t* low_half(std::atomic<uint64_t>* word) {
    return reinterpret_cast<uint32_t*>(word);
}

void wait_while_equal(std::atomic<uint64_t>* word, uint64_t seen) {
    // The kernel sleeps only if the word still equals seen, so a change just before the call
    // returns at once and no wake is lost. Signals also end the wait, and the result is ignored,
    // so a return does not prove that the word changed.
    syscall(SYS_futex, low_half(word), FUTEX_WAIT_PRIVATE, static_cast<uint32_t>(seen), nullptr,
            nullptr, 0);
}

void wake_all(std::atomic<uint64_t>* word) {
    syscall(SYS_futex, low_half(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

void name_thread(const char* name) {
    // Linux takes at most 15 characters and a terminator and rejects longer names outright, so the
    // name is cut to fit.
    char short_name[16];
    std::snprintf(short_name, sizeof short_name, "%s", name);
    pthread_setname_np(pthread_self(), short_name);
}

void no_priority(int) {}
void no_pinning() {}
void log_line(const char* line) {
    std::fprintf(stderr, "%s\n", line);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s JOBS\n", argv[0]);
        return 2;
    }
    // Text that is not a number parses as 0 and asks for no jobs.
    const uint32_t jobs = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    Parallel80Platform platform;
    platform.hardware_threads = 16;
    platform.read_switch = &read_switch;
    platform.start_thread = &start_thread;
    platform.wait_while_equal = &wait_while_equal;
    platform.wake_all = &wake_all;
    platform.name_thread = &name_thread;
    platform.set_priority = &no_priority;
    platform.prefer_performance_cores = &no_pinning;
    platform.log_line = &log_line;
    int failures = 0;
    uint32_t seed = 1;
    // Three helper counts by two spin settings make six passes, with seeds 1 to 6.
    for (const char* helpers : {"1", "3", "8"}) {
        for (const char* spin : {"0", "1000"}) {
            g_helpers = helpers;
            g_spin = spin;
            // Pools live for the process: their helpers never leave.
            Parallel80Pool* pool = new Parallel80Pool(platform);
            const auto report = nx::nvn::replay::test::run_pool_stress(*pool, jobs, seed++);
            std::printf("helpers %s spin %s: jobs %llu, chunks %llu, background jobs %llu: %s\n",
                        helpers, spin, static_cast<unsigned long long>(report.jobs),
                        static_cast<unsigned long long>(report.chunks),
                        static_cast<unsigned long long>(report.background_jobs),
                        report.failure.empty() ? "ok" : report.failure.c_str());
            // The job count is compared too, so a run that stopped short without a failure text
            // still fails.
            if (!report.failure.empty() || report.jobs != jobs) ++failures;
        }
    }
    return failures ? 1 : 0;
}
