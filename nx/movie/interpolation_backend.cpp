/*
 * Makes in-between pictures on one background thread with a library loaded at run time. Codec
 * threads submit copies of picture pairs; one job waits at most, and a newer one replaces it. The
 * thread asks the library for each phase, converts it to BGRA and files it in the pair's slot,
 * from which a reader takes it once. One lock guards the job, the slots and the current generation
 * and pair, and results are dropped when those have moved on.
 */
#include "nx/movie/interpolation_backend.h"

#include "nx/movie/movie_clock.h"
#include "nx/movie/nv12_bgra.h"

#include "nx/core/console.h"
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace nx::movie {

namespace {

// In characters; room for the longest path Windows handles.
constexpr DWORD kPathCapacity = 32768;
// Only the library's own folder and the system folder are searched, so a
// tweenbridge.dll in the working folder or on the path is never picked up.
constexpr DWORD kLoadFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
static_assert(kLoadFlags == 0x900);

// Holds the worker's lock for a scope. Objects declared before it are destroyed after the unlock,
// which several functions here use to free large blocks outside the lock.
struct Locked {
    explicit Locked(InterpolationWorker& w) : worker(w) { AcquireSRWLockExclusive(&w.lock); }
    ~Locked() { ReleaseSRWLockExclusive(&worker.lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    InterpolationWorker& worker;
};

size_t nv12_size(uint32_t width, uint32_t height) {
    return size_t{width} * height * 3 / 2;
}

bool expired(uint64_t deadline) {
    // A deadline of 0 means no limit, and a clock reading of 0 counts as not expired.
    if (deadline == 0) return false;
    const uint64_t now = movie_clock_now();
    return now != 0 && now >= deadline;
}

// Callers hold the lock. Pair id 0 marks the slot as unused, and clearing the phases frees
// pictures nobody took.
void empty_slot(InterpolationPairSlot& slot) {
    slot.pair_id = 0;
    slot.phase_count = 0;
    for (InterpolationPhase& phase : slot.phases) phase = {};
}

void empty_all_slots(InterpolationWorker& w) {
    for (InterpolationPairSlot& slot : w.pair_slots) empty_slot(slot);
}

bool phase_in_range(uint32_t phase_count, uint32_t phase) {
    // Phase 0 is the left original, so a phase count of 4 has the in-between phases 1, 2 and 3.
    return phase > 0 && phase < phase_count && phase_count <= kMaxPhases;
}

// Under the lock: the entry of that picture, or null when its pair moved on.
InterpolationPhase* held_entry(InterpolationWorker& w, uint64_t generation, uint64_t pair,
                               uint32_t phase_count, uint32_t phase) {
    if (w.current_generation != generation || generation == 0) return nullptr;
    // Pairs share slots by remainder, so the stored id must be compared: a later pair may have
    // taken this one over.
    InterpolationPairSlot& slot = w.pair_slots[pair % kPairSlots];
    if (slot.pair_id != pair || pair == 0 || slot.phase_count != phase_count) return nullptr;
    return &slot.phases[phase];
}

void say(const char* line) {
    nx::print(stdout, "%s", line);
    std::fflush(stdout);
}

} // namespace

InterpolationWorker& interpolation_worker() {
    // Used by codec threads and the backend thread until the process ends.
    static InterpolationWorker* const worker = new InterpolationWorker;
    return *worker;
}

void start_interpolation_backend() {
    InterpolationWorker& w = interpolation_worker();
    // The exchange lets a single caller through, so at most one loader thread is started however
    // many codecs call this.
    if (w.started.exchange(1, std::memory_order_acq_rel) != 0) return;
    HANDLE thread = CreateThread(nullptr, 0, &load_interpolation_backend, &w, 0, nullptr);
    if (!thread) {
        // Without a thread the flag goes back to 0, so a later call may try again.
        w.started.store(0, std::memory_order_release);
        return;
    }
    // Closing the handle does not end the thread; nothing waits for it.
    CloseHandle(thread);
}

int interpolation_backend_ready() {
    return interpolation_worker().ready.load(std::memory_order_acquire) ? 1 : 0;
}

int interpolation_submit_pair(uint64_t generation, uint64_t right_frame_number, uint32_t width,
                              uint32_t height, const uint8_t* left, const uint8_t* right,
                              uint32_t phase_count, uint64_t deadline) {
    InterpolationWorker& w = interpolation_worker();
    // Refused before any allocation, including while the library is not ready; 0 tells the caller
    // that nothing was queued.
    if (height < 2 || height > 2304 || width < 2 || width > 4096 || (width | height) & 1 || !left ||
        !right || generation == 0 || !w.ready.load(std::memory_order_acquire) || phase_count < 2 ||
        phase_count > kMaxPhases)
        return 0;
    if (expired(deadline)) return 0;
    const size_t size = nv12_size(width, height);
    auto job = std::unique_ptr<InterpolationJob>(new (std::nothrow) InterpolationJob{
        generation, right_frame_number, deadline, width, height, phase_count,
        std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]),
        std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size])});
    if (!job || !job->left || !job->right) return 0;
    // Both pictures are copied before the lock is taken, so other threads do not wait for the
    // copies and the caller keeps its own buffers.
    std::memcpy(job->left.get(), left, size);
    std::memcpy(job->right.get(), right, size);

    // Declared outside the locked scope, so that a job pushed out of the queue is freed after the
    // unlock.
    std::unique_ptr<InterpolationJob> replaced;
    {
        Locked hold(w);
        // A new generation takes over at once and voids all finished pictures. Within one
        // generation the pair number must rise: after 8, another 8 or a 7 is refused.
        if (generation != w.current_generation) {
            empty_all_slots(w);
        } else if (w.current_pair >= right_frame_number) {
            return 0;
        }
        w.current_generation = generation;
        w.current_pair = right_frame_number;
        InterpolationPairSlot& slot = w.pair_slots[right_frame_number % kPairSlots];
        // Emptied before the new id is set, so a picture of the slot's earlier pair cannot be
        // taken for one of this pair.
        empty_slot(slot);
        slot.pair_id = right_frame_number;
        slot.phase_count = phase_count;
        replaced = std::move(w.pending_job);
        w.pending_job = std::move(job);
    }
    WakeConditionVariable(&w.job_signal);
    return 1;
}

