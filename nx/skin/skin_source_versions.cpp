/*
 * Keeps checked private copies of skin source vertices and hands them out as shared pointers. A
 * lookup goes by address, size and shape: it hits when the write watch or a memcmp shows the
 * cached bytes equal to the source. A miss makes room in the budget, copies, checks each vertex in
 * the copy, and only then charges and stores the version. The charge leaves the live count when
 * the last holder lets go.
 */
#include "nx/skin/skin_source_versions.h"

#include "nx/skin/source_watch.h"

#include <cstring>
#include <unordered_map>

namespace nx::nvn::replay {

namespace {

struct Entry {
    std::shared_ptr<const SkinSourceVersion> version;
    uint64_t last_use = 0;
    // Whether the bytes the version was last found equal to are unwritten
    // since: a 1.6 MB source costs tens of microseconds to compare.
    SourceWatch watch;
};

using VersionMap = std::unordered_map<SkinSourceKey, Entry, SkinSourceKeyHash>;

VersionMap& versions() {
    static VersionMap* const map = new VersionMap; // jobs may outlive static destruction
    return *map;
}

// Rises with each hit and each stored version, so the smallest last_use is the least recent.
uint64_t g_use_counter = 0;

// Bits at or above 2^30 in magnitude, infinities and NaN.
bool bad_value(uint32_t bits) {
    return (bits & 0x7fffffffu) >= kSkinValueBoundBits + 1;
}

uint32_t bits_at(const uint8_t* p, uint32_t lane) {
    uint32_t b;
    std::memcpy(&b, p + 4 * lane, 4);
    return b;
}

// The kernels' verdict on one vertex: -1 refused, else its canonical flag.
int vertex_flag(const uint8_t* v, bool tangents, bool accept, uint32_t palette_count,
                uint32_t joints_out[4]) {
    // In lanes of 4 bytes, a vertex with tangents has weights at 12 to 15 and joints at 16 to 19;
    // one without has them at 8 to 11 and 12 to 15.
    const uint32_t joint_lane = tangents ? 16 : 12;
    for (uint32_t k = 0; k < 4; ++k) {
        const int32_t joint = static_cast<int32_t>(bits_at(v, joint_lane + k));
        // With 60 matrices joint 59 passes and 60 is refused; an empty palette refuses every
        // vertex.
        if (joint < 0 || static_cast<uint32_t>(joint) + 1 > palette_count) return -1;
        joints_out[k] = static_cast<uint32_t>(joint);
    }
    const uint32_t weight_lane = tangents ? 12 : 8;
    bool position_bad = false, tangent_bad = false, other_bad = false;
    for (uint32_t k = 0; k < 4; ++k) position_bad = position_bad || bad_value(bits_at(v, k));
    for (uint32_t k = 0; k < 3; ++k) other_bad = other_bad || bad_value(bits_at(v, 4 + k));
    for (uint32_t k = 0; k < 4; ++k)
        other_bad = other_bad || bad_value(bits_at(v, weight_lane + k));
    if (tangents)
        for (uint32_t k = 0; k < 3; ++k) tangent_bad = tangent_bad || bad_value(bits_at(v, 8 + k));
    if (!position_bad && !tangent_bad && !other_bad) return 0;
    // A canonical NaN can excuse one field only: the tangent where there is one, else the
    // position, whose fourth lane must then be exactly 1.0. All three lanes must carry the
    // pattern, so a lone bad lane still refuses the vertex.
    if (!accept || other_bad) return -1;
    if (tangents) {
        if (position_bad) return -1;
        for (uint32_t k = 0; k < 3; ++k)
            if (bits_at(v, 8 + k) != kSkinCanonicalNanBits) return -1;
        return 1;
    }
    for (uint32_t k = 0; k < 3; ++k)
        if (bits_at(v, k) != kSkinCanonicalNanBits) return -1;
    return bits_at(v, 3) == 0x3f800000u ? 1 : -1;
}

} // namespace

SkinSourceVersion::~SkinSourceVersion() {
    // charged_bytes stays 0 until the charge is counted, so a version dropped half built gives
    // nothing back.
    if (charged_bytes) source_live_bytes().fetch_sub(charged_bytes, std::memory_order_acq_rel);
}

SkinSourceCounters& skin_source_counters() {
    static SkinSourceCounters counters;
    return counters;
}

std::atomic<uint64_t>& source_live_bytes() {
    static std::atomic<uint64_t> live{0};
    return live;
}

bool reserve_skin_source_bytes(uint64_t n) {
    // Keeps the subtraction below from wrapping. For an n of 4 MiB, idle versions go until at most
    // 60 MiB are live; the caller counts its own charge afterwards.
    if (n > kSkinSourceBudget) return false;
    VersionMap& map = versions();
    while (source_live_bytes().load(std::memory_order_acquire) > kSkinSourceBudget - n) {
        auto oldest = map.end();
        for (auto it = map.begin(); it != map.end(); ++it)
            if (it->second.version.use_count() == 1 &&
                (oldest == map.end() || it->second.last_use < oldest->second.last_use))
                oldest = it;
        // Nothing idle is left: erasing an entry whose version a job still holds would free no
        // bytes.
        if (oldest == map.end()) return false;
        map.erase(oldest); // the version's destruction gives its charge back
        skin_source_counters().evictions += 1;
    }
    return true;
}

std::shared_ptr<const SkinSourceVersion>
get_skin_source_version(uint64_t source_address, const void* source_bytes, uint64_t size,
                        uint32_t vertices, uint32_t palette_count, bool tangents,
                        bool accept_canonical, const SkinPalette& palette) {
    if (palette.count != palette_count) return {};
    const uint32_t stride = tangents ? 80 : 64;
    if (size != uint64_t{vertices} * stride || !source_bytes) return {};
    SkinSourceCounters& counters = skin_source_counters();
    VersionMap& map = versions();
    const SkinSourceKey key{source_address,
                            size,
                            vertices,
                            palette_count,
                            static_cast<uint8_t>(tangents),
                            static_cast<uint8_t>(accept_canonical)};
    const auto found = map.find(key);
    SourceWatch watch;
    if (found != map.end()) {
        counters.compared += size;
        Entry& entry = found->second;
        const SkinSourceVersion& v = *entry.version;
        const bool unchanged = source_unchanged_since_match(entry.watch, source_bytes, size);
        if (v.bytes.size() == size &&
            (unchanged || std::memcmp(v.bytes.data(), source_bytes, size) == 0)) {
            note_source_match(entry.watch);
            entry.last_use = ++g_use_counter;
            counters.hits += 1;
            return entry.version;
        }
        // Copied out because the reservation below may evict this very entry; the map is searched
        // again before the entry is filled for the same reason.
        watch = entry.watch;
    } else {
        source_unchanged_since_match(watch, source_bytes, size);
    }
    counters.misses += 1;
    // 17 is one flag byte and 16 bytes of joints: 1000 vertices with tangents ask for 80000 +
    // 17000 + 88 = 97088 bytes. Asking first spares the copy when the budget cannot be met.
    if (!reserve_skin_source_bytes(size + 17ull * vertices + 88)) return {};

    auto version = std::make_shared<SkinSourceVersion>();
    const auto* src = static_cast<const uint8_t*>(source_bytes);
    version->bytes.assign(src, src + size);
    version->canonical_flags.resize(vertices);
    version->joints.resize(vertices);
    for (uint32_t i = 0; i < vertices; ++i) {
        const int flag = vertex_flag(version->bytes.data() + uint64_t{i} * stride, tangents,
                                     accept_canonical, palette_count, version->joints[i].data());
        if (flag < 0) return {};
        version->canonical_flags[i] = static_cast<uint8_t>(flag);
        version->canonical_count += static_cast<uint64_t>(flag);
    }
    const uint64_t charge = version->bytes.capacity() + version->canonical_flags.capacity() +
                            version->joints.capacity() * sizeof(std::array<uint32_t, 4>) + 88;
    // Asked again with the real capacities, which may exceed the sizes.
    if (!reserve_skin_source_bytes(charge)) return {};
    version->charged_bytes = charge;
    source_live_bytes().fetch_add(charge, std::memory_order_acq_rel);
    counters.copied += size;

    Entry& entry = map[key];
    entry.version = version; // a job holding the old version goes on reading it
    entry.last_use = ++g_use_counter;
    // The copy was taken after the watch's query: it matches from there on.
    note_source_match(watch);
    entry.watch = watch;
    return version;
}

size_t skin_source_version_count() {
    return versions().size();
}

void reset_skin_source_versions() {
    // The live byte count is not reset: idle versions return their charge here, those held by jobs
    // when the last reference goes.
    versions().clear();
    skin_source_counters() = {};
    g_use_counter = 0;
}

} // namespace nx::nvn::replay
