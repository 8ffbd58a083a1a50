/*
 * Keeps one process-wide set of function pointers and passes each request of the platform layer
 * through it. Each forwarder tests its own pointer, so a partly filled set works and a null member
 * takes the fallback.
 */
#include "nx/plat/renderer_link.h"

#include "nx/core/hook_census.h"

#include "nx/core/console.h"
#include <cstdarg>

namespace nx::plat {
namespace {

RendererHooks hooks{};
const bool hooks_counted =
    nx::census::members("nx/plat", "set_renderer_hooks", "RendererHooks", hooks,
                        {"log", "start_with_window", "pads_polled", "art_digest"});

} // namespace

void set_renderer_hooks(const RendererHooks& set) {
    hooks = set;
}

void render_log(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // Measuring uses up an argument list, so it runs on a copy and the original is still unread
    // for the real formatting.
    va_list measure;
    va_copy(measure, arguments);
    const int size = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string line(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    // The terminator lands on the string's own closing NUL, hence the size plus one.
    if (size > 0) std::vsnprintf(line.data(), line.size() + 1, format, arguments);
    va_end(arguments);
    if (hooks.log) {
        hooks.log(line.c_str());
    } else {
        nx::print(stderr, "%s\n", line.c_str());
    }
}

void start_renderer_with_window() {
    if (hooks.start_with_window) hooks.start_with_window();
}

void renderer_sees_pads(const void* pads) {
    if (hooks.pads_polled) hooks.pads_polled(pads);
}

std::string art_digest(const void* data, size_t size) {
    return hooks.art_digest ? hooks.art_digest(data, size) : std::string();
}

} // namespace nx::plat
