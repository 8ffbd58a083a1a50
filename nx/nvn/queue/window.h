// The game's NVN windows: the textures it renders into in turn, how many of
// them take part in acquisition, the present interval it asks for and the
// crop of its presents. The host keeps no window texture beyond the replay of
// its present, so an acquire never waits.
#pragma once

#include "nx/nvn/entry/graphics_object.h"

#include <cstdint>
#include <vector>

namespace nx {
struct CPU;
}

namespace nx::nvn {

struct CropRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const CropRect&) const = default;
};

class Window : public Object {
public:
    std::vector<uint64_t> textures; // guest addresses, in builder order
    int32_t active_textures = 0;    // at least 1 once set
    int32_t next_texture = 0;
    int32_t present_interval = 1;
    CropRect crop; // all 0: the whole texture
};

// Replaces whatever is registered at the address with a fresh window.
Window* get_or_create_window(uint64_t guest_address);
Window* find_window(uint64_t guest_address);

// One value of a guest window builder: kind 0 texture count, 1 texture
// `index`, 2 present interval, 3 active count; through the native getter
// unless its mode is 0, else the guest driver's function.
uint64_t window_builder_get(CPU& cpu, uint32_t kind, uint64_t builder, int64_t index = 0);

// How many crop and interval changes were logged (20 and 50 at most).
int32_t window_crop_log_count();
int32_t window_interval_log_count();

// The host entries.
void WindowInitialize(CPU& cpu);
void WindowFinalize(CPU& cpu);
void WindowAcquireTexture(CPU& cpu);
void WindowGetNumTextures(CPU& cpu);
void WindowGetNumActiveTextures(CPU& cpu);
void WindowSetNumActiveTextures(CPU& cpu);
void WindowGetPresentInterval(CPU& cpu);
void WindowSetPresentInterval(CPU& cpu);
void WindowSetCrop(CPU& cpu);

} // namespace nx::nvn
