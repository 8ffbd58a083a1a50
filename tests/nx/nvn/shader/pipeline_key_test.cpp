// The two pipeline key hashes against the values of their Python reference,
// the state-key map lookup, and the two descriptor-layout mode switches.

#include "nx/nvn/shader/pipeline_key_hash.h"
#include "nx/nvn/shader/shader_switches.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace nx::nvn {
namespace {

// A plain byte array has no padding, so a copy carries exactly the 712 bytes that the hash reads.
struct StateKey {
    uint8_t bytes[712];
};

// Turns pairs of hex digits into bytes; an odd last digit is dropped, so abc gives the one byte
// 0xAB. A lone - stands for the empty key, because an empty column would make the stream
// extraction take the hash as the hex text.
std::vector<uint8_t> from_hex(const std::string& text) {
    std::vector<uint8_t> out;
    if (text == "-") return out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(PipelineKeyHash, MatchesTheReferenceValues) {
    std::ifstream in("key-reference/key-hashes.txt");
    ASSERT_TRUE(in) << "key-reference/key-hashes.txt";
    int states = 0, words = 0;
    std::vector<uint32_t> word_counts;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string kind, hex, hash;
        fields >> kind >> hex >> hash;
        const std::vector<uint8_t> bytes = from_hex(hex);
        const uint64_t expected = std::stoull(hash, nullptr, 16);
        if (kind == "state") {
            // Fatal and not merely expected: the hash takes no length, so a shorter vector would
            // be read past its end.
            ASSERT_EQ(bytes.size(), 712u);
            EXPECT_EQ(hash_pipeline_state_key(bytes.data()), expected) << line.substr(0, 40);
            EXPECT_EQ(detail::portable_hash_pipeline_state_key(bytes.data()), expected);
            ++states;
        } else {
            ASSERT_EQ(bytes.size() % 4, 0u);
            // Unaligned words on purpose: the hash may not assume alignment.
            std::vector<uint8_t> shifted(bytes.size() + 4);
            // An empty vector may have a null data pointer, which memcpy does not accept even for
            // zero bytes.
            if (!bytes.empty()) std::memcpy(shifted.data() + 4, bytes.data(), bytes.size());
            const uint32_t count = uint32_t(bytes.size() / 4);
            EXPECT_EQ(hash_key_words(reinterpret_cast<const uint32_t*>(shifted.data() + 4), count),
                      expected)
                << count << " words";
            word_counts.push_back(count);
            ++words;
        }
    }
    EXPECT_EQ(states, 9);
    // Pins the order and the lengths of the reference lines, so a shortened file fails here
    // instead of passing with fewer comparisons. The 0 comes from the - line, and the 7 at the end
    // is a second key of that length.
    EXPECT_EQ(word_counts, (std::vector<uint32_t>{0, 1, 7, 8, 9, 15, 16, 239, 384, 7}));
}

TEST(PipelineKeyHash, WordsBeyondTheCountTakeNoPart) {
    std::vector<uint32_t> a(384, 0), b(384, 0);
    for (uint32_t i = 0; i < 384; ++i) a[i] = b[i] = i * 2654435761u;
    // Index 239 is the 240th word: a count of 239 stops just before it, a count of 240 takes it
    // in.
    b[239] ^= 1;
    EXPECT_EQ(hash_key_words(a.data(), 239), hash_key_words(b.data(), 239));
    EXPECT_NE(hash_key_words(a.data(), 240), hash_key_words(b.data(), 240));
    // The count is hashed too: a zero word more is another key.
    std::vector<uint32_t> z(8, 0);
    EXPECT_NE(hash_key_words(z.data(), 7), hash_key_words(z.data(), 8));
}

TEST(PipelineKeyHash, EveryByteOfTheStateKeyCounts) {
    StateKey key{};
    std::mt19937 rng(5);
    for (uint8_t& b : key.bytes) b = uint8_t(rng());
    const uint64_t base = hash_pipeline_state_key(&key);
    for (size_t i = 0; i < 712; ++i) {
        StateKey other = key;
        // One bit per byte, its place moving with the index: byte 9 has bit 1 flipped.
        other.bytes[i] ^= uint8_t(1u << (i % 8));
        EXPECT_FALSE(PipelineStateKeyEqual{}(key, other)) << i;
        // The hash is good enough that no single-bit change collides here,
        // the tail bytes 704..711 included.
        EXPECT_NE(hash_pipeline_state_key(&other), base) << i;
    }
    EXPECT_TRUE(PipelineStateKeyEqual{}(key, StateKey(key)));
}

TEST(PipelineKeyHash, MapLookupFindsEqualKeysOnly) {
    using Map = std::unordered_map<StateKey, int, PipelineStateKeyHash, PipelineStateKeyEqual>;
    Map map;
    StateKey probe{};
    EXPECT_EQ(find_pipeline_by_key(map, probe), map.end());
    std::vector<StateKey> keys(1000);
    std::mt19937 rng(9);
    for (size_t i = 0; i < keys.size(); ++i) {
        for (uint8_t& b : keys[i].bytes) b = uint8_t(rng() & 3); // near keys
        // The index in the first two bytes keeps all 1000 keys distinct, for example 999 gives
        // 0xE7 and 0x03, so no emplace is refused as a duplicate.
        keys[i].bytes[0] = uint8_t(i);
        keys[i].bytes[1] = uint8_t(i >> 8);
        map.emplace(keys[i], int(i));
    }
    // libstdc++ grows to prime bucket counts; a mask of the hash would miss.
    ASSERT_NE(map.bucket_count() & (map.bucket_count() - 1), 0u);
    for (size_t i = 0; i < keys.size(); ++i) {
        auto it = find_pipeline_by_key(map, keys[i]);
        ASSERT_NE(it, map.end()) << i;
        EXPECT_EQ(it->second, int(i));
        StateKey close = keys[i];
        // Stored bytes here are 0 to 3, so the flipped top bit gives 0x80 to 0x83, which no stored
        // key holds; a change in the last eight bytes alone must make the lookup miss.
        close.bytes[704 + i % 8] ^= 0x80;
        EXPECT_EQ(find_pipeline_by_key(map, close), map.end()) << i;
    }
}

struct ModeCase {
    const char* value; // null: unset
    int mode;
};

TEST(DescriptorLayoutModes, ReadExactlyOneOrTwoAtEveryCall) {
    // Only the exact texts 1 and 2 select a mode: a longer number, a leading blank or another
    // digit reads as 0.
    const ModeCase cases[] = {{nullptr, 0}, {"", 0},   {"12", 0}, {"1", 1},
                              {"2", 2},     {" 1", 0}, {"0", 0},  {"3", 0}};
    for (const char* name :
         {"VORELIN_VULKAN_SELECTIVE_DYNAMIC_UBO", "VORELIN_VULKAN_DESCRIPTOR_LAYOUTS"}) {
        for (const ModeCase& c : cases) {
            // A null value deletes the variable, while an empty text is a case of its own. The
            // switch must be read again after each change: an answer of 0 kept from the first case
            // would fail at the case of 1.
            SetEnvironmentVariableA(name, c.value);
            const int mode = std::string(name).find("UBO") != std::string::npos
                                 ? selective_dynamic_ubo_mode()
                                 : descriptor_layouts_mode();
            EXPECT_EQ(mode, c.mode) << name << "=" << (c.value ? c.value : "(unset)");
        }
        SetEnvironmentVariableA(name, nullptr);
    }
}

} // namespace
} // namespace nx::nvn
