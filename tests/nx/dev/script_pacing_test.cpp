// The story script pacing against a test interpreter that runs synthetic
// "FLW0" scripts as the game's does: before each instruction it asks the
// pacing rules, then calls the operation's handler from the game's handler
// table (1 next instruction, 0 finished, 2 still waiting).
#include "nx/dev/puzzle_story_task.h"
#include "nx/dev/script_pacing.h"

#include "guest/guest_functions.h"
#include "nx/core/host_thread_state.h"
#include "nx/dev/guest_access.h"
#include "tests/support/child_process.h"
#include "tests/support/fixed_guest_pages.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

namespace nx::dev {
// Written by the program's own generator from the rows that
// make_pacing_scripts.py measured from its synthetic scripts.
extern const ScriptWaitTables kSyntheticScriptWaits;
} // namespace nx::dev

namespace {

using namespace nx::dev;
using nx::test::FixedGuestPages;
using nx::test::load;
using nx::test::store;

constexpr uint64_t kTasks = 0x7040000000;
constexpr uint64_t kTaskA = kTasks;
constexpr uint64_t kTaskB = kTasks + 0x1000; // the same fallback slot as A
constexpr uint64_t kScript = kTasks + 0x10000;
constexpr uint64_t kCodeOffset = 0x200;
constexpr uint64_t kNamesOffset = 0x100;
constexpr uint64_t kCode = kScript + kCodeOffset;
constexpr uint64_t kWaitHandler = 0x7000f00008;
constexpr uint64_t kNextHandler = 0x7000f0001d;
constexpr uint64_t kEndHandler = 0x7000f00000;

// The frame wait is done once the frames spent in it, this one included,
// reach the length its operand word gave.
void wait_handler(nx::GuestContext* ctx) {
    const uint64_t task = ctx->x[19];
    const uint64_t code = load<uint64_t>(task + kTaskCode);
    const uint32_t operand = load<uint32_t>(code + ctx->x[2] - 4);
    const uint32_t spent = load<uint32_t>(task + kTaskWaitCounter) + 1;
    EXPECT_EQ(ctx->x[20], kScriptHandlerTable);
    EXPECT_EQ(ctx->x[30], kScriptHandlerReturn);
    ctx->x[0] = spent >= (operand >> 16) ? 1 : 2;
}
void next_handler(nx::GuestContext* ctx) {
    ctx->x[0] = 1;
}
void end_handler(nx::GuestContext* ctx) {
    ctx->x[0] = 0;
}
const nx::fixture::GuestFunctions handlers{
    {kWaitHandler, &wait_handler}, {kNextHandler, &next_handler}, {kEndHandler, &end_handler}};

// One turn of the task: 1 when it yielded, 2 when its script finished.
int run_turn(uint64_t task) {
    nx::GuestContext c{};
    c.sp = kTasks + 0xf000;
    for (int guard = 0; guard < 64; ++guard) {
        const ScriptStep step = script_instruction_step(task);
        c.x[0] = task;
        if (step != ScriptStep::Execute && step != ScriptStep::ExecuteUncounted) {
            yield_story_task(&c, step);
            return 1;
        }
        const uint32_t position = load<uint32_t>(task + kTaskPosition);
        const uint32_t word = load<uint32_t>(load<uint64_t>(task + kTaskCode) + 4ull * position);
        c.x[2] = 4ull * position;
        c.x[19] = task;
        c.x[20] = kScriptHandlerTable;
        c.x[30] = kScriptHandlerReturn;
        call_game_function(&c, load<uint64_t>(kScriptHandlerTable + 8ull * (word & 0xffff)));
        const uint64_t answer = c.x[0];
        if (answer == 1) {
            store<uint32_t>(task + kTaskPosition, position + 1);
            store<uint32_t>(task + kTaskWaitCounter, 0);
            continue;
        }
        if (answer == 0) {
            store<uint32_t>(task + kTaskWaitCounter, 0);
            return 2;
        }
        if (step != ScriptStep::ExecuteUncounted)
            store<uint32_t>(task + kTaskWaitCounter, load<uint32_t>(task + kTaskWaitCounter) + 1);
        c.x[0] = task;
        yield_story_task(&c, ScriptStep::Yield);
        return 1;
    }
    ADD_FAILURE() << "the script never yields";
    return 2;
}

// The frame as the rules see it, set by each test.
uint32_t tick = 1;
uint64_t record = 0;
int high = 0;
const ScriptPacingInputs inputs{[] { return tick; }, [] { return record; }, [] { return high; }};

uint64_t frame_record(uint32_t frame, float seconds) {
    return (uint64_t{frame} << 32) | std::bit_cast<uint32_t>(seconds);
}

struct ScriptPacing : ::testing::Test {
    FixedGuestPages tasks{kTasks, 0x20000};
    FixedGuestPages table{0x7000ae0000, 0x10000};
    FixedGuestPages story_globals{0x7003190000, 0x10000};
    FixedGuestPages event_globals{0x7000d00000, 0x10000};

