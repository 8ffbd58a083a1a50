#include "nx/pace/actor_snapshot.h"

#include "nx/pace/guarded_access.h"

#include <cstring>
#include <emmintrin.h>

namespace nx::pace {

namespace {

using namespace actor_layout;

// In place at every link of the chain: a capture is two passes of a dozen
// reads, made by every render hook, and a call per read cost more than the
// read.
[[gnu::always_inline]] inline bool read_u64(uint64_t address, uint64_t& out) {
    return guarded_guest_read(address, &out, sizeof out);
}

[[gnu::always_inline]] inline bool read_u32(uint64_t address, uint32_t& out) {
    return guarded_guest_read(address, &out, sizeof out);
}

[[gnu::always_inline]] inline bool read_link(uint64_t address, uint64_t& out) {
    return read_u64(address, out) && out != 0;
}

// The model and what hangs off it, with the class word; the kind and bone
// count are the instance's to judge.
[[gnu::always_inline]] inline bool read_model(uint64_t model, ActorSnapshot& s) {
    s.model = model;
    return model != 0 && read_u64(model, s.model_class) && s.model_class == kModelClass &&
           guarded_guest_read(model + kModelKind, s.kind, sizeof s.kind) &&
           read_link(model + kModelParent, s.parent) &&
           read_link(s.parent + kParentBones, s.bone_table) &&
           read_u32(s.bone_table, s.bone_count) && read_link(model + kModelNode, s.node);
}

// Cleared with vector stores: the string store the compiler chose for the
// plain assignment took longer to start than the pass's reads.
void clear(ActorSnapshot& s) {
    static_assert(sizeof(ActorSnapshot) == 128);
    auto* to = reinterpret_cast<__m128i*>(&s);
    const __m128i zero = _mm_setzero_si128();
    // Written out: a loop of them is turned back into the string store.
    _mm_storeu_si128(to, zero);
    _mm_storeu_si128(to + 1, zero);
    _mm_storeu_si128(to + 2, zero);
    _mm_storeu_si128(to + 3, zero);
    _mm_storeu_si128(to + 4, zero);
    _mm_storeu_si128(to + 5, zero);
    _mm_storeu_si128(to + 6, zero);
    _mm_storeu_si128(to + 7, zero);
}

bool player_pass(ActorSnapshot& s) {
    clear(s);
    uint64_t actor_class = 0, model = 0;
    if (!read_link(kPlayerTable, s.chain[0]) || !read_link(s.chain[0], s.actor) ||
        !read_u64(s.actor, actor_class) || actor_class != kPlayerClass ||
        !read_link(s.actor + kActorModel, model) || !read_model(model, s))
        return false;
    const int32_t* k = s.kind;
    if (k[0] != 2 || (k[1] != 10 && k[1] != 11) || k[2] != 1 || k[3] != 0) return false;
    return s.bone_count == (k[1] == 10 ? 89u : 74u);
}

struct ListEntry {
    uint64_t entry, object, model, parent, next;
    bool operator==(const ListEntry&) const = default;
};

struct CompanionList {
    ListEntry entries[kMaxListEntries];
    uint32_t count;
};

bool lists_equal(const CompanionList& a, const CompanionList& b) {
    if (a.count != b.count) return false;
    for (uint32_t i = 0; i < a.count; ++i)
        if (!(a.entries[i] == b.entries[i])) return false;
    return true;
}

// The list from its head: refused on a loop, on more entries than it can
// hold, or on a link it cannot read. An entry without an object holds no
// model.
bool walk_list(uint64_t head, CompanionList& list) {
    list.count = 0;
    for (uint64_t entry = head; entry != 0;) {
        if (list.count == kMaxListEntries) return false;
        for (uint32_t i = 0; i < list.count; ++i)
            if (list.entries[i].entry == entry) return false;
        ListEntry e{entry, 0, 0, 0, 0};
        if (!read_u64(entry + kEntryObject, e.object) || !read_u64(entry + kEntryNext, e.next))
            return false;
        if (e.object != 0 && (!read_u64(e.object + kActorModel, e.model) ||
                              (e.model != 0 && !read_u64(e.model + kModelParent, e.parent))))
            return false;
        list.entries[list.count++] = e;
        entry = e.next;
    }
    return true;
}

bool companion_pass(uint64_t actor, ActorSnapshot& s, CompanionList& list) {
    clear(s);
    s.actor = actor;
    uint64_t actor_class = 0, model = 0, object_model = 0;
    uint32_t state = 0, role = 0, tag = 0;
    if (actor == 0 || !read_link(kCompanionListRoot, s.chain[0]) ||
        !read_link(s.chain[0], s.chain[1]) || !read_link(s.chain[1] + kListLink1, s.chain[2]) ||
        !read_link(s.chain[2] + kListLink2, s.chain[3]) ||
        !read_link(s.chain[3] + kListHead, s.chain[4]))
        return false;
    if (!read_u64(actor, actor_class) || actor_class != kCompanionClass ||
        !read_u32(actor + kActorState, state) || state != 8 ||
        !read_u32(actor + kActorRole, role) || role != 7 ||
        !read_link(actor + kActorObject, s.actor_object) ||
        !read_u32(s.actor_object + kObjectTag, tag) || tag != 121 ||
        !read_link(actor + kActorModel, model) ||
        !read_u64(s.actor_object + kObjectModel, object_model) || object_model != model ||
        !read_model(model, s))
        return false;
    const int32_t* k = s.kind;
    if ((k[0] != 4 && k[0] != 20) || k[1] != 10 || k[2] != 1 || k[3] != 0) return false;
    if (s.bone_count != (k[0] == 4 ? 144u : 147u)) return false;

    if (!walk_list(s.chain[4], list)) return false;
    // Exactly one entry is this actor, with this model and parent; no other
    // entry shares either, so no other character can pass for this one.
    uint32_t holders = 0;
    for (uint32_t i = 0; i < list.count; ++i) {
        const ListEntry& e = list.entries[i];
        if (e.object == actor) {
            if (e.model != s.model || e.parent != s.parent) return false;
            s.list_entry = e.entry;
            ++holders;
        } else if (e.model == s.model || e.parent == s.parent) {
            return false;
        }
    }
    return holders == 1;
}

} // namespace

bool capture_player(ActorSnapshot* out) {
    ActorSnapshot first, second;
    if (!player_pass(first) || !player_pass(second) || !(first == second)) return false;
    *out = first;
    return true;
}

bool capture_companion(uint64_t actor, ActorSnapshot* out) {
    // Both lists on the stack (about 10 KiB): no allocation on a hook.
    static_assert(2 * sizeof(CompanionList) < 12 * 1024);
    ActorSnapshot a, b;
    CompanionList first, second;
    if (!companion_pass(actor, a, first) || !companion_pass(actor, b, second) || !(a == b) ||
        !lists_equal(first, second))
        return false;
    *out = a;
    return true;
}

} // namespace nx::pace
