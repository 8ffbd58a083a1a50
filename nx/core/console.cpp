#include "nx/core/console.h"

#include <atomic>
#include <memory>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace nx {

namespace {

constexpr size_t kSmall = 2048;

void write_formatted(std::FILE* stream, bool line, const char* format, std::va_list arguments) {
    char small[kSmall];
    std::va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(small, sizeof small, format, arguments);
    if (length >= 0) {
        const size_t size = static_cast<size_t>(length);
        std::unique_ptr<char[]> large;
        char* text = small;
        if (size + 1 >= sizeof small) {
            large.reset(new char[size + 2]);
            text = large.get();
            std::vsnprintf(text, size + 1, format, again);
        }
        if (line) text[size] = '\n';
        write_text(stream, text, size + (line ? 1 : 0));
    }
    va_end(again);
}

enum class Mode { text, binary, other };

Mode query_mode(int descriptor) {
    const int mode = _setmode(descriptor, _O_BINARY);
    if (mode == -1) return Mode::other;
    if (mode != _O_BINARY) _setmode(descriptor, mode);
    return mode == _O_BINARY ? Mode::binary : mode == _O_TEXT ? Mode::text : Mode::other;
}

// The runtime keeps no way to read a descriptor's mode but to change it, so a
// standard descriptor's is asked again only when it was pointed elsewhere (a
// test capturing stderr into a binary file, say).
Mode descriptor_mode(int descriptor, intptr_t handle) {
    struct Seen {
        std::atomic<intptr_t> handle{-1};
        std::atomic<Mode> mode{Mode::other};
    };
    static Seen seen[3];
    if (descriptor > 2) return query_mode(descriptor);
    Seen& s = seen[descriptor];
    if (s.handle.load(std::memory_order_acquire) == handle)
        return s.mode.load(std::memory_order_relaxed);
    const Mode mode = query_mode(descriptor);
    s.mode.store(mode, std::memory_order_relaxed);
    s.handle.store(handle, std::memory_order_release);
    return mode;
}

} // namespace

void write_text(std::FILE* stream, const char* text, size_t size) {
    if (size == 0) return;
    // Whatever the runtime still holds goes first, so that the order stays
    // the program's (the standard streams are unbuffered; a log a stream was
    // redirected to may not be).
    std::fflush(stream);
    const int descriptor = _fileno(stream);
    const intptr_t handle = descriptor >= 0 ? _get_osfhandle(descriptor) : -1;
    const Mode mode =
        handle == -1 || handle == -2 ? Mode::other : descriptor_mode(descriptor, handle);
    if (mode == Mode::other) {
        std::fwrite(text, 1, size, stream);
        return;
    }
    size_t breaks = 0;
    if (mode == Mode::text)
        for (size_t i = 0; i < size; ++i) breaks += text[i] == '\n';
    char small[kSmall * 2];
    std::unique_ptr<char[]> large;
    char* out = small;
    if (size + breaks > sizeof small) {
        large.reset(new char[size + breaks]);
        out = large.get();
    }
    size_t n = 0;
    for (size_t i = 0; i < size; ++i) {
        if (breaks && text[i] == '\n') out[n++] = '\r';
        out[n++] = text[i];
    }
    const char* at = out;
    // A pipe or a file takes it whole; only a short write is continued.
    while (n > 0) {
        DWORD written = 0;
        const DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
        if (!WriteFile(reinterpret_cast<HANDLE>(handle), at, chunk, &written, nullptr) ||
            written == 0)
            return;
        at += written;
        n -= written;
    }
}

void vprint(std::FILE* stream, const char* format, std::va_list arguments) {
    write_formatted(stream, false, format, arguments);
}

void vprint_line(std::FILE* stream, const char* format, std::va_list arguments) {
    write_formatted(stream, true, format, arguments);
}

void print(std::FILE* stream, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    write_formatted(stream, false, format, arguments);
    va_end(arguments);
}

} // namespace nx