int interpolation_frame_ready(uint64_t generation, uint64_t pair, uint32_t phase_count,
                              uint32_t phase) {
    if (!phase_in_range(phase_count, phase)) return 0;
    InterpolationWorker& w = interpolation_worker();
    Locked hold(w);
    const InterpolationPhase* entry = held_entry(w, generation, pair, phase_count, phase);
    return entry && entry->picture ? 1 : 0;
}

int interpolation_take_frame(uint64_t generation, uint64_t pair, uint32_t phase_count,
                             uint32_t phase, void* destination, uint64_t byte_size) {
    if (!destination || !phase_in_range(phase_count, phase)) return 0;
    InterpolationWorker& w = interpolation_worker();
    std::unique_ptr<uint8_t[]> picture;
    {
        Locked hold(w);
        InterpolationPhase* entry = held_entry(w, generation, pair, phase_count, phase);
        // The size must match exactly, which keeps the copy below within both the picture and the
        // destination.
        if (!entry || !entry->picture || entry->byte_size != byte_size) return 0;
        // Moving the picture out means each can be taken once; a second request for it answers 0.
        // The copy then runs without the lock.
        picture = std::move(entry->picture);
    }
    std::memcpy(destination, picture.get(), byte_size);
    return 1;
}

void interpolation_forget_generation(uint64_t generation) {
    InterpolationWorker& w = interpolation_worker();
    // Declared before the lock holder, so its destructor frees the job only after the lock is
    // released.
    std::unique_ptr<InterpolationJob> dropped;
    Locked hold(w);
    if (generation == 0 || generation != w.current_generation) return;
    // A job already running is not stopped, but it finds another generation when it tries to file
    // its picture and gives up.
    w.current_generation = 0;
    w.current_pair = 0;
    dropped = std::move(w.pending_job);
    empty_all_slots(w);
}

// The wait releases the lock while it sleeps, and the loop checks the job again after each wake,
// since a wake alone promises nothing.
std::unique_ptr<InterpolationJob> wait_for_interpolation_job(InterpolationWorker& w) {
    Locked hold(w);
    while (!w.pending_job) SleepConditionVariableSRW(&w.job_signal, &w.lock, INFINITE, 0);
    // The job is moved into the result before the lock is released, and the queue is left empty
    // for the next pair.
    return std::move(w.pending_job);
}