    void SetUp() override {
        ASSERT_TRUE(tasks.ok() && table.ok() && story_globals.ok() && event_globals.ok());
        std::memset(reinterpret_cast<void*>(kTasks), 0, 0x20000);
        store<uint64_t>(kScriptHandlerTable + 8 * 8, kWaitHandler);
        store<uint64_t>(kScriptHandlerTable + 8 * 29, kNextHandler);
        store<uint64_t>(kScriptHandlerTable + 8 * 0, kEndHandler);
        clear_script_waits();
        tick = 1;
        high = 0;
        set_script_pacing_inputs(&inputs);
        use_script_wait_tables(nullptr);
    }
    void TearDown() override {
        set_script_pacing_inputs(nullptr);
        use_script_wait_tables(nullptr);
        clear_script_waits();
    }

    // One of the synthetic scripts at the script's address, with the rows
    // measured from them in force.
    static void load_script(const char* file) {
        std::ifstream in(nx::test::executable_folder() / "pacing-script-fixture" / file,
                         std::ios::binary);
        const std::vector<char> image((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
        ASSERT_FALSE(image.empty()) << file;
        ASSERT_LE(image.size(), 0x1000u);
        std::memcpy(reinterpret_cast<void*>(kScript), image.data(), image.size());
        use_script_wait_tables(&kSyntheticScriptWaits);
    }
    // The script with a 60-frame wait at position 1, a time-scaled row.
    static void write_wait_script() { load_script("wait_script.bin"); }
    static void place_task(uint64_t task, const char* name, uint32_t phase) {
        std::memset(reinterpret_cast<void*>(task), 0, 0x300);
        std::strncpy(reinterpret_cast<char*>(task), name, 16);
        store<uint64_t>(task + kTaskHeader, kScript);
        store<uint64_t>(task + kTaskNameArea, kScript + kNamesOffset);
        store<uint64_t>(task + kTaskCode, kCode);
        store<uint32_t>(task + kTaskPhase, phase);
    }

    // Runs the tasks, frame after frame, from `first_frame` at `fps` (ticks
    // as the 30 Hz clock gives them) until all have finished: the frames.
    static int frames_until_done(std::initializer_list<uint64_t> run, double fps,
                                 uint32_t first_frame = 1) {
        std::vector<bool> done(run.size(), false);
        const float seconds = static_cast<float>(1.0 / fps);
        double clock = 0;
        for (int frame = 0; frame < 4000; ++frame) {
            const double before = std::floor(clock * 30 + 1e-9);
            clock += 1.0 / fps;
            tick = std::floor(clock * 30 + 1e-9) > before || fps <= 30 ? 1 : 0;
            high = fps > 30 ? 1 : 0;
            record = frame_record(first_frame + static_cast<uint32_t>(frame), seconds);
            size_t i = 0;
            bool all = true;
            for (uint64_t task : run) {
                if (!done[i]) done[i] = run_turn(task) == 2;
                all = all && done[i];
                ++i;
            }
            if (all) return frame + 1;
        }
        return -1;
    }
};

TEST_F(ScriptPacing, ASixtyFrameWaitTakesTwoSecondsAtEveryRate) {
    write_wait_script();
    for (double fps : {30.0, 60.0, 144.0}) {
        clear_script_waits();
        place_task(kTaskA, "pzl_02_03_0000", 5);
        store<uint64_t>(kCurrentStoryTaskWord, 0);
        const int frames = frames_until_done({kTaskA}, fps);
        ASSERT_GT(frames, 0) << fps;
        EXPECT_NEAR(frames / fps, 2.0, 2.0 / 30) << "at " << fps << " fps: " << frames;
        // The generic rule would keep 30 Hz time too, but its yields make the
        // task the current one: the row's counting held this wait.
        EXPECT_EQ(load<uint64_t>(kCurrentStoryTaskWord), 0u) << fps;
    }
}

TEST_F(ScriptPacing, WithoutARowTheGenericRuleHoldsTheFrameWait) {
    // The same script not in the table: the generic rule holds the frame
    // wait on frames without a tick, which keeps it at 30 Hz time too.
    write_wait_script();
    use_script_wait_tables(nullptr);
    place_task(kTaskA, "pzl_02_03_0000", 5);
    store<uint64_t>(kCurrentStoryTaskWord, 0);
    const int frames = frames_until_done({kTaskA}, 60.0);
    EXPECT_NEAR(frames / 60.0, 2.0, 2.0 / 30);
    EXPECT_EQ(load<uint64_t>(kCurrentStoryTaskWord), kTaskA);
}

TEST_F(ScriptPacing, StaleSlotsDoNotStopTwoLiveWaits) {
    write_wait_script();
    // Slots of tasks that ended long ago fill the table.
    nx::ScriptWaitSlot* slots = nx::host_thread_state().script_waits;
    for (uint32_t i = 0; i < nx::kScriptWaitSlots; ++i)
        slots[i] = {
            kTasks + 0x8000 + 0x10 * i, kScript, kCode, frame_record(5, 1 / 30.f), 1, 7, 0.25};
    ASSERT_EQ((kTaskA >> 4) % 16, (kTaskB >> 4) % 16);
    place_task(kTaskA, "pzl_02_03_0000", 5);
    place_task(kTaskB, "pzl_02_03_0000", 5);
    store<uint64_t>(kCurrentStoryTaskWord, 0);
    const int frames = frames_until_done({kTaskA, kTaskB}, 144.0, 1000);
    ASSERT_GT(frames, 0) << "a wait never ended";
    EXPECT_NEAR(frames / 144.0, 2.0, 2.0 / 30);
    EXPECT_EQ(load<uint64_t>(kCurrentStoryTaskWord), 0u)
        << "the row's counting, not the generic rule";
}

TEST_F(ScriptPacing, AnUnusableFrameTimeClearsTheSlot) {
    write_wait_script();
    for (float bad :
         {-1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        clear_script_waits();
        place_task(kTaskA, "pzl_02_03_0000", 5);
        tick = 1;
        high = 1;
        record = frame_record(10, 1 / 144.f);
        ASSERT_EQ(run_turn(kTaskA), 1);
        ASSERT_EQ(run_turn(kTaskA), 1) << "the same frame: held";
        const nx::ScriptWaitSlot* slots = nx::host_thread_state().script_waits;
        auto held = [&] {
            for (uint32_t i = 0; i < nx::kScriptWaitSlots; ++i)
                if (slots[i].task == kTaskA) return true;
            return false;
        };
        ASSERT_TRUE(held());
        tick = 0;
        record = frame_record(11, bad);
        EXPECT_EQ(script_instruction_step(kTaskA), ScriptStep::YieldAsCurrent)
            << "the generic rule holds the wait";
        EXPECT_FALSE(held()) << bad;
    }
}

TEST_F(ScriptPacing, GenericRulesByWordAndCounter) {
    struct Case {
        uint32_t word, counter;
        uint8_t mode_byte;
        uint32_t mode_word;
        int high_rate;
        ScriptStep want;
    };
    const Case cases[] = {
        {0x30000008, 3, 2, 0, 1, ScriptStep::YieldAsCurrent},
        {0x30000008, 3, 5, 0, 1, ScriptStep::ExecuteUncounted},
        {0x30000008, 1, 5, 0, 1, ScriptStep::YieldAsCurrent},
        {0x00120008, 11, 0, 0, 1, ScriptStep::YieldAsCurrent},
        {0x00120008, 12, 0, 0, 1, ScriptStep::Execute},
        {0x20000008, 0, 0, 0, 1, ScriptStep::Execute},
        {0x30010008, 3, 0, 0, 1, ScriptStep::YieldAsCurrent},
        {0x30010008, 4, 0, 0, 1, ScriptStep::Execute},
        {0x30020008, 3, 0, 0, 1, ScriptStep::Execute},
        {0x004f0008, 5, 0, 1, 1, ScriptStep::Execute},
        {0x004f0008, 5, 0, 2, 1, ScriptStep::YieldAsCurrent},
        {kFrameWait, 1, 0, 0, 1, ScriptStep::YieldAsCurrent},
        {kFrameWait, 0, 0, 0, 1, ScriptStep::Execute},
        // Without high-rate presentation no generic rule applies.
        {0x30000008, 3, 2, 0, 0, ScriptStep::Execute},
        {kFrameWait, 1, 0, 0, 0, ScriptStep::Execute},
    };
    place_task(kTaskA, "story_day_03", 4);
    tick = 0;
    for (const Case& c : cases) {
        store<uint32_t>(kCode, c.word);
        store<uint32_t>(kTaskA + kTaskWaitCounter, c.counter);
        store<uint8_t>(kStoryModeByte, c.mode_byte);
        store<uint32_t>(kStoryModeWord, c.mode_word);
        high = c.high_rate;
        EXPECT_EQ(script_instruction_step(kTaskA), c.want)
            << std::hex << c.word << " at " << std::dec << c.counter;
    }
    // Through the interpreter: a generic yield makes the task the game's
    // current story task.
    store<uint64_t>(kCurrentStoryTaskWord, 0);
    store<uint32_t>(kCode, 0x00120008);
    store<uint32_t>(kTaskA + kTaskWaitCounter, 5);
    high = 1;
    ASSERT_EQ(run_turn(kTaskA), 1);
    EXPECT_EQ(load<uint64_t>(kCurrentStoryTaskWord), kTaskA);
    EXPECT_EQ(load<uint32_t>(kTaskA + kTaskWaitCounter), 5u) << "held, not run";
    // On a tick, and while the story pause bit is set, the script runs as written.
    store<uint32_t>(kCode, kFrameWait);
    store<uint32_t>(kTaskA + kTaskWaitCounter, 1);
    high = 1;
    tick = 1;
    EXPECT_EQ(script_instruction_step(kTaskA), ScriptStep::Execute);
    tick = 0;
    store<uint8_t>(kStoryPauseByte, 1);
    EXPECT_EQ(script_instruction_step(kTaskA), ScriptStep::Execute);
}

TEST_F(ScriptPacing, NamedScriptsAreKnownByTheirRows) {
    // A 5-frame wait at position 1 under header word +72 = 77; its rows: the
    // hash, Python's, of story_day_09 (a counted wait) and pzl_00_00_dead
    // (uncounted at 0), and lg_te_en's code words from the word before.
    load_script("named_script.bin");
    const uint32_t opening = load<uint32_t>(kCode);
    tick = 0;
    high = 1;
    struct Case {
        const char* name;
        uint32_t phase, counter;
        ScriptStep want;
    };
    const Case cases[] = {
        {"story_day_09", 0, 2, ScriptStep::Yield},
        {"story_day_09", 0, 4, ScriptStep::Yield},
        {"story_day_09", 0, 5, ScriptStep::YieldAsCurrent}, // past the row: the generic rule
        {"story_day_09", 0, 0, ScriptStep::Execute},        // not begun: the generic rule runs it
        {"story_day_09", 1, 2, ScriptStep::YieldAsCurrent}, // another phase: the generic rule
        {"pzl_00_00_dead", 2, 0, ScriptStep::YieldUncounted},
        {"pzl_00_00_dead", 2, 3, ScriptStep::Yield},
        {"lg_te_en", 74, 0, ScriptStep::Execute}, // 0x1e001d is not the word before it
    };
    for (const Case& c : cases) {
        place_task(kTaskA, c.name, c.phase);
        store<uint32_t>(kTaskA + kTaskPosition, 1);
        store<uint32_t>(kTaskA + kTaskWaitCounter, c.counter);
        EXPECT_EQ(script_instruction_step(kTaskA), c.want) << c.name << " at " << c.counter;
    }
    // The code rows compare from the word before the wait.
    store<uint32_t>(kCode, 0x1e001d);
    place_task(kTaskA, "lg_te_en", 74);
    store<uint32_t>(kTaskA + kTaskPosition, 1);
    EXPECT_EQ(script_instruction_step(kTaskA), ScriptStep::Yield);
    // A script that differs by one byte is another build.
    store<uint32_t>(kCode, opening);
    store<uint8_t>(kScript + 200, 1);
    place_task(kTaskA, "story_day_09", 0);
    store<uint32_t>(kTaskA + kTaskPosition, 1);
    store<uint32_t>(kTaskA + kTaskWaitCounter, 2);
    EXPECT_EQ(script_instruction_step(kTaskA), ScriptStep::YieldAsCurrent);
    // Without high-rate presentation only the named rows hold.
    high = 0;
    EXPECT_EQ(script_instruction_step(kTaskA), ScriptStep::Execute);
}

TEST_F(ScriptPacing, AHashedRowLeavesTheTrailersFlagByteOut) {
    // The puzzle checks' story script, its row hashed as the verified story
    // profiles are: the trailer's 0/1 byte may change, no other byte may.
    load_script("story_script.bin");
    std::ifstream in(nx::test::executable_folder() / "pacing-script-fixture" /
                     "story_flag_byte.txt");
    uint32_t flag = 0;
    ASSERT_TRUE(in >> flag);
    place_task(kTaskA, "story_day_01", 0);
    tick = 0;
    high = 1;
    EXPECT_EQ(script_instruction_step(kTaskA), ScriptStep::Yield);
    store<uint8_t>(kScript + flag, load<uint8_t>(kScript + flag) ^ 1);
    EXPECT_EQ(script_instruction_step(kTaskA), ScriptStep::Yield) << "the flag byte is left out";
    store<uint8_t>(kScript + 230, load<uint8_t>(kScript + 230) ^ 1);
    EXPECT_EQ(script_instruction_step(kTaskA), ScriptStep::Execute) << "another build";
}

// A "pzl_01_0…1_start" image whose opening wait stands at position 4.
struct StageScript : ScriptPacing {
    void SetUp() override {
        ScriptPacing::SetUp();
        store<uint32_t>(kScript + 4, 0x400);
        store<uint32_t>(kScript + 8, 0x30574c46);
        store<uint32_t>(kScript + 16, 3);
        store<uint32_t>(kScript + 36, 32);
        store<uint32_t>(kScript + 40, 2);
        store<uint32_t>(kScript + 44, kNamesOffset);
        store<uint32_t>(kScript + 64, 2);
        store<uint32_t>(kScript + 68, 4);
        store<uint32_t>(kScript + 72, 32);
        store<uint32_t>(kScript + 76, kCodeOffset);
        store<uint32_t>(kScript + kNamesOffset + 32 + 24, 0);
        store<uint32_t>(kScript + kNamesOffset + 64 + 24, 12);
        const uint32_t code[] = {29, 29, kFrameWait, 29, 0x190008, 0x1001d, kFrameWait, 0x1a0008};
        std::memcpy(reinterpret_cast<void*>(kCode), code, sizeof code);
        place_task(kTaskA, "pzl_01_01_start", 0);
        store<uint32_t>(kTaskA + kTaskPosition, 4);
    }
};

TEST_F(StageScript, TheOpeningWaitIsRecognised) {
    EXPECT_EQ(puzzle_script_matches(kTaskA, 1), 1);
    for (uint32_t at : {2u, 3u, 5u, 6u, 7u}) {
        const uint32_t saved = load<uint32_t>(kCode + 4 * at);
        store<uint32_t>(kCode + 4 * at, saved ^ 0x10000);
        EXPECT_EQ(puzzle_script_matches(kTaskA, 1), 0) << "word " << at;
        store<uint32_t>(kCode + 4 * at, saved);
    }
    store<uint32_t>(kTaskA + kTaskPhase, 1);
    EXPECT_EQ(puzzle_script_matches(kTaskA, 1), 0) << "another phase";
}

TEST_F(StageScript, ANamedWaitYieldsWithoutBecomingTheCurrentTask) {
    store<uint32_t>(kTaskA + kTaskPosition, 6);
    store<uint64_t>(kCurrentStoryTaskWord, 0x1234);
    tick = 0;
    high = 0; // named waits hold on every frame without a tick
    ASSERT_EQ(script_instruction_step(kTaskA), ScriptStep::Yield);
    ASSERT_EQ(run_turn(kTaskA), 1);
    EXPECT_EQ(load<uint64_t>(kCurrentStoryTaskWord), 0x1234u) << "through the interpreter";
    store<uint32_t>(kTaskA + kTaskFrames, 41);
    nx::GuestContext c{};
    c.x[0] = kTaskA;
    yield_story_task(&c, ScriptStep::Yield);
    EXPECT_EQ(load<uint64_t>(kCurrentStoryTaskWord), 0x1234u);
    EXPECT_EQ(c.x[0], 1u);
    EXPECT_EQ(c.x[8], 42u);
    EXPECT_EQ(c.x[9], 41u);
    EXPECT_EQ(load<uint32_t>(kTaskA + kTaskFrames), 42u);
    c.x[0] = kTaskA;
    yield_story_task(&c, ScriptStep::YieldAsCurrent);
    EXPECT_EQ(load<uint64_t>(kCurrentStoryTaskWord), kTaskA);

    // The game's stage-wait test: the opening wait counts while a task is current.
    store<uint32_t>(kTaskA + kTaskPosition, 4);
    EXPECT_EQ(stage_wait_test(0), 1);
    store<uint64_t>(kCurrentStoryTaskWord, 0);
    EXPECT_EQ(stage_wait_test(0), 0);
    EXPECT_EQ(stage_wait_test(1), 1);
}

} // namespace
