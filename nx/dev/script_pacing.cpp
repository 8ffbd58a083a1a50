/*
 * Decides, before each story script instruction, whether the task runs it or ends its turn for the
 * presented frame. script_instruction_step takes one snapshot of the task and tries its rules in
 * order: time-scaled waits on every frame, then, only when no 30 Hz tick is due, known scripts and
 * at last the generic wait words. yield_story_task then carries out a yield on the task and the
 * registers. Fractions of a 30 Hz period are kept between frames in the calling thread's wait
 * slots. Scripts are recognised by exact words and positions, and whatever is not recognised
 * simply executes.
 */
#include "nx/dev/script_pacing.h"

#include "nx/dev/guest_access.h"
#include "nx/dev/puzzle_story_task.h"
#include "nx/dev/story_script.h"

#include "nx/core/host_thread_state.h"
#include "nx/core/quiet_read.h"
#include "nx/nvn/queue/present_pacing.h"
#include "nx/pace/clock.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace nx::dev {
namespace {

constexpr uint32_t kScriptTag = 0x30574c46; // "FLW0"
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325;
constexpr uint64_t kFnvPrime = 0x100000001b3;
constexpr double kPeriodsPerSecond = 30.0;
// Measured in periods. Frame times that add up to 0.99999995 periods still count as one whole
// period instead of costing another frame.
constexpr double kWholeSlack = 1e-7;

// Both pointers are borrowed, and null selects the program's own source. The release store and
// acquire load make the contents visible to a thread that sees the pointer.
std::atomic<const ScriptWaitTables*> tables_seam{nullptr};
std::atomic<const ScriptPacingInputs*> inputs_seam{nullptr};

uint32_t tick_due_now() {
    // Each input falls back by itself, so a caller can replace one member and leave the others
    // null.
    const ScriptPacingInputs* in = inputs_seam.load(std::memory_order_acquire);
    return in && in->tick_due ? in->tick_due() : pace::tick_due();
}
uint64_t frame_record_now() {
    const ScriptPacingInputs* in = inputs_seam.load(std::memory_order_acquire);
    return in && in->last_frame_record ? in->last_frame_record() : pace::last_frame_record();
}
bool high_rate_now() {
    const ScriptPacingInputs* in = inputs_seam.load(std::memory_order_acquire);
    return (in && in->high_frame_rate ? in->high_frame_rate()
                                      : nvn::is_high_frame_rate_presentation()) == 1;
}

// The record packs two values: 0x000000073c888889 is frame counter 7 with a frame time of about
// 1/60 s.
uint32_t record_counter(uint64_t record) {
    return static_cast<uint32_t>(record >> 32);
}
float record_time(uint64_t record) {
    return std::bit_cast<float>(static_cast<uint32_t>(record));
}

// The task's view, read once per instruction.
struct Task {
    uint64_t address;
    // One byte longer than the name field. read_task clears it and fills only 16 bytes, so a name
    // without a terminator still ends for the string functions.
    char name[17];
    uint32_t position, phase, counter;
    uint64_t header, names, code;
    uint32_t word;
};

bool read_task(uint64_t address, Task* t) {
    std::memset(t, 0, sizeof *t);
    t->address = address;
    if (address == 0 || !read_guest_quietly(address, t->name, 16)) return false;
    t->position = guest_u32(address + kTaskPosition);
    t->phase = guest_u32(address + kTaskPhase);
    t->counter = guest_u32(address + kTaskWaitCounter);
    t->header = guest_u64(address + kTaskHeader);
    t->names = guest_u64(address + kTaskNameArea);
    t->code = guest_u64(address + kTaskCode);
    // Position counts 32-bit words: position 8 reads the code at +32. Without a code area or a
    // readable word the task is treated as unrecognised.
    return t->code != 0 && read_guest_quietly(t->code + 4ull * t->position, t->word);
}

uint32_t header_u32(const Task& t, uint64_t offset) {
    return guest_u32(t.header + offset);
}
// The code word at position + delta, or a value no rule asks for.
uint32_t code_at(const Task& t, int64_t delta) {
    // Signed arithmetic, so position 1 with delta -2 gives -1 and the no-match value rather than a
    // wrapped address.
    const int64_t at = static_cast<int64_t>(t.position) + delta;
    uint32_t w = 0xffffffff;
    if (at < 0 || !read_guest_quietly(t.code + 4ull * static_cast<uint64_t>(at), w))
        return 0xffffffff;
    return w;
}
// The range starts at from, relative to the task's position. An empty list matches, which lets a
// row do without a code comparison.
bool code_is(const Task& t, int64_t from, std::span<const uint32_t> words) {
    for (size_t i = 0; i < words.size(); ++i)
        if (code_at(t, from + static_cast<int64_t>(i)) != words[i]) return false;
    return true;
}

bool starts_with(const char* name, const char* prefix) {
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}
bool ends_with(const char* name, const char* suffix) {
    const size_t n = std::strlen(name), m = std::strlen(suffix);
    return n >= m && std::strcmp(name + n - m, suffix) == 0;
}

// The operation is in the low 16 bits. kFrameWait, 0x00090008, is therefore one of these words,
// with 9 in its upper half.
bool is_operation_8(uint32_t word) {
    return (word & 0xffff) == 8;
}

// Entry k of a header's name table: its start position.
uint32_t entry_start(uint64_t names, uint32_t k) {
    // Entries are 32 bytes each and begin 32 bytes into the table, with the start position at +24
    // of an entry. Entry 1 is read at names + 88.
    return guest_u32(names + 32 + 32ull * k + 24);
}
bool entry_name_is(uint64_t names, uint32_t k, const char* name) {
    char entry[17] = {};
    return read_guest_quietly(names + 32 + 32ull * k, entry, 16) &&
           std::strncmp(entry, name, 16) == 0;
}

// Gives 0 when the bytes cannot be read, which the caller compares like any other hash; a row must
// therefore not use 0 as its hash.
uint64_t fnv1a(uint64_t address, uint32_t bytes) {
    std::vector<uint8_t> image(bytes);
    if (!read_guest_quietly(address, image.data(), image.size())) return 0;
    uint64_t h = kFnvBasis;
    for (uint8_t b : image) h = (h ^ b) * kFnvPrime;
    return h;
}

bool header_words_are(const Task& t, std::span<const HeaderWord> words) {
    for (const HeaderWord& w : words)
        if (header_u32(t, w.offset) != w.value) return false;
    return true;
}

// --- Time-scaled waits ---

ScriptWaitSlot* slot_of(ScriptWaitSlot* slots, uint64_t task) {
    for (uint32_t i = 0; i < kScriptWaitSlots; ++i)
        if (slots[i].task == task) return &slots[i];
    return nullptr;
}

// A slot is free when nobody holds it, or when its holder was last advanced
// before the previous frame: a task that ended never gives its slot back,
// and two live tasks sharing the fallback slot would reset each other's
// fraction every frame.
ScriptWaitSlot* free_slot(ScriptWaitSlot* slots, uint32_t counter) {
    for (uint32_t i = 0; i < kScriptWaitSlots; ++i) {
        const uint32_t last = record_counter(slots[i].frame_record);
        // At frame 100 a slot last advanced at 98 is free, while one advanced at 99 may belong to
        // a task not yet asked in this frame.
        if (slots[i].task == 0 || last + 1 < counter) return &slots[i];
    }
    return nullptr;
}

// Finds the row for exactly this script and wait. A failed comparison moves on to the next row, so
// several builds of a script can be listed under one name. The length belongs to whichever of the
// two positions the task is at.
const TimeScaledWaitRow* time_scaled_row(const Task& t, std::span<const TimeScaledWaitRow> rows,
                                         uint32_t* length) {
    for (const TimeScaledWaitRow& row : rows) {
        if (std::strncmp(t.name, row.name, 16) != 0) continue;
        int k = -1;
        for (int i = 0; i < 2; ++i)
            if (row.positions[i] == t.position) k = i;
        if (k < 0 || header_u32(t, 4) != row.size_word) continue;
        bool same = true;
        for (uint32_t i = 0; i < 20 && same; ++i)
            same = header_u32(t, 32 + 4ull * i) == row.header_words[i];
        // row.first is absolute and code_is wants a relative start: with first 100 and position
        // 110 the comparison begins at -10.
        if (!same || !code_is(t, static_cast<int64_t>(row.first) - t.position, row.code)) continue;
        *length = row.lengths[k];
        return &row;
    }
    return nullptr;
}

// NotApplied leaves the decision to the later rules; Yield and Executed settle it.
enum class Scaled { NotApplied, Yield, Executed };

// Advances a long wait by real time. Each frame adds its share of a 30 Hz period to the slot's
// fraction. Below one whole period the task yields; otherwise the wait counter is raised by the
// periods beyond the first and the instruction runs. At 1/60 s a frame adds 0.5, so the
// instruction runs on every second frame.
Scaled time_scaled_wait(const Task& t, std::span<const TimeScaledWaitRow> rows) {
    if (!is_operation_8(t.word) || t.phase != 5) return Scaled::NotApplied;
    ScriptWaitSlot* slots = host_thread_state().script_waits;
    ScriptWaitSlot* own = slot_of(slots, t.address);
    uint32_t length = 0;
    if (!time_scaled_row(t, rows, &length)) {
        // The task has left its known wait, so the slot is given up and no old fraction reaches
        // the next one.
        if (own) *own = {};
        return Scaled::NotApplied;
    }
    const uint64_t record = frame_record_now();
    const uint32_t frame = record_counter(record);
    const float seconds = record_time(record);
    const uint32_t u = t.counter;
    // Without a usable frame time the wait falls back to the other rules. Refusing u above length
    // also keeps length - u below from wrapping.
    if (frame == 0 || !std::isfinite(seconds) || seconds < 0 || u > length) {
        if (own) *own = {};
        return Scaled::NotApplied;
    }
    ScriptWaitSlot* slot = own ? own : free_slot(slots, frame);
    if (!slot) slot = &slots[(t.address >> 4) % kScriptWaitSlots];
    // The wait is just starting: the instruction is left to the other rules, and the slot expects
    // to find the counter at 1 next time.
    if (u == 0) {
        *slot = {t.address, t.header, t.code, record, t.position, 1, 0.0};
        return Scaled::NotApplied;
    }
    double fraction = 0;
    if (slot->task == t.address && slot->header == t.header && slot->code == t.code &&
        slot->position == t.position && slot->counter == u) {
        // This frame's time has already been added, so a second question in the same frame must
        // not add it again.
        if (record_counter(slot->frame_record) == frame) return Scaled::Yield;
        fraction = slot->fraction;
    } else {
        *slot = {t.address, t.header, t.code, record, t.position, u, 0.0};
    }
    const double periods = std::fma(static_cast<double>(seconds), kPeriodsPerSecond, fraction);
    const double whole = std::floor(periods + kWholeSlack);
    // The slack can make whole slightly larger than periods; the clamp keeps the carried fraction
    // from going negative.
    slot->fraction = std::max(0.0, periods - whole);
    slot->frame_record = record;
    if (whole < 1) {
        slot->counter = u;
        return Scaled::Yield;
    }
    const double room = static_cast<double>(length - u);
    // One period is left for the instruction about to run, and the rest is capped at the wait's
    // end. With 3 whole periods, u = 10 and length 11, added is 1 and not 2.
    const uint32_t added = static_cast<uint32_t>(std::min(whole - 1, room));
    guest_store<uint32_t>(t.address + kTaskWaitCounter, u + added);
    // The value expected after the instruction has counted its own period. If the counter differs
    // next time, the slot starts over with fraction 0.
    slot->counter = u + added + 1;
    return Scaled::Executed;
}

// --- Named scripts ---

bool named_row_matches(const Task& t, const NamedWaitRow& row, bool high_rate) {
    if (row.needs_high_rate && !high_rate) return false;
    if (!starts_with(t.name, row.prefix) || (row.suffix && !ends_with(t.name, row.suffix)))
        return false;
    if (row.phase >= 0 && t.phase != static_cast<uint32_t>(row.phase)) return false;
    if (t.position < row.first_position || t.position > row.last_position) return false;
    return header_words_are(t, row.header) && code_is(t, row.code_from, row.code);
}

// Yield, YieldUncounted, or Execute when no row matches.
ScriptStep hashed_row_step(const Task& t, const HashedWaitRow& row) {
    if (std::strncmp(t.name, row.name, 16) != 0 ||
        (row.phase >= 0 && t.phase != static_cast<uint32_t>(row.phase)) ||
        header_u32(t, 4) != row.size_word || !header_words_are(t, row.header) ||
        t.position < row.first_position || t.position > row.last_position)
        return ScriptStep::Execute;
    if (row.counted_wait) {
        // The word before the wait holds 29 in its low half and the length n in its upper half:
        // 0x0014001d gives n = 20, so counters 1 to 19 pass.
        const uint32_t n = code_at(t, -1) >> 16;
        if (t.word != kFrameWait || (code_at(t, -1) & 0xffff) != 29 || n == 0 || t.counter < 1 ||
            t.counter >= n)
            return ScriptStep::Execute;
    }
    // A row with hashed_bytes 0 and size word 1000 hashes 1240 bytes.
    const uint32_t bytes = row.hashed_bytes ? row.hashed_bytes : row.size_word + 240;
    uint64_t hash = 0;
    if (row.trailer_flag_left_out) {
        std::vector<uint8_t> image(bytes);
        if (!read_guest_quietly(t.header, image.data(), image.size())) return ScriptStep::Execute;
        // The shape is read from the script itself, then given the row's byte count so that the
        // hash covers the range the row was made for.
        ScriptShape shape = shape_of_script(image.data(), image.size());
        shape.hashed_bytes = bytes;
        if (hash_story_script(image.data(), image.size(), shape, &hash) != nullptr)
            return ScriptStep::Execute;
    } else {
        hash = fnv1a(t.header, bytes);
    }
    if (hash != row.hash) return ScriptStep::Execute;
    return row.uncounted_at_zero && t.counter == 0 ? ScriptStep::YieldUncounted : ScriptStep::Yield;
}

// The first rule that answers wins. Hashed rows are tried only at the high rate; the built-in
// script rules and the named rows also apply below it, except for named rows that ask for the high
// rate.
ScriptStep named_script_step(const Task& t, const ScriptWaitTables& tables, bool high_rate) {
    if (high_rate) {
        for (const HashedWaitRow& row : tables.hashed)
            if (const ScriptStep s = hashed_row_step(t, row); s != ScriptStep::Execute) return s;
    }
    if (puzzle_script_matches(t.address, 0) || tutorial_script_wait(t.address) ||
        enter_tutorial_wait(t.address))
        return ScriptStep::Yield;
    for (const NamedWaitRow& row : tables.named)
        if (named_row_matches(t, row, high_rate)) return ScriptStep::Yield;
    return ScriptStep::Execute;
}

// --- Generic rules ---

bool is_one_of(uint32_t value, std::initializer_list<uint32_t> values) {
    for (uint32_t v : values)
        if (v == value) return true;
    return false;
}

// Rules by instruction word alone, for scripts no row knows. In each case counter 0 executes, so a
// wait gets its first run before any frame is held back.
ScriptStep generic_step(const Task& t) {
    const uint32_t u = t.counter;
    const uint32_t w = t.word;
    if (w == kFrameWait) return u > 0 ? ScriptStep::YieldAsCurrent : ScriptStep::Execute;
    if (!is_operation_8(w)) return ScriptStep::Execute;
    bool yield = false;
    switch (w) {
    case 0x30000008:
        if (u == 1 || u == 2)
            yield = true;
        else if (u >= 3) {
            // From counter 3 on the mode byte decides: the listed modes yield, any other runs the
            // instruction without counting the frame.
            if (!is_one_of(guest_u8(kStoryModeByte), {2, 3, 4, 6, 7, 8}))
                return ScriptStep::ExecuteUncounted;
            yield = true;
        }
        break;
    case 0x00120008:
    case 0x00130008:
    case 0x00150008:
    case 0x00170008:
    case 0x00180008:
    case 0x003e0008:
    case 0x003f0008:
    case 0x20000008:
        yield = u >= 1 && u <= 11;
        break;
    case 0x30010008:
        yield = u >= 1 && u <= 3;
        break;
    case 0x30020008:
    case 0x00430008:
        yield = u == 1 || u == 2;
        break;
    case 0x004f0008:
        // Counters 1 and 2 yield in any mode; from 3 on only while the mode word is 0, 2, 3 or 4.
        yield = u == 1 || u == 2 || (u >= 3 && is_one_of(guest_u32(kStoryModeWord), {0, 2, 3, 4}));
        break;
    default:
        break;
    }
    return yield ? ScriptStep::YieldAsCurrent : ScriptStep::Execute;
}

// The header rule the stage and tutorial scripts share: a "FLW0" image whose
// name table and code area are where the task has them.
struct Image {
    uint32_t size, sections, entries, code_words, code_offset;
    uint64_t names;
};
// Fills the image from the header and checks only the tag and the code address. The task's own
// name table pointer is not compared here; callers that depend on it do that themselves.
bool image_of(const Task& t, Image* image) {
    if (t.header == 0 || header_u32(t, 8) != kScriptTag) return false;
    image->size = header_u32(t, 4);
    image->sections = header_u32(t, 16);
    image->entries = header_u32(t, 40);
    image->code_words = header_u32(t, 72);
    image->code_offset = header_u32(t, 76);
    image->names = t.header + header_u32(t, 44);
    return t.code == t.header + image->code_offset;
}

} // namespace

