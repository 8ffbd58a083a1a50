/*
 * Matches each palette upload to a record of the model instance it belongs to, and moves rigid
 * objects along with those records. The first upload of an instance in a frame updates its record
 * through the motion history; later ones are given the stored output. chain_follow_transform then
 * uses the records already updated in the same frame, so a model's palette has to be looked up
 * before the objects that follow it. A palette or object that fits no record well enough is left
 * as the caller had it.
 */
#include "nx/fast/chain_memo.h"

#include "nx/core/bytes_equal.h"

#include <cmath>
#include <cstring>
#include <new>

namespace nx::fast {

namespace {

constexpr float kSameInstanceSquared = 5625.0f; // 75 units
constexpr float kSamePlaceSquared = 0.25f;      // 0.5 units
constexpr float kFollowSquared = 1024.0f;       // 32 units
constexpr uint64_t kOwnerFrames = 8;
constexpr uint64_t kExpiryFrames = 81;
constexpr uint64_t kPurgeInterval = 64;
// One less than kExpiryFrames, so the purge cannot take an attachment that could still be used.
constexpr uint64_t kAttachmentFrames = 80;
constexpr uint32_t kSettleCount = 4;

constexpr int kRotationEntries[9] = {0, 1, 2, 4, 5, 6, 8, 9, 10};
constexpr int kTranslationEntries[3] = {3, 7, 11};

// Frame `then` lies 0 to `span` frames before `now`.
bool within(uint64_t then, uint64_t now, uint64_t span) {
    // The first test keeps the unsigned subtraction from wrapping when `then` is later than `now`.
    return then <= now && now - then <= span;
}

bool expired(uint64_t then, uint64_t now) {
    return then <= now && now - then >= kExpiryFrames;
}

float squared_distance(const float a[3], const float b[3]) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

void translation(const ModelTransform& m, float out[3]) {
    out[0] = m.m[3];
    out[1] = m.m[7];
    out[2] = m.m[11];
}

void position(const ModelPalette& p, float out[3]) {
    // The translation of matrix 0 stands for the place of the whole model in every distance test
    // here.
    translation(p.matrices[0], out);
}

bool affine_finite(const ModelTransform& m) {
    for (int i = 0; i < 12; ++i)
        if (!std::isfinite(m.m[i])) return false;
    return true;
}

void set_last_row(ModelTransform& m) {
    m.m[12] = 0.0f;
    m.m[13] = 0.0f;
    m.m[14] = 0.0f;
    m.m[15] = 1.0f;
}

ChainOwner* find_owner(ChainRecord& r, uint64_t owner) {
    for (ChainOwner& o : r.owners)
        if (o.owner == owner) return &o;
    return nullptr;
}

bool owner_recent(ChainRecord& r, uint64_t owner, uint64_t frame) {
    const ChainOwner* o = find_owner(r, owner);
    return o && within(o->last_frame, frame, kOwnerFrames);
}

void note_owner(ChainRecord& r, uint64_t owner, uint64_t frame) {
    if (ChainOwner* o = find_owner(r, owner))
        o->last_frame = frame;
    else
        r.owners.push_back({owner, frame});
}

// Two uploads of one instance differ only by rounding: the game rebuilds the
// palette per pass, and translations carry the larger absolute error.
bool palettes_agree(const ModelPalette& a, const ModelPalette& b) {
    for (size_t k = 0; k < kPaletteMatrices; ++k) {
        const float* x = a.matrices[k].m;
        const float* y = b.matrices[k].m;
        for (int i = 0; i < 12; ++i) {
            if (!std::isfinite(x[i]) || !std::isfinite(y[i])) return false;
            // Entries 3, 7 and 11 are the translation: 1000.0005 agrees with 1000, while a
            // rotation entry of 0.5001 does not agree with 0.5.
            const float limit = (i == 3 || i == 7 || i == 11) ? 1e-3f : 1e-5f;
            if (!(std::fabs(x[i] - y[i]) <= limit)) return false;
        }
    }
    return true;
}

// Records and histories go together because the histories are keyed by record id. The id counter
// is left alone, so new records do not reuse old ids, and the result slots stay, so transforms
// already handed out remain readable.
void forget_everything(ChainPaletteMemo& memo) {
    memo.records.clear();
    clear_motion_history_map(memo.history);
    memo.attachments.clear();
    memo.enabled = false;
}

void delete_expired_records(ChainPaletteMemo& memo, uint64_t frame) {
    auto& records = memo.records;
    for (size_t i = 0; i < records.size();) {
        if (expired(records[i]->frame, frame)) {
            memo.history.histories.erase(records[i]->id);
            // The last record fills the gap, and i stays put so that the moved record is tested
            // too. The history must be erased first, while the id can still be read.
            records[i] = std::move(records.back());
            records.pop_back();
        } else {
            ++i;
        }
    }
}

ChainRecord* find_record_of_frame(ChainPaletteMemo& memo, const float at[3], uint64_t frame,
                                  uint64_t owner) {
    // The strongest evidence is tried first: the record's last owner, then an owner seen on it
    // within 8 frames, both within 75 units. Without such a match only a record within 0.5 units
    // will do, whoever uploaded it.
    if (owner != 0) {
        for (auto& r : memo.records) {
            float here[3];
            position(r->input, here);
            if (r->frame == frame && r->owner == owner &&
                squared_distance(here, at) < kSameInstanceSquared)
                return r.get();
        }
        for (auto& r : memo.records) {
            float here[3];
            position(r->input, here);
            if (r->frame == frame && owner_recent(*r, owner, frame) &&
                squared_distance(here, at) < kSameInstanceSquared)
                return r.get();
        }
    }
    for (auto& r : memo.records) {
        float here[3];
        position(r->input, here);
        if (r->frame == frame && squared_distance(here, at) < kSamePlaceSquared) return r.get();
    }
    return nullptr;
}

// The previous ticks' record this upload continues, if any.
ChainRecord* find_earlier_record(ChainPaletteMemo& memo, const float at[3], uint64_t frame,
                                 uint64_t owner) {
    ChainRecord* nearest = nullptr;
    ChainRecord* nearest_owned = nullptr;
    float best = kSameInstanceSquared, best_owned = kSameInstanceSquared;
    for (auto& r : memo.records) {
        // Only records last updated one or two frames ago can be continued. One already updated in
        // this frame belongs to another instance, since find_record_of_frame has just turned it
        // down.
        if (r->frame == kNoFrame || r->frame >= frame || frame - r->frame > 2) continue;
        float here[3];
        position(r->input, here);
        const float d = squared_distance(here, at);
        if (d < best) {
            best = d;
            nearest = r.get();
        }
        if (owner != 0 && r->owner == owner && d < best_owned) {
            best_owned = d;
            nearest_owned = r.get();
        }
    }
    // The same owner outweighs distance: its record 40 units away is taken over another owner's at
    // 5 units.
    return nearest_owned ? nearest_owned : nearest;
}

const void* use_record(ChainRecord& r, uint64_t frame, uint64_t owner) {
    // Noting the owner lets its uploads in the next 8 frames match this record, even when their
    // palettes differ from the stored one.
    if (owner != 0) note_owner(r, owner, frame);
    return &r.output;
}

} // namespace

// Placement new: the storage must be aligned and large enough, and a memo already in it would be
// overwritten without being destroyed.
void init_chain_uniform_memo(ChainPaletteMemo* storage) {
    ::new (storage) ChainPaletteMemo;
}

ChainPaletteMemo& chain_palette_memo() {
    // Never destroyed: the replay thread may still draw while statics go.
    alignas(ChainPaletteMemo) static unsigned char storage[sizeof(ChainPaletteMemo)];
    static ChainPaletteMemo* const memo = [] {
        auto* m = reinterpret_cast<ChainPaletteMemo*>(storage);
        init_chain_uniform_memo(m);
        return std::launder(m);
    }();
    return *memo;
}

const void* chain_uniform_memo_lookup(ChainPaletteMemo* memo, const void* palette, uint64_t size,
                                      uint64_t frame, nx::pace::PacingWord word, uint64_t owner) {
    if (size != kChainPaletteBytes || !palette) return palette;
    if (!nx::pace::pacing_short_frame(word)) {
        // Off pace the records would interpolate from stale ticks later.
        if (memo->enabled) forget_everything(*memo);
        return palette;
    }
    memo->enabled = true;
    const ModelPalette& p = *static_cast<const ModelPalette*>(palette);
    float at[3];
    position(p, at);

    if (ChainRecord* r = find_record_of_frame(*memo, at, frame, owner)) {
        // The tests run from certain to weak: equal bytes, the same owner, then equality up to
        // rounding. Any of them gives this upload the output the earlier ones got.
        if (bytes_equal(&p, &r->input, sizeof p)) return use_record(*r, frame, owner);
        if (owner != 0 && owner == r->owner) return use_record(*r, frame, owner);
        if (palettes_agree(p, r->input)) return use_record(*r, frame, owner);
        if (owner == 0) {
            // With no owner to vouch for it, a differing palette is drawn as given. The mark keeps
            // chain_follow_transform from moving objects with this record until its next update
            // clears it.
            r->conflicted = true;
            return palette;
        }
        if (owner_recent(*r, owner, frame)) return use_record(*r, frame, owner);
        float here[3];
        position(r->input, here);
        // A new owner with a different palette is still accepted when it stands within 0.5 units
        // of a record that has an owner.
        if (r->owner != 0 && squared_distance(here, at) < kSamePlaceSquared)
            return use_record(*r, frame, owner);
        r->conflicted = true;
        return palette;
    }

    // Tested before any record is touched, so NaN or infinity cannot enter a history and spoil
    // later frames.
    if (!palette_is_finite(p)) return palette;
    ChainRecord* r = find_earlier_record(*memo, at, frame, owner);
    if (!r) {
        // Old records are dropped only when a new one is about to be added. No record pointer is
        // held at this point, so none can be left dangling.
        delete_expired_records(*memo, frame);
        auto fresh = std::make_unique<ChainRecord>();
        fresh->id = memo->next_record_id++;
        fresh->frame = kNoFrame;
        r = fresh.get();
        memo->records.push_back(std::move(fresh));
    }
    r->input = p;
    const void* out =
        update_motion_history(memo->history, r->id, &r->input, sizeof r->input, frame, word, false);
    // The result is kept in the record, so what callers are given does not depend on the history's
    // own storage.
    if (out && out != &r->output) std::memcpy(&r->output, out, sizeof r->output);
    r->frame = frame;
    r->owner = owner;
    // Drops just those owners that owner_recent would refuse: one last seen in frame 100 is kept
    // in frame 108 and gone in 109.
    std::erase_if(r->owners, [frame](const ChainOwner& o) {
        return o.last_frame <= frame && frame - o.last_frame >= kOwnerFrames + 1;
    });
    if (owner != 0) note_owner(*r, owner, frame);
    r->conflicted = false;
    // A bone without an inverse leaves the record usable for palettes, but chain_follow_transform
    // passes over it.
    r->valid = invert_3x3(r->input.matrices[kChainFollowBone], r->inverse_bone);
    if (r->valid) {
        compose_affine_3x4(r->output.matrices[kChainFollowBone], r->inverse_bone, r->bone_delta);
        set_last_row(r->bone_delta);
    }
    return &r->output;
}

const ModelTransform* chain_follow_transform(ChainPaletteMemo* memo, const ModelTransform* m,
                                             uint64_t frame, nx::pace::PacingWord word,
                                             uint64_t key) {
    if (!memo->enabled || !nx::pace::pacing_short_frame(word) || !m) return nullptr;
    // Runs at most once in 65 frames: after a purge in frame 100, the next can come in frame 165.
    if (frame > memo->last_attachment_purge_frame &&
        frame - memo->last_attachment_purge_frame > kPurgeInterval) {
        memo->last_attachment_purge_frame = frame;
        std::erase_if(memo->attachments,
                      [frame](const auto& entry) { return expired(entry.second.frame, frame); });
    }
    if (!affine_finite(*m)) return nullptr;

    // A settled attachment tells where the object should sit on each model, which picks the right
    // one when several stand close together.
    const ModelTransform* relative = nullptr;
    if (key != 0) {
        const auto it = memo->attachments.find(key);
        if (it != memo->attachments.end() && it->second.settled &&
            within(it->second.frame, frame, kAttachmentFrames))
            relative = &it->second.relative;
    }

    float at[3];
    translation(*m, at);
    ChainRecord* chosen = nullptr;
    // The limit holds for both measures, so a candidate whose expected placement is too far off is
    // refused even when the model itself is near.
    double best = kFollowSquared;
    for (auto& r : memo->records) {
        if (!r->valid || r->frame != frame) continue;
        float here[3];
        position(r->input, here);
        const float d = squared_distance(here, at);
        if (!(d < kFollowSquared)) continue;
        double error = d;
        if (relative) {
            ModelTransform expected;
            compose_affine_3x4(r->input.matrices[kChainFollowBone], *relative, expected);
            error = 0.0;
            for (int i : kRotationEntries) {
                // The factor 25 weighs rotation against units of distance: an entry off by 0.04
                // counts as much as 1 unit. One entry off by 0.1 and a shift of 3 units give 6.25
                // + 9 = 15.25.
                const double e = 25.0 * (double(m->m[i]) - expected.m[i]);
                error += e * e;
            }
            for (int i : kTranslationEntries) {
                const double e = double(m->m[i]) - expected.m[i];
                error += e * e;
            }
        }
        if (error < best) {
            best = error;
            chosen = r.get();
        }
    }
    // A conflicted record still competes, and when it wins the object is not moved at all rather
    // than being given to a worse match.
    if (!chosen || chosen->conflicted) return nullptr;

    // A new frame hands the slots out again from the first, which ends the life of the earlier
    // frame's results.
    if (frame != memo->slot_frame) {
        memo->slot_frame = frame;
        memo->slots_used = 0;
    }
    if (memo->slots_used == memo->result_slots.size()) memo->result_slots.push_back({});
    ModelTransform& result = memo->result_slots[memo->slots_used++];

    bool placed = false;
    if (key != 0) {
        ChainAttachment& a = memo->attachments[key];
        ModelTransform rel;
        // The object as seen from input bone 19; for something held firmly this stays nearly
        // constant while the model moves.
        compose_affine_3x4(chosen->inverse_bone, *m, rel);
        // Only the key's first draw in a frame advances the settling, so several draws in one
        // frame count once.
        if (a.frame != frame) {
            if (within(a.frame, frame, kAttachmentFrames) && a.settle_count != 0) {
                if (!a.settled) {
                    bool steady = true;
                    for (int i : kRotationEntries)
                        steady = steady && std::fabs(rel.m[i] - a.relative.m[i]) <= 0.006f;
                    for (int i : kTranslationEntries)
                        steady = steady && std::fabs(rel.m[i] - a.relative.m[i]) <= 0.35f;
                    if (steady) {
                        // The first sighting counts 1, so three steady frames after it settle the
                        // attachment. Each is compared with the start of the run, not with the
                        // frame before: a drift of 0.2 units a frame reaches 0.4 on the second
                        // step and starts the run again.
                        if (++a.settle_count >= kSettleCount) a.settled = true;
                    } else {
                        a.relative = rel;
                        a.settle_count = 1;
                    }
                }
            } else {
                // First use, or more than 80 frames without one: the old placement no longer
                // counts and settling starts over.
                a.relative = rel;
                a.settle_count = 1;
                a.settled = false;
            }
            a.frame = frame;
        }
        if (a.settled) {
            // Once settled, the stored placement is used in place of `m`, so small changes in `m`
            // do not show.
            compose_affine_3x4(chosen->output.matrices[kChainFollowBone], a.relative, result);
            placed = true;
        }
    }
    // The delta undoes input bone 19 and applies the output bone, carrying `m` from the tick's
    // pose to the interpolated one.
    if (!placed) compose_affine_3x4(chosen->bone_delta, *m, result);
    set_last_row(result);
    return &result;
}

void* make_chain_uniform_memo() {
    return &chain_palette_memo();
}

const void* chain_uniform_memo_lookup_erased(void* memo, const void* palette, uint64_t size,
                                             uint64_t frame, nx::pace::PacingWord word,
                                             uint64_t owner) {
    // The pointer must be the one from make_chain_uniform_memo, since the cast from void cannot
    // check its type.
    return chain_uniform_memo_lookup(static_cast<ChainPaletteMemo*>(memo), palette, size, frame,
                                     word, owner);
}

} // namespace nx::fast
