// The replacement texels of the prompt art: whole tutorial pictures from a
// file per device layout, and texture sheets whose button icons are redrawn
// in place from an atlas of named images (or drawn fallbacks), with only the
// icons' blocks compressed again.
#pragma once

#include "nx/plat/prompt_canvas.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nx::plat {

// An icon place on a sheet: the settings' action index (16 and 17 are the
// two patch slots) and its pixel rectangle.
struct PromptSlot {
    uint32_t action;
    int32_t x, y, width, height;
};

void add_prompt_slot(std::vector<PromptSlot>& slots, uint32_t action, int32_t x, int32_t y,
                     int32_t w, int32_t h);
// The icon slots of artwork 5..15 (none for others); the keyboard flag adds
// or changes some.
std::vector<PromptSlot> prompt_slots(uint32_t artwork_id, bool keyboard);

// The square of artwork 5 and 12 that shows the grab control.
inline constexpr PromptSlot kPromptExtraSquare{0, 360, 604, 40, 40};

// "VorlAssets" beside the executable; empty when its path cannot be had.
std::wstring asset_folder();

using PromptAtlas = std::map<std::string, PromptImage, std::less<>>;
// The atlas file read whole: empty on any violation of its format, with one
// line saying why when the file is there but malformed.
PromptAtlas read_prompt_atlas(const std::wstring& path);
// "prompts.rgba" of the asset folder, read once for the process.
const PromptAtlas& load_prompt_atlas();

inline constexpr size_t kTutorialArtBytes = 4'194'304; // four 1024x1024 BC3 pictures
// The tutorial pictures of a device layout's folder, read once per folder;
// empty unless the file holds exactly its 4,194,304 bytes.
const std::vector<uint8_t>& tutorial_art_file(uint32_t device_layout);

std::string key_image_name(uint32_t code);
std::string button_image_name(uint32_t layout_kind, uint32_t button);
// The label of a key cap drawn in place of a key image.
std::string short_key_label(uint32_t code);

// The PlayStation face tiles for console buttons 0..3: 32x32 pixels of BC3.
const std::vector<uint8_t>& playstation_face_tile(uint32_t button);

// The decode the composition reads the game's texels with (a BC3 decoder
// of the kit by default; the graphics layer may set its own).
using PromptArtDecoder = bool (*)(const uint8_t* texels, size_t size, uint32_t width,
                                  uint32_t height, PromptCanvas& out);
void set_prompt_art_decoder(PromptArtDecoder decoder);

// For tests: read the files from `folder` instead, forgetting what was read.
void use_prompt_asset_folder(const std::wstring& folder);

} // namespace nx::plat
