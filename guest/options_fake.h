// A stand-in for the game around the option-list hooks: guest memory at the
// fixed addresses the hooks read, two list objects with row items, the
// game's sound, highlight, focus and one-row step functions recording every
// call, and a scripted service table in place of the window and input.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/options/services.h"

#include <cstdint>
#include <initializer_list>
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
// A stand-in's call, with its argument registers, into calls().
void record(uint64_t address, const GuestContext* ctx);

// What the menus' 30 Hz gates read; reset() makes it a 30 Hz frame.
GateInputs& gates();

// The choice screen: the object, a second one whose release must not count,
// and the game's functions around the hooks. The state step, the list
// interaction (its own Up and Down with sound 3002, then the pointer hook
// when Down was not applied, then Confirm and 0x4008 as the game acts; the
// opening runs to counter 20, the closing to 12, then the sub-objects are
// released) and the release of the sub-objects each call their hooks where
// the game's do.
inline constexpr uint64_t kScreen = kObjects + 0x9000;
inline constexpr uint64_t kOtherScreen = kObjects + 0xa000;
inline constexpr uint64_t kScreenReset = 0x70000acfd0;
inline constexpr uint64_t kScreenStep = 0x70000ad160;
inline constexpr uint64_t kScreenInteract = 0x70000ad2d0;
inline constexpr uint64_t kScreenRelease = 0x70000ace60;
inline constexpr uint32_t kScreenInput = 0;     // the lists' input sub-state
inline constexpr uint32_t kScreenOpenedAt = 20; // the opening's last count
inline constexpr uint32_t kScreenClosedAt = 12; // the closing's last count

uint32_t& screen_word(uint64_t offset, uint64_t screen = kScreen);
float screen_float(uint64_t offset, uint64_t screen = kScreen);
// Runs one of the screen functions on the caller's context, X0 = screen.
void run_screen(uint64_t function, uint64_t screen = kScreen);
// The rows the game confirmed and the times it went back, in order.
std::vector<int32_t>& screen_confirmed();
int& screen_backs();

// The game's pad query of one player and its list rebuild. The rebuild
// records its call, scribbles over every register and, when asked, writes
// `rebuilt_ids` as the new list.
inline constexpr uint64_t kIdList = kObjects + 0xb000;
inline constexpr uint64_t kIdArray = kObjects + 0xb100;
inline constexpr uint64_t kPadQuery = 0x70002ff800;
inline constexpr uint64_t kRebuild = 0x70002fdd80;
// Points the list word at a record of `ids` (or at nothing).
void set_id_list(std::initializer_list<uint32_t> ids, bool present = true);
// begin and end as given, for lists the game never builds.
void set_id_list_bounds(uint64_t begin, uint64_t end);
std::vector<uint32_t>& rebuilt_ids();
bool& rebuild_rewrites();
// The query's own code: the X0 it saw after the hook and the ids it read.
struct PadQuerySeen {
    uint64_t x0 = 0;
    size_t ids = 0;
};
PadQuerySeen& pad_query_seen();
// Clears the screens, the id list and what the stand-ins saw (reset() does).
void reset_screens();

} // namespace nx::options::fake