ScriptStep script_instruction_step(uint64_t address) {
    // While the low bit is set no rule applies and no wait slot is touched.
    if (guest_u8(kStoryPauseByte) & 1) return ScriptStep::Execute;
    Task t;
    if (!read_task(address, &t)) return ScriptStep::Execute;
    const ScriptWaitTables tables = script_wait_tables();
    // Comes before the tick test because these waits must add up the time of every frame,
    // including those that carry a tick.
    const Scaled scaled = time_scaled_wait(t, tables.time_scaled);
    if (scaled == Scaled::Yield) return ScriptStep::Yield;
    if (scaled == Scaled::Executed || tick_due_now() != 0) return ScriptStep::Execute;
    // Read once so that the named and generic rules judge the same instruction by the same rate.
    const bool high_rate = high_rate_now();
    if (const ScriptStep named = named_script_step(t, tables, high_rate);
        named != ScriptStep::Execute)
        return named;
    return high_rate ? generic_step(t) : ScriptStep::Execute;
}

void yield_story_task(GuestContext* ctx, ScriptStep step) {
    const uint64_t task = ctx->x[0];
    // stage_wait_test reads this word to find the current story task.
    if (step == ScriptStep::YieldAsCurrent) guest_store<uint64_t>(kCurrentStoryTaskWord, task);
    const uint32_t old = guest_u32(task + kTaskFrames);
    if (step == ScriptStep::YieldUncounted) {
        ctx->x[0] = 1;
        ctx->x[8] = 8;
        ctx->x[9] = old;
        return;
    }
    guest_store<uint32_t>(task + kTaskFrames, old + 1);
    ctx->x[0] = 1;
    ctx->x[8] = old + 1;
    ctx->x[9] = old;
}

