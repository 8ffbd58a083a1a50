// Thin layer over the host operating system for the renderer, presentation,
// shader and dump code: sleeping, a monotonic clock, UTF-8 files and folders.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace nx::os {

// Sleeps at least `ns` nanoseconds on the thread's high-resolution waitable
// timer (an ordinary sleep when the timer cannot be made, set or waited on).
// Returns at once for 0 or less.
void sleep_ns(int64_t ns);

// Relative due time of the sleep timer for `ns` nanoseconds, in 100 ns units
// and rounded up: 150 ns gives -2, 100 ns gives -1.
constexpr int64_t sleep_due_time_100ns(int64_t ns) {
    // Rounded up without forming ns + 99, which would overflow near the top.
    return -(ns / 100 + (ns % 100 != 0 ? 1 : 0));
}

// Closes the calling thread's sleep timer now, which is otherwise closed when
// the thread ends; the thread's later sleeps are ordinary sleeps.
void close_sleep_timer();

// The calling thread's sleep timer, null before its first sleep or when it
// could not be made (diagnostics).
void* current_sleep_timer();

// Nanoseconds of a monotonic clock with an arbitrary origin.
uint64_t monotonic_ns();

// Opens a C stream for a UTF-8 path; `mode` is an ASCII fopen mode. Null when
// the file cannot be opened.
std::FILE* open_file_utf8(const std::string& path, const char* mode);
int64_t tell64(std::FILE* stream);                         // negative on error
int seek64(std::FILE* stream, int64_t offset, int origin); // 0 on success
// Reads up to `size` bytes at absolute `offset`, holding the stream's lock
// across seek and read so that threads may share one stream. Bytes read.
uint64_t read_at(std::FILE* stream, uint64_t offset, void* buffer, uint64_t size);

// The wide text as UTF-8 (empty when it cannot be converted).
std::string utf8_from_wide(const std::wstring& text);

// Creates the folder and every missing parent; true when no error occurred
// (an existing folder is no error).
bool create_directories(const std::string& path);

// The value of NX_DATA_ROOT (UTF-8), or "." when it is unset. Read at every call.
std::string data_root();

// Window-system answers that are constant on this platform. A thread's name
// is not given to the system here; the thread keeps it for diagnostics (the
// first 31 bytes), and an unnamed thread reads "".
void set_thread_name(const char* name);
const char* thread_name();
void release_native_window(void* window);
uint64_t window_generation(); // always 1

// Settings the renderer reads through this layer, forwarded from the
// settings store's published words. The store lies above this layer: the
// program's wiring hands its reads here, and until then both answer 0.
int32_t anti_aliasing(); // 0 off, 1 edge filter, 2 or more a sample count
uint64_t gamepad_map();  // player 1's sixteen 4-bit button fields
struct OsSettingsHooks {
    int32_t (*anti_aliasing)();
    uint64_t (*gamepad_map)();
};
void set_os_settings_hooks(const OsSettingsHooks& hooks);

// The presentation counter: raised once per present.
void count_present();
uint64_t present_count();

} // namespace nx::os
