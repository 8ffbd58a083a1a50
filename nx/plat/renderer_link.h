// What the platform layer asks of the renderer above it: its log, the
// threads that start with the game window, what sees every polled pad state,
// and the digest the prompt art is recognised by. The program's wiring sets
// them; until then lines go to standard error, nothing starts or sees the
// pads, and no art is recognised.
#pragma once

#include <cstddef>
#include <cstdio> // the printf format family of the C library in use
#include <string>

namespace nx::plat {

struct RendererHooks {
    void (*log)(const char* line);         // one line of the render log
    void (*start_with_window)();           // once, before the window thread starts
    void (*pads_polled)(const void* pads); // the poll's state, at every poll
    // All 40 lower-case hexadecimal digits of the SHA-1 digest of the bytes.
    std::string (*art_digest)(const void* data, size_t size);
};
void set_renderer_hooks(const RendererHooks& hooks);

// A line of the render log, formatted as printf does.
void render_log(const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));
void start_renderer_with_window();
void renderer_sees_pads(const void* pads);
// Empty while there is no digest.
std::string art_digest(const void* data, size_t size);

} // namespace nx::plat