void run_interpolation_job(InterpolationWorker& w, const TweenbridgeCalls& bridge,
                           const InterpolationJob& job) {
    if (expired(job.deadline)) return;
    // Starts the pair in the library; the frame calls below then ask for its phases by number.
    if (bridge.begin(bridge.handle, job.left.get(), job.right.get(), job.width, job.height,
                     job.phase_count) != 1)
        return;
    const size_t size = nv12_size(job.width, job.height);
    const std::unique_ptr<uint8_t[]> output(new (std::nothrow) uint8_t[size]());
    if (!output) return;
    const uint64_t bgra_size = uint64_t{job.width} * job.height * 4;
    for (uint32_t phase = 1; phase < job.phase_count; ++phase) {
        // Checked before and after the library call, so neither the call nor the conversion is
        // spent on a picture already too late.
        if (expired(job.deadline)) return;
        if (bridge.frame(bridge.handle, phase, output.get()) != 1) return;
        if (expired(job.deadline)) return;
        // A picture equal to an original shows nothing new: the original
        // stays on screen instead.
        if (std::memcmp(output.get(), job.left.get(), size) == 0 ||
            std::memcmp(output.get(), job.right.get(), size) == 0)
            continue;
        std::unique_ptr<uint8_t[]> picture(new (std::nothrow) uint8_t[bgra_size]);
        if (!picture) return;
        nv12_to_bgra(output.get(), picture.get(), job.width, job.height);
        // Taken anew for each phase and only after the conversion, so readers can take phase 1
        // while phase 2 is being made.
        Locked hold(w);
        InterpolationPairSlot& slot = w.pair_slots[job.right_frame_number % kPairSlots];
        if (w.current_generation != job.generation || slot.pair_id != job.right_frame_number)
            return; // a newer pair or generation took over: the rest is stale
        slot.phases[phase] = {bgra_size, std::move(picture)};
    }
}

// Returns only when the library cannot be used. The started flag then stays 1 and ready stays 0,
// so there is no second attempt and submissions are refused.
DWORD WINAPI load_interpolation_backend(void* worker) {
    InterpolationWorker& w = *static_cast<InterpolationWorker*>(worker);
    std::wstring path(kPathCapacity, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), kPathCapacity);
    // A length equal to the capacity means the path was cut short, so it cannot be used.
    if (length == 0 || length >= kPathCapacity) return 0;
    path.resize(length);
    const size_t slash = path.rfind(L'\\');
    if (slash == std::wstring::npos) return 0;
    // Keeps the backslash, so the library name can be appended directly to the program's folder.
    path.resize(slash + 1);
    path += L"tweenbridge.dll";

    HMODULE library = LoadLibraryExW(path.c_str(), nullptr, kLoadFlags);
    if (!library) {
        nx::print(stdout, "Vorelin interpolation backend unavailable (%lu)\n", GetLastError());
        std::fflush(stdout);
        return 0;
    }
    const auto bind = [library](const char* name) {
        return reinterpret_cast<void*>(GetProcAddress(library, name));
    };
    const auto open = reinterpret_cast<BridgeOpenFn>(bind("tweenbridge_open"));
    const auto begin = reinterpret_cast<BridgeBeginFn>(bind("tweenbridge_begin_nv12"));
    const auto frame = reinterpret_cast<BridgeFrameFn>(bind("tweenbridge_frame_nv12"));
    // Bound with the others so that a library without it is refused, though
    // the one handle lives until the process ends.
    const auto close = reinterpret_cast<BridgeCloseFn>(bind("tweenbridge_close"));
    if (!open || !begin || !frame || !close) {
        say("Vorelin interpolation backend has an incompatible interface\n");
        FreeLibrary(library);
        return 0;
    }
    ::TweenbridgeHandle* handle = open();
    if (!handle) {
        say("Vorelin interpolation backend could not initialize\n");
        FreeLibrary(library);
        return 0;
    }
    say("Vorelin interpolation backend ready\n");
    // Set only after the library has opened; the release store pairs with the acquire loads of the
    // threads that check it.
    w.ready.store(1, std::memory_order_release);

    // Lives on this thread's stack, and the jobs run here one after another, so calls for two
    // pairs never overlap.
    const TweenbridgeCalls bridge{handle, begin, frame};
    for (;;) {
        const std::unique_ptr<InterpolationJob> job = wait_for_interpolation_job(w);
        run_interpolation_job(w, bridge, *job);
    }
}

} // namespace nx::movie
