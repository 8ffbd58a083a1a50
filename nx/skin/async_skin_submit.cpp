#include "nx/skin/async_skin_submit.h"

#include "nx/core/env_switch.h"
#include "nx/core/process_exit.h"
#include "nx/nvn/queue/word_wait.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/skin/async_skin_workers.h"
#include "nx/skin/block_copy.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_reference.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace nx::nvn::replay {

namespace {

int g_enabled = -1;

AsyncSkinWorkers* g_workers = nullptr;
std::once_flag g_workers_once;
// Set once the pool is made: every job asks, and std::call_once reaches the
// emulated thread-local storage on each call.
std::atomic<bool> g_workers_made{false};

void stop_process_workers() {
    if (g_workers) stop_async_skin_workers(*g_workers);
}

// Everything a refused job leaves: retired and done, so the next job of its
// shape takes it at once, and back in the pool.
bool refuse_invalid(const AsyncSkinJobRef& job) {
    async_skin_statistics().invalid_fallback += 1;
    job->retired = 1;
    job->done.exchange(1, std::memory_order_acq_rel);
    release_async_skin_job(job);
    return false;
}

// An allocation failed while the job was prepared: nothing may hold it but
// the pool, and the range entry was not inserted yet.
bool refuse_for_memory(const AsyncSkinJobRef& job) {
    async_skin_statistics().budget_fallback += 1;
    if (!job) return false;
    std::vector<AsyncSkinJobRef>& pending = pending_async_skin_jobs();
    if (!pending.empty() && pending.back() == job) pending.pop_back();
    job->retired = 1;
    job->done.exchange(1, std::memory_order_acq_rel);
    try {
        release_async_skin_job(job);
    } catch (const std::bad_alloc&) {
        // Not filed: the job goes with its last reference.
    }
    return false;
}

} // namespace

bool parse_async_cpu_skin(const std::optional<std::string>& value) {
    return value && *value == "1";
}

bool async_cpu_skin_enabled() {
    if (g_enabled < 0)
        // switch VORELIN_ASYNC_CPU_SKIN [off]: Exactly "1" hands each CPU skin of at least 128
        // vertices to the asynchronous skin workers; its readers join it first. Start-up sets
        // "0".
        g_enabled = parse_async_cpu_skin(nx::env::value("VORELIN_ASYNC_CPU_SKIN")) ? 1 : 0;
    return g_enabled == 1;
}

void set_async_cpu_skin_for_testing(bool on) {
    g_enabled = on ? 1 : 0;
}

uint64_t async_skin_wait_word(const std::atomic<uint64_t>& word, uint64_t seen) {
    return wait_word_changed(word, seen);
}

void async_skin_sleep_word(const std::atomic<uint64_t>& word, uint64_t seen) {
    sleep_while_word_is(word, seen);
}

void async_skin_wake_all(std::atomic<uint64_t>& word) {
    wake_word_waiters(word);
}

void async_skin_wake_one(std::atomic<uint64_t>& word) {
    wake_one_word_waiter(word);
}

void ensure_async_skin_workers() {
    if (g_workers_made.load(std::memory_order_acquire)) return;
    std::call_once(g_workers_once, [] {
        g_workers = new AsyncSkinWorkers;
        // switch VORELIN_ASYNC_CPU_SKIN_WORKERS [2]: How many threads run the asynchronous skin
        // jobs: exactly "0", "1" or "2"; any other value gives 2. With 0 every job runs at once
        // on the replay thread.
        start_async_skin_workers(*g_workers, parse_async_skin_worker_count(
                                                 nx::env::value("VORELIN_ASYNC_CPU_SKIN_WORKERS")));
        // The workers write shadow copies in upload memory: they finish their
        // queue while the device and the threads still live.
        nx::add_pre_exit_hook(&stop_process_workers);
        g_workers_made.store(true, std::memory_order_release);
    });
}

bool enqueue_async_skin_job(const AsyncSkinJobRef& job) {
    return g_workers && enqueue_async_skin_job(*g_workers, job);
}

uint32_t async_skin_worker_count() {
    return g_workers ? async_skin_worker_threads(*g_workers) : 0;
}

