// The game's story scripts count their waits in frames of its 30 Hz logic.
// When the program presents faster, the puzzle story task's interpreter asks
// before every instruction whether to run it: on presented frames that carry
// no 30 Hz tick it stops at the waits it recognises, and the long waits of
// known scripts count elapsed 30 Hz periods from the real frame time.
//
// The story task (X0 of the game's task function) and the fields read here:
// name (16 bytes at +0), position (u32 +24, an index of 32-bit code words),
// header (+464, a "FLW0" image), name area (+480), header table (+488), code
// (+496), phase (u32 +520), frame counter (u32 +528), wait counter (u32 +532).
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>
#include <span>

namespace nx::dev {

inline constexpr uint64_t kScriptHandlerTable = 0x7000ae7648;
inline constexpr uint64_t kScriptHandlerReturn = 0x7000272b4c;
inline constexpr uint64_t kStoryPauseByte = 0x7000d06360;
inline constexpr uint64_t kStoryModeByte = 0x7000d000c8;
inline constexpr uint64_t kStoryModeWord = 0x7000d00b54;

inline constexpr uint64_t kTaskPosition = 24;
inline constexpr uint64_t kTaskHeader = 464;
inline constexpr uint64_t kTaskNameArea = 480;
inline constexpr uint64_t kTaskCode = 496;
inline constexpr uint64_t kTaskPhase = 520;
inline constexpr uint64_t kTaskFrames = 528;
inline constexpr uint64_t kTaskWaitCounter = 532;

inline constexpr uint32_t kFrameWait = 0x00090008;

// What the interpreter does with the instruction at the task's position.
enum class ScriptStep : uint8_t {
    Execute,
    // Executes, and a still-waiting answer leaves the wait counter as it is.
    ExecuteUncounted,
    // Ends the task's turn for this frame.
    Yield,
    // The same, after storing the task as the game's current story task.
    YieldAsCurrent,
    // Ends the turn without counting a frame.
    YieldUncounted,
};

ScriptStep script_instruction_step(uint64_t task);

// Where the translated game asks.
struct PacingPoint {
    uint64_t guest_function;
    const char* point;
    const char* host_function;
};
inline constexpr PacingPoint kScriptPacingIslands[] = {
    {0x7000272b10, "interpreter loop, before the handler call; a yield ends the turn there",
     "script_instruction_step"},
    {0x7000272b10, "interpreter loop, at a yield", "yield_story_task"},
    {0x70002710c0, "after its own test", "stage_wait_test"},
};

// Ends the task's turn on `ctx` (X0 = the task) as the game's interpreter
// does for one of the yields: the frame counter goes up by 1 (not for
// YieldUncounted, which answers X8 = 8), X0 = 1, X8 = the new counter, X9 =
// the old one.
void yield_story_task(GuestContext* ctx, ScriptStep step);

// The recognised waits of the day-1 stage scripts: `first` asks for the
// opening wait only.
int puzzle_script_matches(uint64_t task, int first);
// The tutorial waits of the tutorial scripts and of the tutorial's entry.
int tutorial_script_wait(uint64_t task);
int enter_tutorial_wait(uint64_t task);

// The stage-wait test of the game (guest 0x70002710c0), after its own test
// answered `own`: the opening wait of a day-1 stage script also counts while
// a story task is current.
int stage_wait_test(int own);

// The rows that recognise one build of a script, filled from the game's
// story scripts for each build the program supports.

// A wait counted in 30 Hz periods from the frame time.
struct TimeScaledWaitRow {
    char name[16];
    uint32_t size_word;        // header u32 at +4
    uint32_t header_words[20]; // header u32 at +32 to +108
    uint32_t positions[2];
    uint32_t lengths[2];            // the wait length at each position
    uint32_t first;                 // the compared code range begins here
    std::span<const uint32_t> code; // and holds these words
};

// A wait in a named script where the task yields on frames without a tick.
struct HeaderWord {
    uint32_t offset;
    uint32_t value;
};
struct NamedWaitRow {
    const char* prefix; // the task name begins with it
    const char* suffix; // and ends with it (null: any end)
    int32_t phase;      // -1: any phase
    uint32_t first_position, last_position;
    std::span<const HeaderWord> header;
    int32_t code_from;              // the compared words start here, relative to the position
    std::span<const uint32_t> code; // the words there
    uint8_t needs_high_rate;
};

// A wait in a script known by its hash (FNV-1a 64 over its first
// `hashed_bytes`, size word + 240 when 0).
struct HashedWaitRow {
    const char* name;
    int32_t phase;
    uint32_t size_word;
    std::span<const HeaderWord> header;
    uint32_t first_position, last_position;
    uint32_t hashed_bytes;
    uint64_t hash;
    // The wait must be a frame wait whose preceding length n is above 0,
    // with the wait counter 1 to n - 1.
    uint8_t counted_wait;
    // While the wait counter is 0 the task yields without counting a frame.
    uint8_t uncounted_at_zero;
    // The hash leaves out the trailer's 0/1 flag byte, as the verified
    // story profiles do.
    uint8_t trailer_flag_left_out;
};

struct ScriptWaitTables {
    std::span<const TimeScaledWaitRow> time_scaled;
    std::span<const NamedWaitRow> named;
    std::span<const HashedWaitRow> hashed;
};
// The program's own rows, written at build time from nx/dev/script_waits.tsv
// by nx/dev/make_script_waits.py (empty while no build of the game's scripts
// is supported: the rules that need rows stay inert).
extern const ScriptWaitTables kBuiltInScriptWaits;
ScriptWaitTables script_wait_tables();
// Replaces the tables (null: the program's own again): tables the same
// generator wrote from rows of synthetic scripts, for tests and the probe.
void use_script_wait_tables(const ScriptWaitTables* tables);

// What the rules read of the frame: the 30 Hz tick flag, the last frame
// record (counter high, frame time's float bits low) and whether the
// presentation runs above 30 Hz. Null members: the real ones.
struct ScriptPacingInputs {
    uint32_t (*tick_due)();
    uint64_t (*last_frame_record)();
    int (*high_frame_rate)();
};
void set_script_pacing_inputs(const ScriptPacingInputs* inputs);

// Forgets every wait of the calling thread.
void clear_script_waits();

} // namespace nx::dev
