// A stand-in for the game around the option-list hooks: guest memory at the
// fixed addresses the hooks read, two list objects with row items, the
// game's sound, highlight, focus and one-row step functions recording every
// call, and a scripted service table in place of the window and input.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/options/services.h"

#include <cstdint>
#include <map>
#include <vector>

namespace nx::options::fake {

inline constexpr uint64_t kObjects = 0x7210000000; // list objects and boxes live here
inline constexpr uint64_t kPadRecord = kObjects + 0x100;
inline constexpr uint64_t kList = kObjects + 0x1000;
inline constexpr uint64_t kListC = kObjects + 0x3000;
inline constexpr uint64_t kPage = kObjects + 0x6000;
inline constexpr uint64_t kItemTable = kObjects + 0x8000;
inline constexpr uint64_t kHighlight = 0x7000f00000; // the row items' highlight slot
inline constexpr uint64_t kReady = 0x7000f00010;

struct GuestCallRecord {
    uint64_t address;
    uint64_t x[6];
    float v[6];
};

// What the script answers and what the hooks asked of it.
struct Script {
    uint32_t query[8] = {};
    std::map<uint32_t, int64_t> control; // argument-0 reads
    std::vector<int32_t> capture;        // code 46 arguments, in order
};

Script& script();
std::vector<GuestCallRecord>& calls();
// How the fake one-row steps behave: scroll as the game does, or flip the
// first row between two values forever.
enum class StepMode { game, flip };
void set_step_mode(StepMode mode);

// Commits the memory, clears objects and records, points the pad word at
// the record (or at nothing), installs the script.
void reset(bool with_pad = true);
void uninstall();

uint8_t& byte_at(uint64_t address);
uint32_t& pad_word(uint64_t offset);
void set_float(uint64_t address, float value);

// The caller's context a stand-in passes to a hook; compare() checks that
// no hook changed it.
GuestContext& caller();
bool caller_unchanged();

// The pointer: position, inside flag; moves, clicks, wheel counted on.
void point(int32_t x, int32_t y, bool inside = true);
void move_to(int32_t x, int32_t y);
void click();
void wheel(int32_t delta);

size_t count_calls(uint64_t address);

} // namespace nx::options::fake