// Recognises the waits by name, phase, table entry and surrounding code words, and answers 0 at
// the first mismatch. With first set, only the opening at phase 0 can match.
int puzzle_script_matches(uint64_t address, int first) {
    Task t;
    if (!read_task(address, &t) || !starts_with(t.name, "pzl_01_0")) return 0;
    const uint32_t phase = t.phase;
    const bool start = ends_with(t.name, "1_start");
    if (first) {
        if (!start || phase != 0) return 0;
    } else {
        char digits[] = "1_0000";
        // Phases 5 to 9 go with the name endings 1_0000 to 1_0004, so phase 7 needs 1_0002.
        if (phase >= 5 && phase <= 9) digits[5] = static_cast<char>('0' + phase - 5);
        const bool ok = (start && phase == 0) || (ends_with(t.name, "1_end") && phase == 1) ||
                        (phase >= 5 && phase <= 9 && ends_with(t.name, digits));
        if (!ok) return 0;
    }
    Image im;
    // A size above 79 keeps the header word at +76 inside the image, and phase + 2 entries are
    // needed because the entry after the current one is read for its end.
    if (!image_of(t, &im) || im.size <= 79 || im.sections <= 2 || header_u32(t, 32) != 0 ||
        header_u32(t, 36) != 32 || im.entries < phase + 2 || header_u32(t, 64) != 2 ||
        header_u32(t, 68) != 4)
        return 0;
    if (t.names != im.names || header_u32(t, 44) >= im.size ||
        uint64_t{im.code_offset} + 4ull * im.code_words > im.size)
        return 0;
    const uint32_t begin = entry_start(im.names, phase), end = entry_start(im.names, phase + 1);
    if (t.position < begin || t.position >= end || t.position >= im.code_words) return 0;
    if (first) {
        static constexpr uint32_t kOpening[] = {kFrameWait, 29, 0x190008, 0x1001d, kFrameWait};
        // The opening is taken at position 4, on 0x190008, with frame waits at 2 and 6 and
        // 0x1a0008 at 7.
        return t.position == 4 && begin == 0 && end > 9 && code_is(t, -2, kOpening) &&
                       code_at(t, 3) == 0x1a0008
                   ? 1
                   : 0;
    }
    if (t.word != kFrameWait) return 0;
    if (phase == 0) return begin == 0 ? 1 : 0;
    if (phase == 1) return begin == 946 ? 1 : 0;
    static constexpr uint32_t kStarts[] = {1852, 1905, 2039, 2066, 2098};
    static constexpr uint32_t kPositions[] = {1860, 1913, 2052, 2074, 2106};
    static constexpr uint32_t kBefore[] = {0x20230008, 0x14001d};
    // The name test above has left only phases 5 to 9 here, so k stays within 0 to 4. Phase 5
    // gives entry start 1852 and position 1860, with 0x300008 at 1862.
    const uint32_t k = phase - 5;
    return begin == kStarts[k] && t.position == kPositions[k] && end > t.position + 2 &&
                   code_is(t, -2, kBefore) && code_at(t, 2) == 0x300008
               ? 1
               : 0;
}