bool submit_async_skin_job(uint8_t* destination, uint64_t destination_size,
                           const uint8_t* source_bytes, uint64_t source_size,
                           uint64_t source_address, const uint8_t* palette_bytes,
                           uint64_t palette_size, uint32_t n, uint32_t m, bool tangents,
                           ShadowRecord existing) {
    if (!async_cpu_skin_enabled()) return false;
    AsyncSkinStatistics& s = async_skin_statistics();
    if (skin_dispatch_marks().substitution) {
        s.world_fallback += 1;
        return false;
    }
    if (existing) {
        s.existing_fallback += 1;
        return false;
    }
    if (n < kAsyncSkinLeastVertices) {
        s.small_fallback += 1;
        return false;
    }
    const uint64_t charge = palette_size + source_size + 64 * uint64_t{m} + 17 * uint64_t{n};
    uint64_t& in_flight = async_skin_in_flight_bytes();
    if (charge > kAsyncSkinInFlightBudget || in_flight > kAsyncSkinInFlightBudget - charge) {
        s.budget_fallback += 1;
        return false;
    }

    const uint32_t stride = tangents ? 48 : 32;
    const uint64_t skinned = uint64_t{stride} * n;
    AsyncSkinJobRef job;
    try {
        job = acquire_async_skin_job(n, m, tangents);
        AsyncSkinJob& j = *job;
        j.palette_bytes.assign(palette_bytes, palette_bytes + palette_size);
        j.vertex_count = n;
        j.palette_count = m;
        j.tangent_layout = tangents ? 1 : 0;
        j.accept_canonical_nan = nan_switch_enabled(tangents) ? 1 : 0;
        uint32_t failing = 0;
        if (j.palette_bytes.size() < uint64_t{m} * sizeof(PaletteMatrix))
            return refuse_invalid(job);
        // A job is reused by shape, so its palette's lines were last read by
        // the worker that ran the one before: streamed, not pulled back.
        j.palette.resize(m);
        if (!stream_skin_palette(reinterpret_cast<const PaletteMatrix*>(j.palette_bytes.data()), m,
                                 j.palette.data(), &failing))
            return refuse_invalid(job);
        j.source =
            get_skin_source_version(source_address, source_bytes, source_size, n, m, tangents,
                                    j.accept_canonical_nan != 0, SkinPalette{j.palette.data(), m});
        if (!j.source) return refuse_invalid(job);
        j.expected_canonical_count = j.source->canonical_count;
        pending_async_skin_jobs().push_back(job);

        ShadowRange value = make_destination_shadow(destination, destination_size);
        if (!value.copy.host) return refuse_for_memory(job); // the upload buffer said why
        j.snapshot = value.snapshot;
        const uint8_t* previous = value.snapshot ? value.snapshot->data() : destination;
        if (!value.snapshot) {
            if (j.preserved_words.size() < n) j.preserved_words.resize(n);
            // Guest memory is read here, before the submission goes on,
            // whoever copies which chunk.
            capture_async_skin_preserved_words(g_workers, previous, j.preserved_words.data(), n,
                                               tangents);
        }
        // The tail past the last vertex keeps its previous bytes; the rest
        // of the copy up to its capacity is zero, as every shadow's. Those
        // zeros are host memory only the job's joiners read, so the job
        // writes them, off this thread when a worker runs it.
        if (destination_size > skinned)
            std::memcpy(value.copy.host + skinned, previous + skinned, destination_size - skinned);
        j.zeros = value.copy.host + destination_size;
        j.zero_count = value.capacity - destination_size;
        j.destination = value.copy.host;
        value.job = job;
        mark_shadow_cpu_written(value, skinned);
        if (!shadow_ranges().insert(reinterpret_cast<uintptr_t>(destination), std::move(value)))
            return refuse_for_memory(job); // cannot happen: the claim found no entry
        mark_written_pages(destination, destination_size);
        note_guest_range_written(reinterpret_cast<uintptr_t>(destination), destination_size);
    } catch (const std::bad_alloc&) {
        return refuse_for_memory(job);
    }

    in_flight += charge;
    const uint64_t c = job->expected_canonical_count;
    s.accepted += 1;
    s.vertices += n;
    s.snapshots += palette_size + (job->snapshot ? 0 : uint64_t{tangents ? 8u : 4u} * n);
    if (c != 0) {
        s.canonical_jobs += 1;
        s.canonical_vertices += c;
    }
    SkinDispatchCounters& counters = skin_dispatch_counters();
    (tangents ? counters.canonical_nan_tangents : counters.canonical_nan_positions) += c;

    bool queued = false;
    try {
        ensure_async_skin_workers();
        queued = enqueue_async_skin_job(job);
    } catch (...) {
        queued = false;
    }
    if (!queued) {
        zero_bytes(job->zeros, job->zero_count);
        run_async_skin_job_inline(*job);
        job->done.store(1, std::memory_order_release);
        s.queue_repairs += 1;
    }
    return true;
}

} // namespace nx::nvn::replay
