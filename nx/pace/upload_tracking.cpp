// Corrected-transform upload tracking: a rigid matrix the smoothing corrected
// is followed as the game loads it, uploads its transpose into a constant
// block and binds that block, so that the graphics layer can learn that the
// 64 bytes it records a bind of are this frame's corrected transform.
#include "nx/pace/actor_smoother.h"

#include "nx/pace/clock.h"
#include "nx/pace/fp_guard.h"
#include "nx/pace/guarded_access.h"
#include "nx/pace/instance_sequence.h"
#include "nx/pace/pace.h"
#include "nx/pace/thread_state.h"

#include <cstring>
#include <iterator>

namespace nx::pace {

namespace {

// Bound bases above this leave no room for a 64-byte constant.
constexpr uint64_t kHighestConstant = 0xFFFFFFFFFFFFFFBFull;

bool is_transpose(const uint8_t content[64], const float matrix[16]) {
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k)
            if (std::memcmp(content + 4 * (4 * r + k), &matrix[4 * k + r], 4) != 0) return false;
    return true;
}

bool still_holds(uint64_t address, const void* bytes) {
    uint8_t now[64];
    return guarded_guest_read(address, now, sizeof now) && std::memcmp(now, bytes, 64) == 0;
}

} // namespace

uint64_t UploadMaps::erase_resolved_overlapping(uint64_t address, uint64_t size) {
    if (address == 0 || address + size < address) {
        const uint64_t erased = resolved.size();
        resolved.clear();
        return erased;
    }
    uint64_t erased = 0;
    auto it = resolved.lower_bound(address);
    if (it != resolved.begin()) {
        const auto before = std::prev(it);
        if (address - before->first < 64) {
            resolved.erase(before);
            ++erased;
        }
    }
    while (it != resolved.end() && it->first < address + size) {
        it = resolved.erase(it);
        ++erased;
    }
    return erased;
}

UploadThreadRecords& ActorSmoother::thread_uploads() const {
    return pace_thread_state().uploads[instance_];
}

void ActorSmoother::clear_uploads_locked() {
    uploads_.clear();
    UploadThreadRecords& mine = thread_uploads();
    mine.loaded_valid = 0;
    mine.upload_owned = 0;
    mine.draw_armed = 0;
    mine.draw_key = 0;
    mine.draw_base = 0;
}

bool ActorSmoother::lifetime_valid_locked(uint64_t id, PacingWord raw) const {
    if (id == 0 || !s_.lifetime.active || s_.lifetime.id != id || !smoothing_frame(raw))
        return false;
    ActorSnapshot fresh;
    return capture(s_.lifetime.snapshot.actor, &fresh) && fresh == s_.lifetime.snapshot;
}

void ActorSmoother::on_model(uint64_t address) {
    if (!enabled()) return;
    FloatingPointGuard fp;
    UploadThreadRecords& mine = thread_uploads();
    mine.loaded_valid = 0;
    mine.upload_owned = 0;
    const PacingWord raw = pacing_word();
    if (!settle_after_smoothing(raw)) return;
    std::lock_guard<std::mutex> hold(lock_);
    ++s_.counters.loaded;
    if (!smoothing_frame(raw)) return;
    const RigidRecord* record = rigid_.find(address);
    // The game loads what the smoothing left there, or the matrix was
    // rewritten since and is no longer the corrected one.
    if (!record || !lifetime_valid_locked(record->lifetime, raw) ||
        !still_holds(address, record->matrix))
        return;
    mine.loaded = *record;
    mine.loaded_valid = 1;
    ++s_.counters.loaded_owned;
}

void ActorSmoother::on_constants(uint64_t source, uint64_t key, uint64_t offset) {
    if (!enabled()) return;
    FloatingPointGuard fp;
    UploadThreadRecords& mine = thread_uploads();
    mine.upload_owned = 0;
    const PacingWord raw = pacing_word();
    if (!settle_after_smoothing(raw)) return;
    std::lock_guard<std::mutex> hold(lock_);
    ++s_.counters.uploaded;
    UploadRecord upload{};
    upload.source = source;
    upload.key = key;
    upload.offset = offset;
    upload.sequence = next_sequence(s_.sequence);
    if (source == 0 || key == 0) {
        // The game's own road for a block it fills otherwise: nothing kept
        // can be trusted to describe it.
        uploads_.clear();
        mine.loaded_valid = 0;
        mine.draw_armed = 0;
        mine.draw_key = 0;
        mine.draw_base = 0;
        return;
    }
    if (mine.loaded_valid && lifetime_valid_locked(mine.loaded.lifetime, raw) &&
        guarded_guest_read(source, upload.content, sizeof upload.content) &&
        is_transpose(upload.content, mine.loaded.matrix)) {
        upload.owner = mine.loaded.lifetime;
        upload.owned = 1;
        ++s_.counters.uploaded_owned;
    }
    mine.upload_owned = upload.owned;
    // Rows before the stores below, so that the first and every 4,096th
    // upload leaves its row whatever room the maps have.
    const float zero[3] = {0, 0, 0};
    if (upload.owned) {
        qa_row("c3_upload_owned", raw, s_.lifetime.snapshot, upload.owner, QaCapture::kNoSlot, key,
               source, zero, zero, upload.sequence);
    } else if (s_.counters.uploaded == 1 || s_.counters.uploaded % 4096 == 0) {
        qa_row("c3_upload_unowned", raw, s_.lifetime.snapshot, 0, QaCapture::kNoSlot, key, source,
               zero, zero, upload.sequence);
    }
    if (!upload.owned && uploads_.destinations.empty() && uploads_.resolved.empty()) return;

    auto& destinations = uploads_.destinations;
    if (destinations.size() >= UploadMaps::kMaxKeys && destinations.count(key) == 0) {
        auto empty = destinations.begin();
        while (empty != destinations.end() && !empty->second.empty()) ++empty;
        if (empty == destinations.end()) {
            uploads_.resolved.clear();
            return;
        }
        destinations.erase(empty);
    }
    std::vector<UploadRecord>& records = destinations[key];
    if (records.size() > UploadMaps::kMaxRecordsPerKey) {
        records.clear();
        uploads_.resolved.clear();
        return;
    }
    records.push_back(upload);
}

