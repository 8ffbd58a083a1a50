// Motion between the game's 30 Hz ticks: remember the last two tick samples
// of something that moves and hand out the sample for the presentation
// instant the pacing word names. Two levels: a history map from a 64-bit
// identity to the samples of a whole transform or palette, and a table from a
// five-word key to one drawn object's position, whose users rewrite uniforms
// from it. Unlocked: used only while command lists replay, one thread at a
// time under the Vulkan lock.
#pragma once

#include "nx/core/pacing_word.h"
#include "nx/core/transform_math.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace nx::fast {

inline constexpr uint64_t kNoFrame = ~uint64_t{0};
inline constexpr size_t kTransformWords = 16;
inline constexpr size_t kPaletteWords = 1648;

using WordArray = std::vector<uint32_t>;

struct MotionHistory {
    uint32_t tick = 0;              // the tick of the current sample
    uint64_t last_frame = kNoFrame; // the frame of the last update
    bool has_previous = false;      // two different ticks seen
    WordArray previous;             // the tick before's sample
    WordArray current;              // this tick's sample
    WordArray output;               // what was last handed out
    WordArray last_input;           // the input of the last update
};

// libstdc++ hashes an integer as itself, which piles consecutive guest
// addresses into neighbouring buckets; FNV-1a over the 8 bytes spreads them
// and gives every build the same layout.
struct Fnv1aU64Hash {
    size_t operator()(uint64_t value) const noexcept {
        uint64_t h = 0xcbf29ce484222325ull;
        for (int i = 0; i < 8; ++i) {
            h ^= (value >> (8 * i)) & 0xff;
            h *= 0x100000001b3ull;
        }
        return static_cast<size_t>(h);
    }
};

// The same hash, remembering its last answer: a history map is asked for
// one identity several times a frame (an object's update, then its draw), and
// the eight dependent multiplies cost about as much as the rest of a lookup.
// A map and its hasher belong to one thread or one lock at a time.
struct RememberingFnv1aU64Hash {
    mutable uint64_t last_value = 0;
    mutable size_t last_hash = Fnv1aU64Hash{}(0);
    size_t operator()(uint64_t value) const noexcept {
        if (value != last_value) {
            last_hash = Fnv1aU64Hash{}(value);
            last_value = value;
        }
        return last_hash;
    }
};

// The histories by identity, remembering the node last asked for: an object
// standing still is looked up every frame, and the bucket's division by a
// prime count is the largest part of that. Node addresses survive a rehash,
// so only an erasure of that node (each erasing member below checks) or a
// copy drops the remembered one.
class HistoriesByIdentity {
    using Map = std::unordered_map<uint64_t, MotionHistory, RememberingFnv1aU64Hash>;

public:
    explicit HistoriesByIdentity(size_t buckets) : map_(buckets) {}
    HistoriesByIdentity(const HistoriesByIdentity& other) : map_(other.map_) {}
    HistoriesByIdentity& operator=(const HistoriesByIdentity& other) {
        map_ = other.map_;
        last_ = nullptr;
        return *this;
    }

    MotionHistory& operator[](uint64_t identity) {
        if (last_ && last_identity_ == identity) return *last_;
        MotionHistory& h = map_[identity];
        last_identity_ = identity;
        last_ = &h;
        return h;
    }
    MotionHistory& at(uint64_t identity) { return map_.at(identity); }
    const MotionHistory& at(uint64_t identity) const { return map_.at(identity); }
    bool contains(uint64_t identity) const { return map_.contains(identity); }
    size_t count(uint64_t identity) const { return map_.count(identity); }
    size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }

    size_t erase(uint64_t identity) {
        if (last_identity_ == identity) last_ = nullptr;
        return map_.erase(identity);
    }
    template <class Pred> size_t erase_if(Pred pred) {
        return std::erase_if(map_, [&](const Map::value_type& item) {
            const bool gone = pred(item);
            if (gone && &item.second == last_) last_ = nullptr;
            return gone;
        });
    }
    void clear() {
        last_ = nullptr;
        map_.clear();
    }
    void rehash(size_t buckets) { map_.rehash(buckets); }
    void max_load_factor(float f) { map_.max_load_factor(f); }

private:
    Map map_;
    uint64_t last_identity_ = 0;
    MotionHistory* last_ = nullptr;
};

struct MotionHistoryMap {
    MotionHistoryMap();
    HistoriesByIdentity histories;
    uint64_t last_purge_frame = 0;
    uint64_t interpolations = 0;
    uint64_t resets = 0;
};

