// The game's button prompt textures, recognised by content as they are
// uploaded, and given texels that picture the player's actual input: keys,
// Xbox, PlayStation or Switch buttons, remapped bindings. A snapshot of the
// prompt inputs decides when a replacement is out of date; a recognised
// image is then uploaded again before its next use in a pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nx::plat {

// One recognised texture (entry i is marked i + 1 on its image).
struct PromptArtworkEntry {
    uint32_t artwork_id;
    uint32_t width;
    uint32_t height;
    uint32_t reserved;
    const char* sha1;           // of all texels, 40 lower-case hex digits
    uint64_t sample_offsets[4]; // 32 bytes at each feed the quick hash
    uint64_t quick_hash;
};

inline constexpr uint32_t kPromptArtworkEntries = 26;
std::span<const PromptArtworkEntry> game_prompt_artwork_entries();

// FNV-1a-style over the 32 bytes at each sample offset in turn, from its own
// basis; `size` bytes must cover every sample.
inline constexpr uint64_t kPromptQuickHashBasis = 0x14650FB0739D0383ull;
uint64_t prompt_quick_hash(const uint8_t* texels, size_t size, const uint64_t offsets[4]);

// What decides a replacement: the player's prompt inputs.
struct PromptInputs {
    uint32_t layout_kind = 0;
    bool keyboard = true;
    bool playstation = false;
    uint32_t device_layout = 0; // 0..4
    uint16_t keys[27]{};
    uint32_t buttons[16]{}; // console button of each action, from the gamepad map
    uint64_t binding_state = 0;
    uint64_t gamepad_map = 0;
    uint64_t generation = 0; // moves on the first refresh and on every change
};

// Takes the snapshot; the generation moves when anything differs.
void refresh_prompt_inputs();
const PromptInputs& prompt_inputs();

// What the prompt art reads of a GPU image and the two fields it owns there.
// The graphics layer fills one from its image (depth, mips, layers, format,
// the two flags that keep an image out of prompt art) and keeps the marker
// and generation with the image.
struct PromptArtImage {
    uint32_t vk_format = 0;
    uint32_t width = 0, height = 0, depth = 1;
    uint32_t mip_levels = 1, layers = 1;
    bool excluded = false; // e.g. a texture the game aliases
    bool render_target = false;
    uint32_t marker = 0; // entry + 1; 0 = not prompt art
    uint64_t generation = 0;
};

inline constexpr uint32_t kVkFormatBc3Unorm = 137;
inline constexpr uint32_t kVkFormatBc3Srgb = 138;

// Just before whole-texture bytes go to `image`: a recognised texture gets
// the replacement in `texels` and is marked.
void recognize_prompt_artwork(PromptArtImage& image, uint8_t* texels, size_t size);
bool prompt_artwork_stale(PromptArtImage& image);

// What a re-upload records, done by the graphics layer on its command buffer.
class PromptArtRecorder {
public:
    virtual ~PromptArtRecorder() = default;
    // Places the bytes in the upload buffer; false when there is no room.
    virtual bool upload_data(const uint8_t* bytes, size_t size, size_t alignment,
                             uint64_t& offset) = 0;
    virtual uint32_t current_layout() const = 0;
    virtual void transition_image(uint32_t layout) = 0;
    // One region: mip 0, layer 0, the image's aspect, extent width x height x 1.
    virtual void copy_buffer_to_image(uint64_t offset, uint32_t width, uint32_t height) = 0;
    virtual void set_contents_uploaded() = 0;
};

inline constexpr uint32_t kVkLayoutGeneral = 1;
inline constexpr uint32_t kVkLayoutShaderReadOnly = 5;
inline constexpr uint32_t kVkLayoutTransferDst = 7;

// Before `image` is used in a pass: records its re-upload when stale.
void refresh_prompt_artwork(PromptArtRecorder& recorder, PromptArtImage& image);

// The replacement texels of entry 0..25 for the current snapshot (empty
// before the entry's first recognised upload).
const std::vector<uint8_t>& prompt_artwork_replacement(uint32_t entry);

// The cache of entry 0..25, kept for the process: the game's texels from the
// first recognised upload and the replacement composed from them.
struct PromptArtworkCache {
    std::vector<uint8_t> source;
    std::vector<uint8_t> replacement;
    uint64_t generation = 0; // of the snapshot the replacement was made for
    bool logged = false;
};
PromptArtworkCache& prompt_artwork_cache(uint32_t entry);
const PromptArtworkEntry* prompt_artwork_entry(uint32_t entry);

// For tests: the entry table in use (the game's by default; empty restores
// it), which forgets every cache and the snapshot.
void set_prompt_artwork_entries(std::span<const PromptArtworkEntry> entries);

} // namespace nx::plat
