// A stand-in for the game's media-codec support in its subsdk1 module: the
// media-format and buffer accessors the host codec calls, the event routine,
// and the codec's own constructor, release forms and entries (what runs when
// the host declines). Written as the translator would emit them, over plain
// layouts in guest memory: a media format is a key table, a buffer the four
// words {base, offset, size, capacity}, an event a counted word.
#pragma once

#include <cstdint>

namespace nx::fixture {

struct GuestFormatEntry {
    char key[24];
    uint32_t kind; // 0 empty, 1 integer, 2 text, 3 buffer, 4 rectangle
    int32_t value;
    uint64_t pointer; // text or buffer
    int32_t rect[4];  // left, top, right, bottom
};

struct GuestMediaFormat {
    uint32_t count;
    uint32_t reserved;
    GuestFormatEntry entries[24];
};

struct GuestBuffer {
    uint64_t base;
    uint64_t offset;
    uint64_t size;
    uint64_t capacity;
};

// An event is a word the event routine adds 1 to.
struct GuestEvent {
    uint32_t signals;
};

inline constexpr uint64_t kGameCodecImplementation = 0x6a3e0000c0dec;
// The game's own entry k answers this plus k.
inline constexpr uint64_t kGameEntryResult = 0x6a3e0000;

// Host-side access to a format (the game's own accessors do the same).
GuestFormatEntry* format_find(GuestMediaFormat* format, const char* key);
void format_set_int(GuestMediaFormat* format, const char* key, int32_t value);
void format_set_text(GuestMediaFormat* format, const char* key, const char* text);
void format_set_buffer(GuestMediaFormat* format, const char* key, GuestBuffer* buffer);

// Runs of the game's own functions.
uint64_t game_constructor_runs();
uint64_t game_release_runs();
// Word 1 of the object as the last run of a game's release form found it.
uint64_t game_release_saw_implementation();

// A routine the event routine calls after counting (a test's re-entry), or null.
using EventObserver = void (*)(uint64_t event);
void set_event_observer(EventObserver observer);

} // namespace nx::fixture