void ActorSmoother::on_draw(uint64_t key, uint64_t base) {
    // The bind is the thread's whatever the switch: the query that follows
    // it compares against this draw, never an older one.
    UploadThreadRecords& mine = thread_uploads();
    mine.draw_key = key;
    mine.draw_base = base;
    mine.draw_armed = key != 0 && base != 0;
    if (!enabled()) return;
    FloatingPointGuard fp;
    const PacingWord raw = pacing_word();
    if (!settle_after_smoothing(raw)) return;
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = uploads_.destinations.find(key);
    if (found == uploads_.destinations.end()) return;
    for (const UploadRecord& record : found->second) {
        if (base == 0 || base + record.offset < base || base + record.offset > kHighestConstant) {
            uploads_.resolved.clear();
            continue;
        }
        const uint64_t address = base + record.offset;
        s_.counters.overlap_erased += uploads_.erase_resolved_overlapping(address, 64);
        ++s_.counters.resolved;
        if (record.owned && uploads_.resolved.size() < UploadMaps::kMaxResolved &&
            still_holds(record.source, record.content))
            uploads_.resolved[address] = ResolvedUpload{record, address, base};
    }
    found->second.clear();
}

int ActorSmoother::query_owned_bind_full(uint64_t address, uint64_t size) {
    if (!enabled()) return 0;
    FloatingPointGuard fp;
    const PacingWord raw = pacing_word();
    if (!settle_after_smoothing(raw)) {
        owned_bind_.store(0, std::memory_order_release);
        return 0;
    }
    std::lock_guard<std::mutex> hold(lock_);
    ++s_.counters.recorded;
    owned_bind_.store(0, std::memory_order_release);
    int answer = 0;
    if (!smoothing_frame(raw)) {
        reset_locked();
    } else {
        const UploadThreadRecords& mine = thread_uploads();
        const auto found = size == 64 && mine.draw_armed ? uploads_.resolved.find(address)
                                                         : uploads_.resolved.end();
        if (found != uploads_.resolved.end()) {
            const ResolvedUpload& entry = found->second;
            // Bound for this very draw, by a lifetime still on screen, with
            // the constant still what was uploaded.
            if (lifetime_valid_locked(entry.upload.owner, raw) &&
                entry.upload.key == mine.draw_key && entry.base == mine.draw_base &&
                still_holds(entry.upload.source, entry.upload.content))
                answer = 1;
        }
    }
    if (answer) {
        owned_bind_.store(1, std::memory_order_release);
        ++s_.counters.recorded_owned;
    }
    print_counters();
    return answer;
}

int ActorSmoother::rebind_needed() {
    if (!enabled()) return 0;
    FloatingPointGuard fp;
    const PacingWord raw = pacing_word();
    if (!settle_after_smoothing(raw)) return owned_bind_.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> hold(lock_);
    if (!smoothing_frame(raw)) {
        reset_locked();
        return owned_bind_.load(std::memory_order_acquire);
    }
    // The game believes its binding unchanged, but the graphics layer marked
    // the last one by whether it was owned: bind again when that flips.
    return thread_uploads().upload_owned != owned_bind_.load(std::memory_order_acquire) ? 1 : 0;
}

size_t ActorSmoother::destination_key_count() const {
    std::lock_guard<std::mutex> hold(lock_);
    return uploads_.destinations.size();
}

size_t ActorSmoother::destination_records(uint64_t key) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = uploads_.destinations.find(key);
    return found == uploads_.destinations.end() ? 0 : found->second.size();
}

size_t ActorSmoother::resolved_upload_count() const {
    std::lock_guard<std::mutex> hold(lock_);
    return uploads_.resolved.size();
}

} // namespace nx::pace