struct MotionKey {
    uint64_t k[5];
    friend bool operator==(const MotionKey&, const MotionKey&) = default;
};

struct MotionKeyHash {
    size_t operator()(const MotionKey& key) const noexcept {
        return static_cast<size_t>(key.k[0] ^ (key.k[1] * 0x9e3779b97f4a7c15ull) ^ (key.k[2] << 7) ^
                                   (key.k[3] >> 3) ^ (key.k[4] * 0x06e8feb86659fd93ull));
    }
};

struct MotionTableEntry {
    MotionHistoryMap history; // one history, identity 1: the position as a transform
    uint64_t last_frame = kNoFrame;
    float position_a[3] = {};
    float position_b[3] = {};
    ModelTransform palette_output[15] = {}; // CPU skinning's rewritten 960-byte blocks
    ModelTransform matrix_output = {};      // the instance substitution's rewritten transform
};

struct MotionTable {
    explicit MotionTable(size_t verified_geometry_arrays);
    std::unordered_map<MotionKey, MotionTableEntry, MotionKeyHash> entries;
    // Vertex data whose digest a user has checked: an unchanged buffer is then
    // recognised by comparing bytes instead of digesting again.
    std::vector<std::vector<uint8_t>> verified_geometry;
    uint64_t last_purge_frame = 0;
};

// Whether a pacing word can be smoothed with: the short-frame bit set and a
// fraction that is finite and within [0, 1].
constexpr bool pacing_usable(nx::pace::PacingWord word) {
    return nx::pace::pacing_short_frame(word) && nx::pace::pacing_fraction_usable(word);
}

// The transform to draw for identity's 64-byte sample (rigid must be true):
// the sample itself or the history's output, valid until the identity's next
// update. Order is the mesh's symmetry about its local z axis (below 2: none).
const ModelTransform* update_rigid_motion_history(MotionHistoryMap& map, uint64_t identity,
                                                  const void* sample, size_t size, uint64_t frame,
                                                  nx::pace::PacingWord pacing, bool rigid,
                                                  unsigned order);

// The same for a 64-byte transform (rigid true) or a 6,592-byte palette
// (rigid false).
const void* update_motion_history(MotionHistoryMap& map, uint64_t identity, const void* sample,
                                  size_t size, uint64_t frame, nx::pace::PacingWord pacing,
                                  bool rigid);

// Makes the history hold the one sample: no previous tick, output and last
// input the sample. The caller counts the reset.
void store_motion_history_words(MotionHistory& history, const uint32_t* words, size_t count,
                                uint32_t tick, uint64_t frame);

// The entry following key's position; interpolated position in position_a,
// observed in position_b.
MotionTableEntry& motion_table_observe(MotionTable& table, const MotionKey& key,
                                       const float position[3], uint64_t frame,
                                       nx::pace::PacingWord pacing);

// The same with observed in position_a and interpolated in position_b; none
// when disabled, on an unusable pacing word (which also empties the table), a
// key with k0, k2, k3 or k4 zero, or a position that is not finite (which
// forgets the key).
MotionTableEntry* motion_table_observe_paced(MotionTable& table, bool enabled, const MotionKey& key,
                                             const float position[3], uint64_t frame,
                                             nx::pace::PacingWord pacing);

bool motion_table_erase(MotionTable& table, const MotionKey& key);
// Keeps the verified-geometry arrays and the last purge frame.
void clear_motion_table(MotionTable& table);
// Keeps the last purge frame and the counters.
void clear_motion_history_map(MotionHistoryMap& map);

// The containers' own operations, by the names other units call them.
void init_motion_history_map(MotionHistoryMap* storage);
void destroy_motion_history_map(MotionHistoryMap* map);
void free_motion_history_vectors(MotionHistory& history);
void assign_words(WordArray& to, const uint32_t* first, const uint32_t* last);
void copy_word_vector(WordArray& to, const WordArray& from);
void assign_bytes(std::vector<uint8_t>& to, const uint8_t* first, const uint8_t* last);
void rehash_u64_key_map(MotionHistoryMap& map, size_t buckets);
void delete_node_list(MotionHistoryMap& map);

// The two process-wide tables: A with six verified-geometry arrays (0 to 2
// CPU skinning's, 3 to 5 the instance substitution's), B with five (0 to 3
// CPU skinning's, 4 the substitution's). Built on first use, never destroyed.
MotionTable& motion_table_a();
MotionTable& motion_table_b();

} // namespace nx::fast
