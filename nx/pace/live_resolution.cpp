/*
 * Changes the game's render height while it runs, by replacing the nine blocks behind its render
 * targets with blocks reserved beforehand in the game's own heap. A request records a height and a
 * generation under the shared mutex, and one thread then claims it. That thread's step waits for
 * the GPU, reserves the blocks and lets the rebuild start; the allocations the rebuild makes are
 * matched one by one against the plan, and a final check publishes the new height or ends the
 * process. The claim and its reservation live in the thread's pacing block, so claiming, stepping,
 * the allocation checks and verifying must run on the same thread, in that order. A height that
 * does not fit may be reached by way of 720, and retries are spread over later claims.
 */
#include "nx/pace/live_resolution.h"

#include "nx/core/dispatch.h"
#include "nx/core/host_thread_state.h"
#include "nx/core/process_exit.h"
#include "nx/core/quiet_read.h"
#include "nx/nvn/queue/queue.h"
#include "nx/pace/pace.h"
#include "nx/pace/pace_switches.h"
#include "nx/pace/thread_state.h"
#include "nx/settings/settings.h"

#include "nx/core/console.h"
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace nx::pace {
namespace {

// The game's renderer and the objects around it.
inline constexpr uint64_t kRendererPointer = 0x7000cc9498;
// Holds the address of a table of 8-byte entries, a 32-bit key followed by a 32-bit format. The
// entry with key 4 gives the format of the eighth main target.
inline constexpr uint64_t kFormatTablePointer = 0x7000ccf130;
inline constexpr uint32_t kFormatTableEntries = 20;
inline constexpr uint32_t kMainTargetFormatKey = 4;

// Offsets from the renderer's address, which is itself read from kRendererPointer at each use
// because the object may not exist yet.
inline constexpr uint64_t kRendererWord = 0x10;
inline constexpr uint64_t kRendererGraphicsContext = 0x18;
inline constexpr uint64_t kRendererRole0Record = 0x3658;
inline constexpr uint64_t kRendererIndexHeap = 0x6340;
inline constexpr uint64_t kRendererRenderHeap = 0x6470;
inline constexpr uint64_t kRendererWidth = 0x6480;
inline constexpr uint64_t kRendererHeight = 0x6484;
// Bit 0 alone is tested; nothing else in the renderer is relied on until it is set.
inline constexpr uint64_t kRendererReady = 0x648c;
inline constexpr uint64_t kRendererAuxiliaryWidth = 0x64a4;
inline constexpr uint64_t kRendererAuxiliaryHeight = 0x64a8;
// Each offset leads to two 16-bit values, width then height, unlike the 32-bit sizes above.
inline constexpr uint64_t kRendererViewportPairs[2] = {0x6a94, 0x6aa4};
inline constexpr uint64_t kRendererIndexOwner = 0x6e18;
inline constexpr uint64_t kIndexOwnerRecord = 0x50;
inline constexpr uint64_t kIndexBlockSize = 0x1fffe;

inline constexpr uint64_t kWrapperInner = 0x50;
inline constexpr uint64_t kInnerTexture = 8;
// The texture keeps its descriptor inside itself, so the next three offsets are fields of it: 0xec
// is 0xe0 + 12, 0xf4 is 0xe0 + 20 and 0xf8 is 0xe0 + 24, the places where the reservation writes
// format, width and height.
inline constexpr uint64_t kTextureDescriptor = 0xe0;
inline constexpr uint64_t kTextureFormat = 0xec;
inline constexpr uint64_t kTextureWidth = 0xf4;
inline constexpr uint64_t kTextureHeight = 0xf8;
inline constexpr uint64_t kTextureRecord = 0x168;

inline constexpr uint64_t kHeapBase = 0;
inline constexpr uint64_t kHeapSize = 8;
// An allocation record: a 64-bit address, a 32-bit size at +16 and at +24 the heap it came from.
inline constexpr uint64_t kRecordAddress = 0;
inline constexpr uint64_t kRecordSize = 16;
inline constexpr uint64_t kRecordOwner = 24;

inline constexpr uint64_t kRenderHeapSize = 0x20000000;     // 512 MiB
inline constexpr uint64_t kEnlargedHeapSize = 0x30000000;   // 768 MiB
inline constexpr uint64_t kHeapSizeIgnoredBit = 0x10000000; // 512 and 768 MiB both pass
inline constexpr uint64_t kMaxAlignment = 0x100000;
inline constexpr uint32_t kAuxiliaryWidth = 1280;
inline constexpr uint32_t kAuxiliaryHeight = 720;

// The game's functions this calls.
inline constexpr uint64_t kInitRole0Descriptor = 0x700033347c;
inline constexpr uint64_t kRole0Size = 0x7000332608;
inline constexpr uint64_t kRole0Alignment = 0x70003325c0;
inline constexpr uint64_t kInitTargetDescriptor = 0x70003334a8;
inline constexpr uint64_t kTargetSize = 0x7000332dc8;
inline constexpr uint64_t kTargetAlignment = 0x7000332b60;
inline constexpr uint64_t kHeapAllocate = 0x70002ec080;
inline constexpr uint64_t kHeapFree = 0x70002ec110;
inline constexpr uint64_t kMemoryBlockAllocate = 0x70002f2680;

// Where the rebuild's allocations return to.
inline constexpr uint64_t kRole0ReturnAddress = 0x70003047fc;
// Compared with x30 when the rebuild allocates, so that a request of the right size from another
// place in the game is not taken for the planned one.
inline constexpr uint64_t kTargetReturnAddress = 0x70003139c8;

// The slot is an offset from the renderer, not an address.
struct MainTarget {
    uint64_t slot;
    bool wrapped; // the slot holds a wrapper whose +0x50 object's +8 is the texture
    uint32_t format;
};
// Roles 1 to 8; the eighth's format comes from the game's format table.
constexpr MainTarget kMainTargets[8] = {
    {0x64b0, true, 0xb01},  {0x64b8, true, 0xb01}, {0x64c0, true, 0xb01}, {0x64c8, true, 0xb01},
    {0x64d0, true, 0x1307}, {0x6908, true, 0xf05}, {0x6910, true, 0xb01}, {0x6538, false, 0},
};
inline constexpr uint32_t kRole0Format = 0xb01;

// Counted in calls of claim_live_resolution, not in time: with 3, the next three calls answer 0
// and the fourth resumes.
inline constexpr uint32_t kClaimDelay = 3;
// Failed reservations allowed in one retry phase: the first 15 schedule another try, the 16th
// gives the phase up.
inline constexpr uint32_t kMaxAttempts = 16;
inline constexpr uint32_t kStageHeight = 720;

// What the requesting thread and the claiming thread share. Everything but `pending` is read and
// written under the mutex.
struct SharedState {
    std::mutex mutex;
    uint32_t requested_height = 0;
    uint64_t generation_counter = 0;
    // Work is outstanding while this is greater than `completed`.
    uint64_t latest_requested = 0;
    uint64_t completed = 0;
    // 0 until a height has been verified or read from the game; readers then fall back to the
    // settings.
    uint32_t applied_height = 0;
    uint32_t status = kLiveResolutionNone;
    // Set from claim to finish, across all retries, so that a second thread cannot start a change
    // of its own.
    uint8_t busy = 0;
    // Lets a claim with nothing to do return without taking the mutex. It is a hint: the fields
    // under the lock decide.
    std::atomic<uint8_t> pending{0};
};

// Never destroyed: the window thread may still request while the static
// destructors run.
SharedState& shared() {
    static SharedState* state = new SharedState;
    return *state;
}

// Null means the real wait in nvn is used.
std::atomic<bool (*)()> gpu_idle_override{nullptr};

bool is_live_height(uint32_t h) {
    return h == 720 || h == 1080 || h == 1440 || h == 2160;
}

// Dividing first is exact for the four live heights, which are multiples of 9: 1080 / 9 * 16 =
// 1920. Another height is rounded down, as 1000 gives 111 * 16 = 1776.
uint32_t width_for(uint32_t h) {
    return h / 9 * 16;
}

template <typename T> bool read(uint64_t address, T& out) {
    return address != 0 && read_guest_quietly(address, out);
}
// A failed read and a stored zero look the same here, so this suits pointers and values that are
// compared with something nonzero; where the difference matters, read() is used.
template <typename T> T read_or_zero(uint64_t address) {
    T value{};
    if (!read(address, value)) return T{};
    return value;
}

// The calling thread's claim when its pacing block exists: a thread that
// never claimed has nothing reserved, and needs no block made for it.
LiveResolutionClaim* claim_if_any() {
    HostThreadState* host = host_thread_state_if_made();
    return host && host->pace ? &host->pace->live_resolution : nullptr;
}

// For the points where the game's allocations and the plan no longer agree and there is no state
// to go back to. It does not return, and callers rely on that.
[[noreturn]] void abort_change() {
    end_process(kExitMissingTarget);
}

// Runs the game's function on a copy of the registers, so the context of the interrupted code
// stays as it was; only x0 of the copy comes back. What the function does to memory remains.
uint64_t call_guest(GuestContext* ctx, uint64_t address, uint64_t x0, uint64_t x1) {
    GuestContext copy;
    std::memcpy(&copy, ctx, sizeof copy);
    copy.x[0] = x0;
    copy.x[1] = x1;
    call_original_guest_function(&copy, address);
    return copy.x[0];
}

// The number names the check that failed, and each caller passes a different one. The -1 is the
// reservation's answer for a state it cannot work with, as opposed to 0 for no room.
int invalid(uint32_t height, uint32_t line) {
    trace_live_resolution_heap_invalid(height, line);
    return -1;
}

bool power_of_two(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// The texture of main target i (0 to 7), or 0.
uint64_t target_texture(uint64_t renderer, uint32_t i) {
    const uint64_t slot = read_or_zero<uint64_t>(renderer + kMainTargets[i].slot);
    if (!kMainTargets[i].wrapped) return slot;
    const uint64_t inner = read_or_zero<uint64_t>(slot + kWrapperInner);
    return read_or_zero<uint64_t>(inner + kInnerTexture);
}

// Half open: `end` is the first byte past the block.
struct Range {
    uint64_t begin = 0, end = 0;
};
// A record that cannot be read gives the empty range 0 to 0, which overlaps nothing.
Range record_range(uint64_t record) {
    Range r;
    uint64_t address = 0;
    uint32_t size = 0;
    if (read(record + kRecordAddress, address) && read(record + kRecordSize, size))
        r = {address, address + size};
    return r;
}
// Neighbours do not overlap: 0x1000 to 0x2000 and 0x2000 to 0x3000 fail the second test, since
// 0x2000 is not below itself.
bool overlaps(Range a, Range b) {
    return a.begin < b.end && b.begin < a.end;
}

// Forgets the blocks without freeing them. That is right once the game owns them or they have been
// given back; otherwise release_live_resolution_reservations must be used.
void clear_reservation(LiveResolutionClaim& claim) {
    std::memset(&claim.reservation, 0, sizeof claim.reservation);
}

// Generation 0 marks the thread as having no claim. The reservation is a separate matter and is
// left alone.
void clear_claim(LiveResolutionClaim& claim) {
    claim.generation = 0;
    claim.desired_height = claim.previous_height = claim.reserved_height = 0;
    claim.attempt = claim.delay = claim.phase = 0;
    claim.reserving = claim.claimed = 0;
}

// Gives up the current pass and resumes after the claim's delay.
uint32_t retry_later(LiveResolutionClaim& claim) {
    // The generation stays set, so the next claim calls count the delay down instead of looking
    // for a new request, and `busy` keeps other threads out meanwhile.
    claim.claimed = 0;
    claim.delay = kClaimDelay;
    return 0;
}

// `claimed` stays 1 so that verify_live_resolution acts after the rebuild, and `reserving` makes
// live_resolution_target_height answer the new height during it.
uint32_t start_rebuild(LiveResolutionClaim& claim, uint32_t height) {
    claim.reserved_height = height;
    claim.reserving = 1;
    return 1;
}

uint32_t finish(bool applied) {
    finish_live_resolution(applied);
    return 0;
}

} // namespace

// Answers the request's generation, or 0 for a height that is not supported. A later request
// replaces an earlier one that nobody has claimed yet.
uint64_t request_live_resolution(uint32_t height) {
    if (!is_live_height(height)) return 0;
    SharedState& s = shared();
    std::lock_guard lock(s.mutex);
    s.requested_height = height;
    // Incremented before use, so the first request gets 1 and 0 stays free for "none".
    const uint64_t generation = ++s.generation_counter;
    s.latest_requested = generation;
    // During a change the status goes on describing that change; finish_live_resolution sets it to
    // requested afterwards if this one is still waiting.
    if (!s.busy) s.status = kLiveResolutionRequested;
    s.pending.store(1, std::memory_order_release);
    if (live_resolution_trace_enabled())
        nx::print(stderr, "LiveResolution event=request generation=%llu height=%u\n",
                  static_cast<unsigned long long>(generation), height);
    return generation;
}

// A request is over once this reaches its generation, whether it was applied, rejected or
// replaced: if 1, 2 and 3 arrive before a claim, 3 alone is carried out and this goes straight to
// 3.
uint64_t live_resolution_completed_generation() {
    SharedState& s = shared();
    std::lock_guard lock(s.mutex);
    return s.completed;
}

uint32_t live_resolution_current_height() {
    SharedState& s = shared();
    {
        // The lock covers the shared field alone and is released before the settings are asked.
        std::lock_guard lock(s.mutex);
        if (s.applied_height) return s.applied_height;
    }
    return static_cast<uint32_t>(settings::effective_window_height());
}

uint32_t live_resolution_status() {
    SharedState& s = shared();
    std::lock_guard lock(s.mutex);
    return s.status;
}

LiveResolutionClaim& live_resolution_claim() {
    return pace_thread_state().live_resolution;
}

void set_gpu_idle_wait_for_testing(bool (*wait)()) {
    gpu_idle_override.store(wait);
}

void trace_live_resolution_event(const char* event, uint32_t height) {
    if (!live_resolution_trace_enabled()) return;
    const LiveResolutionClaim* claim = claim_if_any();
    // A thread without a pacing block prints zeros for the claim's fields.
    const LiveResolutionClaim none{};
    if (!claim) claim = &none;
    nx::print(stderr,
              "LiveResolution event=%s generation=%llu desired=%u previous=%u height=%u "
              "phase=%u attempt=%u\n",
              event, static_cast<unsigned long long>(claim->generation), claim->desired_height,
              claim->previous_height, height, claim->phase, claim->attempt);
}

void trace_live_resolution_heap_invalid(uint32_t height, uint32_t source_line) {
    if (live_resolution_trace_enabled())
        nx::print(stderr, "LiveResolution heap=invalid height=%u source_line=%u\n", height,
                  source_line);
}

// Answers 1 when the calling thread should run a pass now, either for a new request or for a retry
// whose delay is over.
uint32_t claim_live_resolution() {
    LiveResolutionClaim& claim = live_resolution_claim();
    if (claim.generation != 0) {
        // A pass is already running on this thread, or its rebuild has yet to be verified.
        if (claim.reserving || claim.claimed) return 0;
        if (claim.delay == 0) {
            claim.claimed = 1;
            return 1;
        }
        --claim.delay;
        return 0;
    }
    SharedState& s = shared();
    if (!s.pending.load(std::memory_order_acquire)) return 0;
    uint32_t desired = 0;
    {
        std::lock_guard lock(s.mutex);
        // Checked again under the lock, since another thread may have claimed the request after
        // `pending` was read.
        if (s.busy || s.completed >= s.latest_requested) return 0;
        clear_claim(claim);
        // Takes the newest generation together with its height under one lock, so the two belong
        // together.
        claim.generation = s.latest_requested;
        claim.desired_height = desired = s.requested_height;
        claim.previous_height = s.applied_height;
        claim.claimed = 1;
        s.busy = 1;
        s.status = kLiveResolutionClaimed;
        // A request that arrives from here on sets it again; it is looked at once this change
        // finishes.
        s.pending.store(0, std::memory_order_release);
    }
    // No change has been applied yet, so the configured height stands in. If that is not a live
    // height, step_live_resolution asks the game instead.
    if (claim.previous_height == 0)
        claim.previous_height = static_cast<uint32_t>(settings::effective_window_height());
    trace_live_resolution_event("claim", desired);
    return 1;
}

// 0 stands for a renderer that is missing, not ready or unreadable.
uint32_t guest_render_height() {
    const uint64_t renderer = read_or_zero<uint64_t>(kRendererPointer);
    if (!renderer) return 0;
    uint32_t ready = 0, height = 0;
    if (!read(renderer + kRendererReady, ready) || !(ready & 1)) return 0;
    return read(renderer + kRendererHeight, height) ? height : 0;
}

// Runs one pass of the claimed change. Answers 1 when blocks are reserved and the rebuild can go
// ahead, or when this thread has no pass claimed; 0 when the pass ended without a reservation.
// Phase 0 is the first try, phase 1 retries the desired height, and phase 2 goes back to the
// previous height after a stage at 720.
uint32_t step_live_resolution(GuestContext* ctx) {
    LiveResolutionClaim& claim = live_resolution_claim();
    if (claim.claimed != 1) return 1;
    if (!is_live_height(claim.previous_height)) {
        claim.previous_height = guest_render_height();
        if (is_live_height(claim.previous_height)) {
            SharedState& s = shared();
            std::lock_guard lock(s.mutex);
            // Publishes the height found, so that live_resolution_current_height reports what the
            // game really runs at.
            s.applied_height = claim.previous_height;
        }
    }
    // Already there: the request counts as applied without a GPU wait or a reservation.
    if (claim.phase == 0 && claim.previous_height == claim.desired_height) return finish(true);
    // Without a known previous height there would be nothing to restore if a stage at 720 led no
    // further.
    if (!is_live_height(claim.previous_height)) return finish(false);

    bool (*wait)() = gpu_idle_override.load();
    // Comes before any reservation, so a wait that fails leaves no blocks to give back.
    if (!(wait ? wait() : nvn::wait_gpu_idle())) return finish(false);

    if (claim.phase == 0) {
        trace_live_resolution_event("reserve", claim.desired_height);
        const int reserved = reserve_live_resolution_heap(ctx, claim.desired_height);
        if (reserved == 1) return start_rebuild(claim, claim.desired_height);
        // A negative answer means the game's state was not as expected, not that room was short,
        // so it is not retried.
        if (reserved < 0) return finish(false);
        // No room beside the current blocks: the 720 blocks may fit, and once
        // the game runs at 720 the larger ones may fit beside those.
        if (claim.previous_height == kStageHeight || claim.desired_height == kStageHeight ||
            reserve_live_resolution_heap(ctx, kStageHeight) != 1) {
            // Staging cannot help when the game is at 720 already, when 720 is the goal, or when
            // its blocks could not be reserved either. The desired height is then tried again
            // later.
            claim.phase = 1;
            return retry_later(claim);
        }
        // Going from 1080 to 2160 without room, this pass rebuilds at 720; verification sees that
        // 720 is not 2160 and moves to phase 1, whose passes try 2160 again.
        trace_live_resolution_event("stage720", kStageHeight);
        return start_rebuild(claim, kStageHeight);
    }

    // From here on only one height is tried in a pass, and no new stage is begun.
    const uint32_t target = claim.phase == 1 ? claim.desired_height : claim.previous_height;
    trace_live_resolution_event("retry-reserve", target);
    const int reserved = reserve_live_resolution_heap(ctx, target);
    if (reserved == 1) return start_rebuild(claim, target);
    // Only a lack of room is retried. A negative answer falls through at once to the steps that
    // give the phase up.
    if (reserved == 0 && ++claim.attempt < kMaxAttempts) return retry_later(claim);
    if (claim.phase == 2) return finish(false);
    // The game never left its previous height, so there is nothing to restore.
    if (claim.previous_height == live_resolution_current_height()) return finish(false);
    // The game sits at 720 after a stage: the previous height gets a full set of attempts of its
    // own.
    claim.phase = 2;
    claim.attempt = 0;
    trace_live_resolution_event("restore", claim.previous_height);
    return retry_later(claim);
}

// Belongs after the rebuild. Does nothing on a thread without a claimed pass; otherwise it accepts
// the result completely or ends the process, because the old targets have been given up by then.
void verify_live_resolution() {
    LiveResolutionClaim& claim = live_resolution_claim();
    if (claim.claimed != 1) return;
    if (!claim.reserving || !verify_live_resolution_heap(claim.reserved_height)) {
        nx::print(stderr, "LiveResolution heap=verify_failed height=%u\n", claim.reserved_height);
        abort_change();
    }
    {
        SharedState& s = shared();
        std::lock_guard lock(s.mutex);
        s.applied_height = claim.reserved_height;
    }
    // Must be cleared before a retry is scheduled: claim_live_resolution answers 0 while it is
    // set, and the pass after a stage would never begin.
    claim.reserving = 0;
    trace_live_resolution_event("verified", claim.reserved_height);
    if (claim.reserved_height == claim.desired_height) {
        finish_live_resolution(true);
    } else if (claim.phase == 2) {
        // Phase 2 has brought the previous height back, so the game is sound but the request
        // itself was not met.
        finish_live_resolution(false);
    } else {
        // The stage at 720 is in place; the desired height starts with a fresh count of attempts.
        claim.attempt = 0;
        claim.phase = 1;
        retry_later(claim);
    }
}

void finish_live_resolution(bool applied) {
    LiveResolutionClaim& claim = live_resolution_claim();
    // Traced before the lock is taken, as live_resolution_current_height locks the same mutex, and
    // before the claim is cleared, as the trace prints its fields.
    trace_live_resolution_event(applied ? "applied" : "rejected", live_resolution_current_height());
    {
        SharedState& s = shared();
        std::lock_guard lock(s.mutex);
        // Rejected changes count as completed too, so that whoever waits for the generation is not
        // left waiting.
        s.completed = claim.generation;
        // A newer request came in during the change: with 4 finishing and 5 waiting, the status
        // returns to requested and `pending` is set so the next claim finds 5.
        if (s.latest_requested > s.completed) {
            s.status = kLiveResolutionRequested;
            s.pending.store(1, std::memory_order_release);
        } else {
            s.status = applied ? kLiveResolutionApplied : kLiveResolutionRejected;
            s.pending.store(0, std::memory_order_release);
        }
        s.busy = 0;
    }
    // Last, because the generation was needed above.
    clear_claim(claim);
}

// True when the record names this heap as its owner, is at least `minimum` bytes long and lies
// wholly within the heap. A block may end exactly at the heap's end: with base 0x1000, heap size
// 0x3000, address 0x3000 and size 0x1000, the last test compares 0x2000 with 0x2000. Each
// subtraction is made only after the comparison that keeps it from going below zero.
bool allocation_inside_heap(uint64_t allocation, uint64_t heap, uint64_t minimum) {
    uint64_t owner = 0, address = 0, base = 0, heap_size = 0;
    uint32_t size = 0;
    if (!read(allocation + kRecordOwner, owner) || owner != heap || heap == 0) return false;
    if (!read(allocation + kRecordAddress, address) || !read(allocation + kRecordSize, size))
        return false;
    if (size < minimum) return false;
    if (!read(heap + kHeapBase, base) || !read(heap + kHeapSize, heap_size)) return false;
    // Written so that no sum wraps.
    return address >= base && size <= heap_size && address - base <= heap_size - size;
}

// Compares 34 of the descriptor's first 36 bytes: 0 to 9 and 12 to 35. A descriptor that cannot be
// read does not match.
bool render_target_metadata_matches(const LiveResolutionRole& role, uint64_t descriptor) {
    uint8_t actual[36];
    if (!read_guest_quietly(descriptor, actual, sizeof actual)) return false;
    uint8_t expected[36];
    // The role keeps the 36 bytes as 32 and a separate tail; they are joined again here to match
    // the guest's layout.
    std::memcpy(expected, role.descriptor, 32);
    const uint32_t tail = static_cast<uint32_t>(role.descriptor_tail);
    std::memcpy(expected + 32, &tail, 4);
    // Bytes +10 and +11 are not the game's to keep equal: they may differ
    // between the descriptor the host built and the game's own.
    return std::memcmp(actual, expected, 10) == 0 &&
           std::memcmp(actual + 12, expected + 12, 24) == 0;
}

// Answers 1 with nine blocks reserved, 0 when the heap lacks room, and -1 when the game's state or
// the computed sizes are not as expected. The checks and size calculations all come before the
// first allocation, so -1 never leaves a block behind, and 0 is answered after the blocks taken so
// far are freed.
int reserve_live_resolution_heap(GuestContext* ctx, uint32_t h) {
    LiveResolutionClaim& claim = live_resolution_claim();
    LiveResolutionReservation& r = claim.reservation;
    // Starting again would overwrite the record of blocks that are still held.
    if (r.open) {
        nx::print(stderr, "LiveResolution heap=reserve_while_open height=%u\n", h);
        abort_change();
    }
    if (!is_live_height(h)) return invalid(h, 85);
    clear_reservation(claim);

    const uint64_t renderer = read_or_zero<uint64_t>(kRendererPointer);
    uint32_t ready = 0;
    if (!renderer || !read(renderer + kRendererReady, ready) || !(ready & 1)) return invalid(h, 88);
    const uint64_t heap = read_or_zero<uint64_t>(renderer + kRendererRenderHeap);
    const uint64_t owner = read_or_zero<uint64_t>(renderer + kRendererIndexOwner);
    if (!heap || !owner) return invalid(h, 90);
    // Kept for verify_live_resolution_heap, which needs the heap and the index owner as they were
    // before the rebuild.
    r.renderer = renderer;
    r.render_heap = heap;
    r.index_owner = owner;

    uint64_t heap_size = 0;
    if (!read(heap + kHeapSize, heap_size) || (heap_size & ~kHeapSizeIgnoredBit) != kRenderHeapSize)
        return invalid(h, 92);

    // The index block has to lie in its own heap, not the render heap, and is expected to survive
    // the rebuild.
    const uint64_t index_record = read_or_zero<uint64_t>(owner + kIndexOwnerRecord);
    const uint64_t index_heap = read_or_zero<uint64_t>(renderer + kRendererIndexHeap);
    if (!index_record || !allocation_inside_heap(index_record, index_heap, kIndexBlockSize))
        return invalid(h, 96);

    uint32_t width = 0, height = 0;
    if (!read(renderer + kRendererWidth, width) || !read(renderer + kRendererHeight, height) ||
        height == 0 || width != width_for(height))
        return invalid(h, 98);

    // The blocks in use now: the first for role 0, then one for each main target. New blocks are
    // compared with these.
    uint64_t current[kLiveResolutionRoles] = {};
    current[0] = read_or_zero<uint64_t>(renderer + kRendererRole0Record);
    if (!allocation_inside_heap(current[0], heap, 1)) return invalid(h, 100);

    const uint64_t table = read_or_zero<uint64_t>(kFormatTablePointer);
    if (!table) return invalid(h, 103);
    uint32_t eighth_format = 0;
    bool found = false;
    for (uint32_t i = 0; i < kFormatTableEntries && !found; ++i) {
        uint32_t entry[2];
        // An unreadable entry ends the search, and the reservation is refused below for want of a
        // format.
        if (!read_guest_quietly(table + i * sizeof entry, entry, sizeof entry)) break;
        if (entry[0] == kMainTargetFormatKey) {
            eighth_format = entry[1];
            found = true;
        }
    }
    if (!found) return invalid(h, 106);

    // The present targets must have the size the renderer states and the formats listed above
    // before their sizes are used as a model for new ones.
    for (uint32_t i = 0; i < 8; ++i) {
        const uint64_t texture = target_texture(renderer, i);
        const uint32_t expected_format = i == 7 ? eighth_format : kMainTargets[i].format;
        uint32_t tw = 0, th = 0, format = 0;
        if (!texture || !read(texture + kTextureWidth, tw) || !read(texture + kTextureHeight, th) ||
            !read(texture + kTextureFormat, format) || tw != width || th != height ||
            format != expected_format)
            return invalid(h, 109);
        const uint64_t record = read_or_zero<uint64_t>(texture + kTextureRecord);
        if (!allocation_inside_heap(record, heap, 1)) return invalid(h, 111);
        // Entries 0 to i are filled by now, so a block shared by two roles is found here.
        for (uint32_t j = 0; j <= i; ++j)
            if (current[j] == record) return invalid(h, 112);
        current[i + 1] = record;
    }

    const uint32_t w = width_for(h);
    const uint64_t context = read_or_zero<uint64_t>(renderer + kRendererGraphicsContext);
    {
        alignas(16) uint8_t descriptor[64] = {};
        // The game's functions receive the host address of this stack buffer, which must therefore
        // outlive the size and alignment calls.
        const uint64_t at = reinterpret_cast<uint64_t>(descriptor);
        call_guest(ctx, kInitRole0Descriptor, at, 0);
        descriptor[3] = 3;
        std::memcpy(descriptor + 4, &kRole0Format, 4);
        std::memcpy(descriptor + 8, &w, 4);
        std::memcpy(descriptor + 12, &h, 4);
        const uint64_t word = read_or_zero<uint64_t>(renderer + kRendererWord);
        std::memcpy(descriptor + 24, &word, 8);
        const uint64_t size = call_guest(ctx, kRole0Size, context, at);
        const uint64_t alignment = call_guest(ctx, kRole0Alignment, context, at);
        if (size == 0 || !power_of_two(alignment) || size >= kRenderHeapSize ||
            alignment > kMaxAlignment)
            return invalid(h, 119);
        // The extra alignment - 1 bytes leave room to move the start up to a boundary: size
        // 0x10000 with alignment 0x1000 requests 0x10fff. The limits above keep a request at or
        // below 0x200ffffe, which fits the record's 32-bit size. No descriptor is stored, since
        // role 0 is not compared by descriptor.
        r.roles[0] = {heap, size + alignment - 1, 0, kRole0ReturnAddress, size, alignment, {}, 0};
    }
    for (uint32_t i = 0; i < 8; ++i) {
        alignas(16) uint8_t descriptor[64] = {};
        const uint64_t at = reinterpret_cast<uint64_t>(descriptor);
        call_guest(ctx, kInitTargetDescriptor, at, 0);
        const uint16_t flag = i == 7 ? 1 : 0;
        const uint32_t format = i == 7 ? eighth_format : kMainTargets[i].format;
        const uint32_t depth = 32;
        std::memcpy(descriptor + 2, &flag, 2);
        std::memcpy(descriptor + 12, &format, 4);
        std::memcpy(descriptor + 16, &depth, 4);
        std::memcpy(descriptor + 20, &w, 4);
        std::memcpy(descriptor + 24, &h, 4);
        const uint64_t size = call_guest(ctx, kTargetSize, context, at);
        const uint64_t alignment = call_guest(ctx, kTargetAlignment, context, at);
        if (size == 0 || !power_of_two(alignment) || size > kRenderHeapSize - 1 ||
            alignment > kMaxAlignment)
            return invalid(h, 127);
        // Target i is role i + 1, after role 0.
        LiveResolutionRole& role = r.roles[i + 1];
        role = {heap, size + alignment - 1, 0, kTargetReturnAddress, size, alignment, {}, 0};
        // Saved to be compared with the descriptor the game builds, at its allocation and again
        // after the rebuild.
        std::memcpy(role.descriptor, descriptor, 32);
        uint32_t tail = 0;
        std::memcpy(&tail, descriptor + 32, 4);
        role.descriptor_tail = tail;
    }

    // The blocks are taken in role order, the order in which the rebuild must ask for them.
    for (uint32_t i = 0; i < kLiveResolutionRoles; ++i) {
        LiveResolutionRole& role = r.roles[i];
        const uint64_t block = call_guest(ctx, kHeapAllocate, heap, role.request_size);
        if (!block) {
            if (live_resolution_trace_enabled())
                nx::print(stderr,
                          "LiveResolution heap=capacity height=%u failed_role=%u "
                          "request_B=%llu reserved_roles=%u\n",
                          h, i, static_cast<unsigned long long>(role.request_size), i);
            // Part of a set is of no use, and holding it would keep room from the game until the
            // next try.
            release_live_resolution_reservations(ctx);
            return 0;
        }
        role.allocation = block;
        // A block the game still uses, or one handed out twice, would be
        // written by the rebuild while something else owns it.
        bool sound = allocation_inside_heap(block, heap, role.request_size);
        const Range range = record_range(block);
        // Against the blocks the game is using, then below against those reserved earlier in this
        // loop.
        for (uint32_t j = 0; sound && j < kLiveResolutionRoles; ++j)
            sound = block != current[j] && !overlaps(range, record_range(current[j]));
        for (uint32_t j = 0; sound && j < i; ++j)
            sound = block != r.roles[j].allocation &&
                    !overlaps(range, record_range(r.roles[j].allocation));
        if (!sound) {
            nx::print(stderr,
                      "LiveResolution heap=unusable_block height=%u role=%u allocation=%#llx\n", h,
                      i, static_cast<unsigned long long>(block));
            abort_change();
        }
    }

    // Set once all nine are held: until then check_render_allocation_contract answers 0 and hands
    // nothing out.
    r.open = 1;
    r.next_role = 0;
    if (live_resolution_trace_enabled()) {
        // Adds up the sizes without the alignment slack, so the heap gives up somewhat more than
        // is printed.
        uint64_t bytes = 0;
        for (const LiveResolutionRole& role : r.roles) bytes += role.size;
        nx::print(
            stderr, "LiveResolution heap=reserved height=%u roles=9 bytes=%llu capacity=%llu\n", h,
            static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(heap_size));
    }
    return 1;
}

// Gives back the blocks held so far; roles that never got one hold 0 and are skipped. It must not
// run once the rebuild has taken a block, for that block would be freed while the game uses it.
void release_live_resolution_reservations(GuestContext* ctx) {
    LiveResolutionClaim& claim = live_resolution_claim();
    claim.reservation.open = 0;
    for (const LiveResolutionRole& role : claim.reservation.roles)
        if (role.allocation) call_guest(ctx, kHeapFree, role.allocation, 0);
    clear_reservation(claim);
}

// Called at an allocation of the game's, with its registers. Answers 0 when this thread has no
// open reservation and 1 when x0 has been set to the planned block. A request that departs from
// the plan ends the process, since blocks may already have been handed out.
uint32_t check_render_allocation_contract(GuestContext* ctx) {
    LiveResolutionClaim* claim = claim_if_any();
    if (!claim || !claim->reservation.open) return 0;
    LiveResolutionReservation& r = claim->reservation;
    // The rebuild asked for a tenth block, which the plan does not have.
    if (r.next_role >= kLiveResolutionRoles) {
        nx::print(stderr, "LiveResolution heap=extra_allocation role=%u\n", r.next_role);
        abort_change();
    }
    const uint32_t index = r.next_role;
    const LiveResolutionRole& role = r.roles[index];
    // The size and alignment the game computed for the block, in the
    // registers the rebuild keeps them in.
    const uint64_t size = index == 0 ? ctx->x[20] : ctx->x[27];
    const uint64_t alignment = index == 0 ? ctx->x[21] : ctx->x[28];
    const bool heap_match = ctx->x[0] == role.heap;
    const bool request_match = ctx->x[1] == role.request_size;
    // For the main targets x24 points at the descriptor the game built; role 0 is checked without
    // one.
    const bool metadata_match = index == 0 || render_target_metadata_matches(role, ctx->x[24]);
    if (heap_match && request_match && ctx->x[30] == role.return_address && size == role.size &&
        alignment == role.alignment && metadata_match &&
        allocation_inside_heap(role.allocation, role.heap, ctx->x[1])) {
        // x0 carries a function's result on the guest, so the game receives the reserved block as
        // if it had just been allocated.
        ctx->x[0] = role.allocation;
        ++r.next_role;
        return 1;
    }
    nx::print(
        stderr,
        "LiveResolution heap=contract_mismatch role=%u expected_size=%llu actual_size=%llu "
        "expected_pc=%llx actual_pc=%llx allocator_match=%u expected_alignment=%llu "
        "actual_alignment=%llu metadata_match=%u\n",
        index, static_cast<unsigned long long>(heap_match && request_match ? size : role.size),
        static_cast<unsigned long long>(size), static_cast<unsigned long long>(role.return_address),
        static_cast<unsigned long long>(ctx->x[30]), heap_match ? 1u : 0u,
        static_cast<unsigned long long>(role.alignment), static_cast<unsigned long long>(alignment),
        metadata_match ? 1u : 0u);
    abort_change();
}

// True when the rebuild took all nine blocks and the renderer now uses them at height h. On false
// the reservation stays as it is, and the caller ends the process.
bool verify_live_resolution_heap(uint32_t h) {
    LiveResolutionClaim& claim = live_resolution_claim();
    LiveResolutionReservation& r = claim.reservation;
    if (!r.open || r.next_role != kLiveResolutionRoles) return false;
    const uint32_t w = width_for(h);
    const uint64_t renderer = read_or_zero<uint64_t>(kRendererPointer);
    if (!renderer) return false;
    // The main size follows h, while the auxiliary size has to be 1280x720 at any height.
    if (read_or_zero<uint32_t>(renderer + kRendererWidth) != w ||
        read_or_zero<uint32_t>(renderer + kRendererHeight) != h ||
        read_or_zero<uint32_t>(renderer + kRendererAuxiliaryWidth) != kAuxiliaryWidth ||
        read_or_zero<uint32_t>(renderer + kRendererAuxiliaryHeight) != kAuxiliaryHeight)
        return false;
    for (uint64_t pair : kRendererViewportPairs) {
        uint16_t wh[2];
        if (!read_guest_quietly(renderer + pair, wh, sizeof wh) || wh[0] != w || wh[1] != h)
            return false;
    }
    // Role 0 must sit in its reserved block, and the index owner must be the one noted before the
    // rebuild.
    if (read_or_zero<uint64_t>(renderer + kRendererRole0Record) != r.roles[0].allocation ||
        read_or_zero<uint64_t>(renderer + kRendererIndexOwner) != r.index_owner)
        return false;
    for (uint32_t i = 0; i < 8; ++i) {
        const LiveResolutionRole& role = r.roles[i + 1];
        const uint64_t texture = target_texture(renderer, i);
        if (!texture || read_or_zero<uint32_t>(texture + kTextureWidth) != w ||
            read_or_zero<uint32_t>(texture + kTextureHeight) != h ||
            read_or_zero<uint64_t>(texture + kTextureRecord) != role.allocation ||
            !render_target_metadata_matches(role, texture + kTextureDescriptor) ||
            !allocation_inside_heap(role.allocation, r.render_heap, role.request_size))
            return false;
    }
    if (live_resolution_trace_enabled())
        nx::print(stderr,
                  "LiveResolution heap=verified height=%u main_targets=8 consumed=9 "
                  "viewport=%ux%u auxiliary=1280x720 index_owner=preserved\n",
                  h, w, h);
    // The blocks are the game's from now on, so they are forgotten here and not freed.
    clear_reservation(claim);
    return true;
}

// During a rebuild the claiming thread gets the height being built, 720 in a stage; other threads
// keep getting the last published height until verification.
uint32_t live_resolution_target_height() {
    const LiveResolutionClaim* claim = claim_if_any();
    if (claim && claim->reserving) return claim->reserved_height;
    return live_resolution_current_height();
}

// Speaks for the calling thread alone; a reservation held by another thread gives 0.
uint32_t live_resolution_reserving() {
    const LiveResolutionClaim* claim = claim_if_any();
    return claim && claim->reservation.open ? 1 : 0;
}

// Raises the game's 512 MiB render heap request to 768 MiB, so that new blocks have a better
// chance of fitting beside the current ones. The request is recognised by the size standing in
// both x0 and x24; others go through unchanged.
void enlarge_render_heap_request(GuestContext* ctx) {
    if (ctx->x[0] == kRenderHeapSize && ctx->x[24] == kRenderHeapSize) {
        GuestContext copy;
        std::memcpy(&copy, ctx, sizeof copy);
        ctx->x[0] = kEnlargedHeapSize;
        call_original_guest_function(ctx, kMemoryBlockAllocate);
        if (ctx->x[0] != 0) {
            // x24 held the same size before the call, so it is raised too; otherwise the game
            // would go on with 512 MiB for a block of 768.
            ctx->x[24] = kEnlargedHeapSize;
            return;
        }
        // The failed call has changed the registers, so they are put back before the original size
        // is requested.
        std::memcpy(ctx, &copy, sizeof copy);
    }
    call_original_guest_function(ctx, kMemoryBlockAllocate);
}

} // namespace nx::pace
