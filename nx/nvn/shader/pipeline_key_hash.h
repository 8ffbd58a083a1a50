// The hashes of the two pipeline maps of the draw path: the 712-byte state key
// of graphics pipelines and the counted word key of the replay pipeline memo.
// Both run four independent 64-bit lanes over 32-byte blocks with the
// golden-ratio multiplier, so every draw's lookup stays a few dozen
// multiplies. Free of Windows and Vulkan headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace nx::nvn {

inline constexpr size_t pipeline_state_key_bytes = 712;
inline constexpr uint32_t max_key_words = 384;

// Hash of a 712-byte state key (`key` points at its first byte).
uint64_t hash_pipeline_state_key(const void* key);

// Hash of the first `count` words of a word key.
uint64_t hash_key_words(const uint32_t* words, uint32_t count);

namespace detail {
// The forms without a 64-bit vector multiply, which the two hashes take on
// processors that lack one; whether this one has it (tests, benchmarks).
uint64_t portable_hash_pipeline_state_key(const void* key);
uint64_t portable_hash_key_words(const uint32_t* words, uint32_t count);
bool wide_key_hashes();
} // namespace detail

// The names the draw path's pipeline chapter gives the same two functions.
inline constexpr auto& pipeline_key_hash = hash_pipeline_state_key;
inline constexpr auto& word_key_hash = hash_key_words;

// Hasher and byte equality of a map keyed by a 712-byte state key type. Two
// keys are equal only when all 712 bytes are: the key builder clears every
// byte first, so padding and unused slots take part and stay zero.
struct PipelineStateKeyHash {
    template <typename Key> size_t operator()(const Key& key) const {
        static_assert(sizeof(Key) == pipeline_state_key_bytes && std::is_trivially_copyable_v<Key>);
        return static_cast<size_t>(hash_pipeline_state_key(&key));
    }
};
struct PipelineStateKeyEqual {
    template <typename Key> bool operator()(const Key& a, const Key& b) const {
        static_assert(sizeof(Key) == pipeline_state_key_bytes && std::is_trivially_copyable_v<Key>);
        return std::memcmp(&a, &b, pipeline_state_key_bytes) == 0;
    }
};

// The map's node holding a key equal to `key`, or the map's end. The bucket
// comes from the map's own bucket function: libstdc++ bucket counts are
// primes, so masking the hash with the count minus one would pick the wrong
// bucket. The map must hash and compare as above, so that insertion and
// lookup agree.
template <typename Map>
typename Map::iterator find_pipeline_by_key(Map& map, const typename Map::key_type& key) {
    static_assert(std::is_same_v<typename Map::hasher, PipelineStateKeyHash> &&
                      std::is_same_v<typename Map::key_equal, PipelineStateKeyEqual>,
                  "a pipeline map hashes and compares the whole key");
    if (map.empty()) return map.end();
    return map.find(key);
}

} // namespace nx::nvn