int tutorial_script_wait(uint64_t address) {
    static constexpr const char* kNames[] = {"mfc_tuto_setup", "mfc_tuto18", "mfc_tuto19",
                                             "mfc_tuto20"};
    static constexpr uint32_t kSetupWait[] = {0x1b0008, 0x14001d, kFrameWait, 9};
    static constexpr uint32_t kTutorialWait[] = {0x1f0008, 0x8001d, kFrameWait, 0x20250008};
    Task t;
    // The range also guards the index into kNames: phase 2 is the setup script and phase 5 is
    // mfc_tuto20.
    if (!read_task(address, &t) || t.phase < 2 || t.phase > 5) return 0;
    if (std::strncmp(t.name, kNames[t.phase - 2], 16) != 0) return 0;
    Image im;
    if (!image_of(t, &im) || im.size <= 335 || im.sections != 5 || t.names != t.header + 112 ||
        im.names != t.header + 112 || im.code_offset <= 335 ||
        !entry_name_is(im.names, t.phase, t.name))
        return 0;
    const uint32_t begin = entry_start(im.names, t.phase);
    const uint32_t next = entry_start(im.names, t.phase + 1);
    // Distance from the wait to the next entry. In both cases it places the wait at the very end
    // of its own entry.
    const uint32_t before = t.phase == 2 ? 2 : 3;
    if (t.position <= 1 || t.position >= im.code_words || t.position <= begin ||
        t.position + before != next)
        return 0;
    return code_is(t, -2, t.phase == 2 ? std::span<const uint32_t>(kSetupWait) : kTutorialWait) ? 1
                                                                                                : 0;
}

