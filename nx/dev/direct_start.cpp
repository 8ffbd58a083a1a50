#include "nx/dev/direct_start.h"

#include "nx/dev/catalogue.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace nx::dev {
namespace {

struct DirectStart {
    std::mutex lock; // the start-request lock
    bool pending = false;
    bool queued = false;
    DirectStartRequest pending_request{};
    DirectStartRequest queued_request{};
    DirectStartStatus status{};
    std::atomic<int> dev_menu{0};
};

DirectStart& state() {
    static DirectStart s;
    return s;
}

bool well_formed(const DirectStartRequest& r) {
    if (r.version != 1 || r.standing_override > 1) return false;
    if (r.standing_override == 1 && r.standing > 255) return false;
    if (r.difficulty < -1 || r.difficulty > 3) return false;
    if (r.reserved_minus_one != -1) return false;
    for (uint32_t word : r.reserved)
        if (word != 0) return false;
    return true;
}

void set_status_text(DirectStartStatus& status, const char* text) {
    std::memset(status.text, 0, sizeof status.text);
    std::strncpy(status.text, text, sizeof status.text - 1);
}

} // namespace

bool submit_start_request(const DirectStartRequest& request) {
    if (!well_formed(request)) return false;
    CatalogueRow destination;
    if (!find_destination(request.destination_id, &destination)) return false;
    const uint32_t flags = destination.flags;
    if (!(flags & kStartable)) return false;
    if (request.standing_override == 1 && !(flags & kStandingOverride)) return false;
    if (request.difficulty != -1 && !(flags & kDifficultyOverride)) return false;
    DirectStart& s = state();
    std::lock_guard hold(s.lock);
    if (s.pending) {
        s.queued = true;
        s.queued_request = request;
        return true;
    }
    s.pending = true;
    s.pending_request = request;
    s.status.version = 1;
    ++s.status.sequence;
    s.status.active = 1;
    s.status.destination_id = request.destination_id;
    set_status_text(s.status, "Queued for the scene manager.");
    return true;
}

int start_pending() {
    std::lock_guard hold(state().lock);
    return state().pending ? 1 : 0;
}

void copy_start_status(DirectStartStatus* out) {
    if (!out) return;
    std::lock_guard hold(state().lock);
    *out = state().status;
}

void set_dev_menu_mode(bool on) {
    state().dev_menu.store(on ? 1 : 0);
}

int dev_menu_mode() {
    return state().dev_menu.load();
}

} // namespace nx::dev
