/*
 * Takes one game present from window lookup to frame pacing. QueuePresentTexture waits for the
 * older of two replay tickets, queues the window's texture and crop as a new job, asks choose_rate
 * for the frame rate and sleeps until that rate's deadline. The tickets, rate and deadline live in
 * one PresentPacing object used by the presenting thread, while the flag and the two counters are
 * atomic because other threads read them. The rate inputs, clock, sleep and queue are reached
 * through a hook table whose members are never null.
 */
#include "nx/nvn/queue/present_pacing.h"

#include "nx/core/os.h"
#include "nx/nvn/diag/submit_audit.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/entry/render_thread_boost.h"
#include "nx/nvn/queue/present_frame.h"
#include "nx/nvn/queue/queue.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/queue/subsystem_hooks.h"
#include "nx/settings/settings.h"

#include <string>

namespace nx::nvn {

namespace detail {
std::atomic<uint8_t> high_frame_rate_flag{0};
} // namespace detail

namespace {

constexpr uint32_t kStatisticsPresents = 600;

// One game thread presents at a time, so only the counters and the flag need
// to be atomic.
struct PresentPacing {
    int32_t rate = -1;
    bool movie = false;
    uint64_t deadline = 0;
    // Tickets of the last two present jobs; 0 marks a slot that holds no job, and waiting on it
    // returns at once.
    ReplayTicket tickets[2] = {0, 0};
    uint32_t ring_index = 0;
    uint64_t interval2_presents = 0;
    uint64_t presents_in_period = 0;
};

PresentPacing& pacing() {
    static PresentPacing state;
    return state;
}

std::atomic<uint64_t> presents{0};
std::atomic<uint64_t> frames{0};

int32_t settings_target_rate() {
    return nx::settings::target_frame_rate();
}
int32_t settings_interpolation_rate() {
    return nx::settings::movie_interpolation_rate();
}
ReplayTicket enqueue_present_job(const PresentJob& job) {
    // The job is captured by value because it runs later on the replay thread, after the caller's
    // PresentJob is gone.
    return enqueue_replay_job([job] { present_frame(job.texture, job.crop); });
}
void wait_present_ticket(ReplayTicket ticket) {
    if (ticket == 0) return;
    // The present job needs the Vulkan mutex on the replay thread, so a caller that waited here
    // while holding it would block the job it waits for.
    check_no_vulkan_lock_before_ticket_wait("nvnQueuePresentTexture");
    wait_replay_ticket(ticket);
}

int story_movie_or_ui_busy_now() {
    const auto busy = queue_subsystem_hooks().story_movie_or_ui_busy;
    return busy ? busy() : 0;
}
int32_t fmv_override_rate_now() {
    const auto rate = queue_subsystem_hooks().fmv_override_rate;
    return rate ? rate() : 0;
}

PresentPacingHooks with_defaults(PresentPacingHooks h) {
    if (!h.target_frame_rate) h.target_frame_rate = &settings_target_rate;
    if (!h.story_movie_or_ui_busy) h.story_movie_or_ui_busy = &story_movie_or_ui_busy_now;
    if (!h.movie_interpolation_rate) h.movie_interpolation_rate = &settings_interpolation_rate;
    if (!h.fmv_override_rate) h.fmv_override_rate = &fmv_override_rate_now;
    if (!h.now_ns) h.now_ns = &nx::os::monotonic_ns;
    if (!h.sleep_ns) h.sleep_ns = &nx::os::sleep_ns;
    if (!h.enqueue) h.enqueue = &enqueue_present_job;
    if (!h.wait) h.wait = &wait_present_ticket;
    return h;
}

// Stored with the gaps already filled, so callers use each member without a null check; setting an
// empty table brings the real ones back.
PresentPacingHooks& hooks() {
    static PresentPacingHooks h = with_defaults({});
    return h;
}

// The rate for this present: the movie player's while an interpolated story
// movie plays, 30 for any other movie, else the player's target. Returns the
// rate to pace at (0: uncapped).
int32_t choose_rate(PresentPacing& p) {
    const PresentPacingHooks& h = hooks();
    const bool movie = h.story_movie_or_ui_busy() != 0;
    int32_t rate;
    uint8_t flag;
    const char* suffix = "";
    const int32_t player_rate = movie ? h.fmv_override_rate() : 0;
    // With interpolation on and a player rate of 60, the movie is paced at 60 and the flag is 1.
    // With interpolation off, or a player rate of 24, it falls to 30 and the flag is 0.
    if (movie && h.movie_interpolation_rate() != 0 && player_rate > 30) {
        rate = player_rate;
        flag = 1;
        suffix = " for interpolated fullscreen movie";
    } else if (movie) {
        rate = 30;
        flag = 0;
        suffix = " for fullscreen movie";
    } else {
        rate = h.target_frame_rate();
        flag = rate == 0 || rate > 30 ? 1 : 0;
    }
    detail::high_frame_rate_flag.store(flag, std::memory_order_relaxed);
    if (rate != p.rate || movie != p.movie) {
        // A deadline built with the old period means nothing at the new rate; 0 makes the next
        // present start its schedule from the current time.
        p.deadline = 0;
        if (rate == 0 && !movie)
            render_log("Vorelin presentation rate uncapped");
        else
            render_log("Vorelin presentation rate %d FPS%s", rate, suffix);
        p.rate = rate;
        p.movie = movie;
    }
    return rate;
}

void log_period_statistics(PresentPacing& p) {
    render_log("nvn: %llu of the last 600 presents at interval >= 2",
               static_cast<unsigned long long>(p.interval2_presents));
    p.interval2_presents = 0;
    std::string waits;
    for (uint32_t k = 0; k < kCpuWaitKinds; ++k) {
        CpuWaitRecord& r = cpu_wait_record(static_cast<CpuWaitKind>(k));
        char part[160];
        // Each counter is read and cleared in one atomic step, so a wait recorded by another
        // thread meanwhile lands in the next period instead of being lost.
        std::snprintf(part, sizeof part, "; %s %llu calls, %llu blocked %.1f ms", r.label,
                      static_cast<unsigned long long>(r.calls.exchange(0)),
                      static_cast<unsigned long long>(r.blocked.exchange(0)),
                      static_cast<double>(r.blocked_ns.exchange(0)) / 1e6);
        waits += part;
    }
    render_log("nvn: game waits on the replay over 600 presents%s", waits.c_str());
}

} // namespace

std::atomic<uint64_t>& present_count() {
    return presents;
}

std::atomic<uint64_t>& presented_frames() {
    return frames;
}

void set_present_pacing_hooks(const PresentPacingHooks& h) {
    hooks() = with_defaults(h);
}

PresentPacingView present_pacing_view() {
    const PresentPacing& p = pacing();
    return {p.rate, p.movie, p.deadline, {p.tickets[0], p.tickets[1]}, p.ring_index};
}

void reset_present_pacing() {
    PresentPacing& p = pacing();
    detail::high_frame_rate_flag.store(0);
    p.rate = -1;
    p.movie = false;
    p.deadline = 0;
    p.tickets[0] = p.tickets[1] = 0;
    p.ring_index = 0;
    p.interval2_presents = 0;
    p.presents_in_period = 0;
    presents.store(0);
    frames.store(0);
}

void QueuePresentTexture(CPU& cpu) {
    boost_render_thread();
    PresentPacing& p = pacing();
    const PresentPacingHooks& h = hooks();
    const int32_t index = static_cast<int32_t>(cpu.x[2]);
    const bool audited = submit_audit_on();
    if (const Window* w = find_window(cpu.x[1])) {
        const uint64_t wait_start = audited ? h.now_ns() : 0;
        // The slot at ring_index holds the older job, so waiting on it before queueing leaves at
        // most one earlier job unfinished.
        h.wait(p.tickets[p.ring_index]);
        if (audited) {
            audit_add(AuditWord::Presents, 1);
            audit_add(AuditWord::PresentWaitNs, h.now_ns() - wait_start);
        }
        // An index outside the window's textures queues nothing and leaves the ring where it is,
        // but the present is still paced and counted.
        if (index >= 0 && static_cast<size_t>(index) < w->textures.size()) {
            p.tickets[p.ring_index] = h.enqueue({w->textures[static_cast<size_t>(index)], w->crop});
            p.ring_index ^= 1;
        }
        const int32_t rate = choose_rate(p);
        if (rate != 0 || p.movie) {
            uint64_t now = h.now_ns();
            if (now < p.deadline) {
                h.sleep_ns(static_cast<int64_t>(p.deadline - now));
                now = h.now_ns();
            }
            if (w->present_interval >= 2) ++p.interval2_presents;
            if (++p.presents_in_period % kStatisticsPresents == 0) log_period_statistics(p);
            const uint64_t period = 1'000'000'000ull / static_cast<uint64_t>(rate > 0 ? rate : 30);
            // At 60 FPS the period is 16,666,666 ns. A present 5 ms late keeps the grid, so the
            // next deadline is about 11.7 ms away; one 20 ms late starts afresh at now plus a
            // period, so missed frames are not made up in a burst.
            p.deadline =
                now < p.deadline || now - p.deadline < period ? p.deadline + period : now + period;
        }
    }
    const uint64_t n = presents.fetch_add(1, std::memory_order_acq_rel) + 1;
    // True only for powers of two (4 & 3 is 0, 6 & 5 is 4), so the log thins out as presents add
    // up.
    if ((n & (n - 1)) == 0)
        render_log("nvn: present #%llu (texture %d)", static_cast<unsigned long long>(n), index);
    frames.fetch_add(1, std::memory_order_acq_rel);
}

} // namespace nx::nvn