// Handles one script whose phase stays 1 while its position stands in entry 2, 3 or 5. The entry
// is therefore found through the position in kStops and not through the phase, and each stop must
// agree with the table's begin and next values.
int enter_tutorial_wait(uint64_t address) {
    static constexpr uint32_t kSetupWait[] = {0x1b0008, 0x14001d, kFrameWait, 9};
    static constexpr uint32_t kTutorialWait[] = {0x1f0008, 0x8001d, kFrameWait, 0x20250008};
    struct Stop {
        uint32_t position, entry, begin, next;
        bool setup;
    };
    static constexpr Stop kStops[] = {
        {186, 2, 181, 188, true}, {205, 3, 188, 208, false}, {245, 5, 228, 248, false}};
    Task t;
    if (!read_task(address, &t) || t.phase != 1 || std::strncmp(t.name, "mfc_enter_tuto", 16) != 0)
        return 0;
    Image im;
    // More than 6 entries are needed because the last stop reads entry 6, and 248 code words cover
    // the plain reads below.
    if (!image_of(t, &im) || im.sections != 5 || im.entries <= 6 || im.code_offset <= 335 ||
        im.code_words < 248 || !entry_name_is(im.names, 1, t.name) ||
        entry_start(im.names, 1) != 138 || entry_start(im.names, 2) != 181)
        return 0;
    const auto word = [&](uint32_t at) { return guest_u32(t.code + 4ull * at); };
    // The upper halves of these words, 2, 3, 2 and 5, are the entry numbers that kStops lists.
    if (word(158) != 0x2000b || word(159) != 0x3000b || word(177) != 0x2000b ||
        word(178) != 0x5000b)
        return 0;
    for (const Stop& s : kStops) {
        if (t.position != s.position) continue;
        if (entry_start(im.names, s.entry) != s.begin ||
            entry_start(im.names, s.entry + 1) != s.next)
            return 0;
        return code_is(t, -2, s.setup ? std::span<const uint32_t>(kSetupWait) : kTutorialWait) ? 1
                                                                                               : 0;
    }
    return 0;
}

int stage_wait_test(int own) {
    if (own) return 1;
    const uint64_t current = guest_u64(kCurrentStoryTaskWord);
    // No current task counts as no match, and the answer is 0 or 1 whatever the test finds.
    return current != 0 && puzzle_script_matches(current, 1) ? 1 : 0;
}

ScriptWaitTables script_wait_tables() {
    // The copy holds only spans, so the rows behind them must outlive every use of the result.
    if (const ScriptWaitTables* t = tables_seam.load(std::memory_order_acquire)) return *t;
    return kBuiltInScriptWaits;
}

// Stores the pointer without copying; the tables must stay alive until they are replaced and no
// thread still reads them.
void use_script_wait_tables(const ScriptWaitTables* tables) {
    tables_seam.store(tables, std::memory_order_release);
}

void set_script_pacing_inputs(const ScriptPacingInputs* inputs) {
    inputs_seam.store(inputs, std::memory_order_release);
}

void clear_script_waits() {
    // The slots belong to the calling thread, so waits held by other threads keep their fractions.
    for (ScriptWaitSlot& s : host_thread_state().script_waits) s = {};
}

} // namespace nx::dev
