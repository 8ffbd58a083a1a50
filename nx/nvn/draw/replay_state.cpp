/*
 * Applies recorded commands one at a time to the replay state that later draws work from.
 * replay_command switches on the op: binds store addresses or payload bytes, uniform updates and
 * counter reports write guest memory, and draws and dispatches go out through the hooks.
 * Alongside, binds with certain tagged payloads are copied into per-thread captures, and the guest
 * writes made here clear captures whose source range they touch. Commands must come in recording
 * order, because a draw sees whatever the earlier ones left.
 */
#include "nx/nvn/draw/replay_state.h"

#include "nx/core/env_switch.h"
#include "nx/core/hook_census.h"
#include "nx/core/quiet_read.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/vulkan/monotonic_clock.h"

#include <atomic>
#include <cstring>
#include <type_traits>

namespace nx::nvn {

namespace {

// One set per thread, zeroed at thread start, so each valid flag begins at 0. The assertion keeps
// the type free of a destructor, so no teardown runs on it at thread exit.
thread_local FastPathCaptures captures;
static_assert(std::is_trivially_destructible_v<decltype(captures)>);

// Every member may be null, and each call through one tests it first.
ReplayHooks hooks{};
const bool hooks_counted =
    nx::census::members("nx/nvn/draw", "set_replay_hooks", "ReplayHooks", hooks,
                        {"draw", "dispatch", "replay_pass", "buffer_updated", "deferred_snapshot",
                         "draws_done", "submit_start_ns"});
const ProgramShaders* (*program_source)(uint64_t) = &find_program_shaders;

struct Counters {
    std::atomic<uint64_t> owned_replay{0}, unqualified_replay{0}, update_clears{0},
        deferred_clears{0};
    std::atomic<uint64_t> program_binds_logged{0}, uub_lines{0}, reports_written{0},
        reported_types{0}, writes_skipped{0};
};
Counters& counters() {
    // Allocated once and never freed, so counting still works while static objects are being
    // destroyed.
    static Counters* c = new Counters;
    return *c;
}

// Packs four characters with the first in the lowest byte, as a little-endian load of the text
// would give: "3C9R" is 33 43 39 52 in memory order and becomes 0x52394333. The assertions below
// pin the values the recorded masks are compared with.
constexpr uint32_t tag(const char (&text)[5]) {
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
           uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
}
constexpr uint32_t kTag3C9R = tag("3C9R");
constexpr uint32_t kTagR30C = tag("R30C");
constexpr uint32_t kTagP51R = tag("P51R");
constexpr uint32_t kTagR02B = tag("R02B");
static_assert(kTag3C9R == 0x52394333 && kTagR30C == 0x43303352);
static_assert(kTagP51R == 0x52313550 && kTagR02B == 0x42323052);
constexpr uint32_t kOwnedTransformMask = 0xc0289001;

const CmdPayload* payload_of(const Cmd& cmd, const CmdList& list) {
    // An index past the payload list means the command has no payload; callers must handle the
    // null.
    if (cmd.payload_index >= list.payloads.size()) return nullptr;
    return &list.payloads[cmd.payload_index];
}

uint64_t u64_at(const uint8_t* p, size_t offset) {
    uint64_t v;
    // memcpy because payload offsets need not be aligned for a 64-bit load. The caller must have
    // checked that offset + 8 lies inside the payload.
    std::memcpy(&v, p + offset, 8);
    return v;
}
uint32_t u32_at(const uint8_t* p, size_t offset) {
    uint32_t v;
    std::memcpy(&v, p + offset, 4);
    return v;
}

bool translation_qa() {
    FastPathCaptures& c = captures;
    // The switch is read once per thread and remembered: 0 is not read yet, 1 is off, 2 is on.
    if (c.translation_qa == 0)
        c.translation_qa = nx::env::on_when_exactly_one("VORELIN_C02_TRANSLATION_QA") ? 2 : 1;
    return c.translation_qa == 2;
}

// "C02 C3" lines at each counter's first event and every 10,000th.
void count_qa(std::atomic<uint64_t>& counter, const char* label) {
    // With the switch off nothing is added, so the counters passed here stay at zero in
    // replay_counters.
    if (!translation_qa()) return;
    const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1 || n % 10000 == 0)
        render_log("C02 C3 %s: %llu", label, static_cast<unsigned long long>(n));
}

uint64_t replay_pass() {
    // 0 stands for no pass, and the captures that need a pass number are then not made.
    return hooks.replay_pass ? hooks.replay_pass() : 0;
}

// Whether [a, a + a_size) and [b, b + b_size) share a byte; the ends
// saturate, so a range reaching the top of the address space still overlaps.
bool overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
    if (a_size == 0 || b_size == 0) return false;
    // An end that wraps becomes the highest address: start 2^64 - 8 with size 16 would end at 8,
    // below its own start, and match nothing near it.
    const uint64_t a_end = a + a_size < a ? ~uint64_t{0} : a + a_size;
    const uint64_t b_end = b + b_size < b ? ~uint64_t{0} : b + b_size;
    return a < b_end && b < a_end;
}

template <typename T> void clear(T& slot) {
    // Zeroing the whole slot also drops its valid flag. T must be plain bytes.
    std::memset(&slot, 0, sizeof slot);
}

// A write of guest memory at [address, address + size) invalidates what the
// captures copied from there.
void invalidate_captures(uint64_t address, uint64_t size, bool report) {
    FastPathCaptures& c = captures;
    // The bound address is read back from the copied description at offset 264, the same word
    // capture_uniform_bind compared with the command's address.
    if (c.instance.valid && overlaps(address, size, u64_at(c.instance.description, 264), 64))
        clear(c.instance);
    if (c.transform.valid && overlaps(address, size, c.transform.address, 64)) clear(c.transform);
    // From 2^64 - 16 upward a 16-byte report reaches or passes the end of the address space, so
    // the transform is dropped without comparing ranges.
    if (report && address >= ~uint64_t{0} - 15) clear(c.transform);
    if (c.puzzle.valid && overlaps(address, size, u64_at(c.puzzle.payload, 176), 960))
        clear(c.puzzle);
    // The slot is filled by each bind that reaches capture_uniform_bind, qualified or not, so a
    // nonzero address or size is what marks it as in use.
    if ((c.owned.address != 0 || c.owned.size != 0) &&
        overlaps(address, size, c.owned.address, c.owned.size)) {
        clear(c.owned);
        count_qa(counters().update_clears, "update-clear");
    }
}

// The 3C9R description: complete in either of its two forms.
bool instance_description_complete(const uint8_t* p) {
    // First form: the words at 8 and 248 agree, six others are nonzero and the count at 64 is 1 to
    // 64. Failing that, the second form needs nonzero words at 72 and 96 and a kind of 9 or 12,
    // given directly or as the sub-kind of kind 1.
    bool first = u64_at(p, 8) == u64_at(p, 248);
    for (size_t offset : {0, 16, 24, 32, 40, 48}) first = first && u64_at(p, offset) != 0;
    const uint32_t count = u32_at(p, 64);
    first = first && count >= 1 && count <= 64;
    if (first) return true;
    const uint32_t kind = u32_at(p, 168);
    const uint32_t sub = u32_at(p, 172);
    return u64_at(p, 72) != 0 && u64_at(p, 96) != 0 &&
           (kind == 9 || kind == 12 || (kind == 1 && (sub == 9 || sub == 12)));
}

// Runs for a uniform bind at stage 0, slot 0. Each capture is cleared or overwritten before the
// new payload is judged, so a bind that does not qualify leaves nothing from the previous one.
void capture_uniform_bind(const Cmd& cmd, const CmdPayload* payload) {
    FastPathCaptures& c = captures;
    const uint8_t* p = payload ? payload->data() : nullptr;
    const size_t size = payload ? payload->size() : 0;

    clear(c.instance);
    // The size test comes before the reads: a missing payload has size 0, so the null pointer is
    // never dereferenced, and 344 bytes cover the highest offset used.
    if (cmd.mask == kTag3C9R && size >= 344 && cmd.a1 == 64 && u64_at(p, 264) == cmd.a0 &&
        u64_at(p, 272) == 64 && u64_at(p, 248) != 0 && u64_at(p, 256) != 0 &&
        instance_description_complete(p)) {
        if (const uint64_t pass = replay_pass()) {
            std::memcpy(c.instance.description, p, 344);
            c.instance.pass = pass;
            c.instance.valid = 1;
        }
    }

    // Recorded for any mask and size; the flag alone says whether the bind qualifies. A later
    // write into this range clears the slot through invalidate_captures.
    c.owned.address = cmd.a0;
    c.owned.size = cmd.a1;
    c.owned.owned = cmd.a1 == 64 && cmd.mask == kOwnedTransformMask && cmd.a0 != 0;
    if (c.owned.owned)
        count_qa(counters().owned_replay, "owned-replay");
    else
        count_qa(counters().unqualified_replay, "unqualified-replay");

    clear(c.transform);
    if (cmd.mask == kTagR30C && size == 160 && cmd.a1 == 64) {
        const uint64_t w = u64_at(p, 0);
        // The upper limit on w keeps w + 16 from wrapping. For example, w = 0x1000 needs 0x1010 in
        // the second word.
        bool ok = w != 0 && w < ~uint64_t{0} - 15 && u64_at(p, 8) == w + 16;
        // Covers the words at 8 to 64. Together with w they are the 72 bytes copied to head, so a
        // captured head has no zero word.
        for (size_t offset = 8; offset < 72; offset += 8) ok = ok && u64_at(p, offset) != 0;
        ok = ok && u64_at(p, 72) == cmd.a0 && u64_at(p, 80) == 64 && u32_at(p, 88) < 3 &&
             u32_at(p, 92) == 1;
        const uint64_t pass = ok ? replay_pass() : 0;
        if (pass != 0) {
            std::memcpy(c.transform.head, p, 72);
            c.transform.address = cmd.a0;
            c.transform.size = 64;
            c.transform.kind = u32_at(p, 88);
            c.transform.one = 1;
            // The last 64 bytes, 96 to 160, which is why the payload must be exactly 160 bytes
            // long.
            std::memcpy(c.transform.tail, p + 96, 64);
            c.transform.pass = pass;
            c.transform.valid = 1;
        }
    }
}

// The payloads' fields, from the one layout the binds write.
constexpr size_t kRecordKind = offsetof(PuzzleDrawRecord, kind);
constexpr size_t kRecordSequence = offsetof(PuzzleDrawRecord, sequence);
constexpr size_t kRecordPalette = offsetof(PuzzleDrawRecord, palette_address);
// The bound address and size follow directly after the leading record, 8 bytes each.
constexpr size_t kBoundAddress = sizeof(PuzzleDrawRecord);
constexpr size_t kBoundSize = kBoundAddress + 8;
// A palette payload carries a second copy of the record here, at the start of the palette block.
constexpr size_t kBlock = kPuzzleRecordPayloadBytes;
constexpr size_t kBlockCaptureNumber = kBlock + offsetof(PuzzlePaletteBlock, capture_number);

bool puzzle_kind(const uint8_t* p, size_t kind_at, std::initializer_list<uint32_t> kinds) {
    // Kind 1 defers to the sub-kind in the next 32-bit word: with {12}, both kind 12 and kind 1
    // with sub-kind 12 match.
    const uint32_t kind = u32_at(p, kind_at);
    const uint32_t sub = u32_at(p, kind_at + 4);
    for (uint32_t k : kinds)
        if (kind == k || (kind == 1 && sub == k)) return true;
    return false;
}

// Runs for a storage bind at stage 5, slot 0, and makes two independent captures. A 960-byte P51R
// bind of kind 12 can fill both; the same bind with kind 9 fills only the puzzle slot, because the
// record slot takes kind 12 alone at that size.
void capture_storage_bind(const Cmd& cmd, const CmdPayload* payload) {
    FastPathCaptures& c = captures;
    const uint8_t* p = payload ? payload->data() : nullptr;
    const size_t size = payload ? payload->size() : 0;

    clear(c.puzzle);
    // The payload must agree with the command and with itself: address and size match the bind,
    // and the leading record equals the copy in the block byte for byte. The size test guards the
    // reads after it.
    if (cmd.mask == kTagP51R && size >= kPuzzlePalettePayloadBytes && cmd.a1 == 960 &&
        u64_at(p, kBoundAddress) == cmd.a0 && u64_at(p, kBoundSize) == 960 &&
        u64_at(p, kBlock + kRecordPalette) == cmd.a0 && u64_at(p, kBlock) != 0 &&
        u64_at(p, kBlock + kRecordSequence) != 0 && u64_at(p, kBlockCaptureNumber) != 0 &&
        puzzle_kind(p, kBlock + kRecordKind, {9, 12}) &&
        std::memcmp(p, p + kBlock, sizeof(PuzzleDrawRecord)) == 0) {
        std::memcpy(c.puzzle.payload, p, kPuzzlePalettePayloadBytes);
        c.puzzle.valid = 1;
    }

    clear(c.puzzle_record);
    // Either tag will do, each with its own minimum size, since both payloads start with the same
    // record and bound range.
    const bool tagged = (cmd.mask == kTagR02B && size >= kPuzzleRecordPayloadBytes) ||
                        (cmd.mask == kTagP51R && size >= kPuzzlePalettePayloadBytes);
    if (tagged && (cmd.a1 == 960 || cmd.a1 == 1280) && u64_at(p, 0) != 0 &&
        u64_at(p, kRecordSequence) != 0 && u64_at(p, kRecordPalette) == cmd.a0 &&
        u64_at(p, kBoundAddress) == cmd.a0 && u64_at(p, kBoundSize) == cmd.a1) {
        const uint32_t kind = u32_at(p, kRecordKind);
        // The bound size decides which kinds are accepted: 12 for 960 bytes, 2 or 3 for 1280.
        const bool ok =
            cmd.a1 == 960 ? puzzle_kind(p, kRecordKind, {12}) : (kind == 2 || kind == 3);
        if (ok) {
            std::memcpy(c.puzzle_record.record, p, sizeof(PuzzleDrawRecord));
            c.puzzle_record.address = cmd.a0;
            c.puzzle_record.size = cmd.a1;
            c.puzzle_record.valid = 1;
        }
    }
}

const char* stage_name(uint8_t stage) {
    switch (stage) {
    case 1:
        return "vertex";
    case 2:
        return "fragment";
    case 3:
        return "compute";
    default:
        return "unknown";
    }
}
uint32_t stage_bit(uint8_t stage) {
    // Compute and unknown stages give 0, so they match no mask and never enter the graphics stage
    // list.
    return stage == 1 ? 1u : stage == 2 ? 2u : 0u;
}

// Rebinds just the stages named in the mask. The old ones are removed first, then the program's
// matching shaders are added, so mask 2 replaces the fragment shader and keeps the vertex shader
// already bound.
void bind_program(ReplayState& s, const Cmd& cmd) {
    s.program = cmd.a0;
    const ProgramShaders* stages = program_source ? program_source(cmd.a0) : nullptr;
    // The first 40 binds are logged; the counter goes on rising after that.
    if (counters().program_binds_logged.fetch_add(1, std::memory_order_relaxed) < 40) {
        render_log("bind program %#llx mask %#x shaders %zu",
                   static_cast<unsigned long long>(cmd.a0), cmd.mask,
                   stages ? stages->size() : size_t{0});
        if (stages)
            for (const ShaderRecord* r : *stages)
                render_log(" stage %s %s", stage_name(uint8_t(r->stage)), r->key.c_str());
    }
    const bool compute = (cmd.mask & 0x20) != 0;
    // Cleared before the lookup result is used, so a program without a compute shader leaves none
    // bound.
    if (compute) s.compute = nullptr;
    std::erase_if(s.graphics_stages, [&](const ShaderRecord* r) {
        return (stage_bit(uint8_t(r->stage)) & cmd.mask) != 0;
    });
    // Which stage failed is unknown (its record is what failed), so every
    // stage bound from such a program counts as incomplete.
    s.unresolved_stage_bits &= ~cmd.mask;
    // When the source returns null, the masked stages have already been removed and stay unbound.
    if (!stages) return;
    if (stages->unresolved) s.unresolved_stage_bits |= cmd.mask;
    for (const ShaderRecord* r : *stages) {
        // A shader whose stage is not in the mask is passed over, even though its program contains
        // it.
        if (compute && r->stage == ShaderStage::compute)
            s.compute = r;
        else if ((stage_bit(uint8_t(r->stage)) & cmd.mask) != 0)
            s.graphics_stages.push_back(r);
    }
}

// Whether `size` bytes at the GPU address lie in one pool (or one mapping of
// a virtual pool); the host bytes when they do. A write that does not fit is
// counted and skipped, with a line the first time.
uint8_t* host_for_write(uint64_t gpu_address, uint64_t size) {
    const HostRange range = gpu_address_to_host_range(gpu_address);
    // An address with no host range is refused silently; only a range that is too short is
    // counted.
    if (range.host == 0) return nullptr;
    if (range.bytes_left < size) {
        if (counters().writes_skipped.fetch_add(1, std::memory_order_relaxed) == 0)
            render_log("nvn: write past its memory pool skipped (%llx + %llu bytes)",
                       static_cast<unsigned long long>(gpu_address),
                       static_cast<unsigned long long>(size));
        return nullptr;
    }
    return reinterpret_cast<uint8_t*>(range.host);
}

void note_written(uint64_t gpu_address, const void* host, uint64_t size) {
    // Guest memory is identity-mapped: the host pointer is the guest address.
    note_guest_range_written(reinterpret_cast<uintptr_t>(host), size);
    // Called after the bytes are in place, so the hook can read the new contents through host.
    if (hooks.buffer_updated) hooks.buffer_updated(gpu_address, host, size);
}

// switch NX_TRACE_UUB [off]: N: logs replayed uniform-buffer updates from the N-th draw on, 1,500
// lines at most.
int64_t trace_uub_from() {
    // Read once per process. A negative result means the trace is off.
    static const int64_t first =
        nx::env::present("NX_TRACE_UUB") ? nx::env::decimal("NX_TRACE_UUB", -1, 0, INT64_MAX) : -1;
    return first;
}

void update_uniform_buffer(const Cmd& cmd, const CmdPayload* payload) {
    if (!payload) return;
    const uint64_t size = payload->size();
    const uint64_t address = cmd.a0 + cmd.a2;
    // The captures are dropped before the write is attempted, so they go even when host_for_write
    // refuses it.
    invalidate_captures(address, size, false);

    const int64_t trace_from = trace_uub_from();
    if (trace_from >= 0) {
        const uint64_t draws = hooks.draws_done ? hooks.draws_done() : 0;
        // The line counter is touched only once the draw threshold is reached, so earlier updates
        // do not use up the 1,500 lines.
        if (draws >= static_cast<uint64_t>(trace_from) &&
            counters().uub_lines.fetch_add(1, std::memory_order_relaxed) < 1500) {
            float v[8] = {};
            // At most 32 bytes are copied; a shorter payload leaves the remaining floats at 0.
            std::memcpy(v, payload->data(), size < sizeof v ? size : sizeof v);
            render_log(
                "uub before draw %llu: buffer %llx size %llu offset %llu data %zu bytes: %g %g "
                "%g %g | %g %g %g %g",
                static_cast<unsigned long long>(draws), static_cast<unsigned long long>(cmd.a0),
                static_cast<unsigned long long>(cmd.a1), static_cast<unsigned long long>(cmd.a2),
                payload->size(), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
        }
    }
    if (size == 0) return;
    uint8_t* host = host_for_write(address, size);
    if (!host) return;
    std::memcpy(host, payload->data(), size);
    note_written(address, host, size);
}

// switch NX_FAKE_GPU_TIME [off]: Present: counter reports carry the submission's start time instead
// of the time of their replay.
void report_counter(const Cmd& cmd) {
    invalidate_captures(cmd.a0, 16, true);
    // Types of 64 and above have no bit in the mask, and shifting by them would be undefined, so
    // they are not logged.
    if (cmd.n < 64) {
        const uint64_t bit = uint64_t{1} << cmd.n;
        // fetch_or returns the mask from before, so one caller sees the bit unset and logs: type 5
        // sets 0x20, and a second report of type 5 finds it there.
        if ((counters().reported_types.fetch_or(bit, std::memory_order_relaxed) & bit) == 0)
            render_log("nvn: first counter report of type %u", cmd.n);
    }
    uint8_t* host = host_for_write(cmd.a0, 16);
    if (!host) return;
    static const bool fake_time = nx::env::present("NX_FAKE_GPU_TIME");
    // The report is two 64-bit words: a running number, 1 for the first report written, and a time
    // in nanoseconds. A report refused above takes no number.
    const uint64_t report[2] = {
        counters().reports_written.fetch_add(1, std::memory_order_relaxed) + 1,
        fake_time && hooks.submit_start_ns ? hooks.submit_start_ns() : monotonic_ns()};
    std::memcpy(host, report, sizeof report);
    note_written(cmd.a0, host, 16);
}

// Binds a run of slots from an array of handles or address and size pairs. The command's mask
// selects the kind: 0 textures, 1 images, 2 uniform buffers, 3 storage buffers.
void deferred_binds(ReplayState& s, const Cmd& cmd) {
    const uint32_t stage = static_cast<uint32_t>(cmd.i[0]);
    if (stage >= kReplayStages || cmd.n == 0) return;
    const uint32_t kind = cmd.mask;
    if (kind > 3) return;
    static constexpr uint32_t slots[] = {kTextureSlots, kImageSlots, kUniformSlots, kStorageSlots};
    const uint32_t first = static_cast<uint32_t>(cmd.i[1]);
    // Must come before the subtraction below, which would wrap for a first slot past the end. With
    // 16 slots, first 14 and n 4, two elements are used.
    if (first >= slots[kind]) return;
    // Only the elements that land in a slot are read.
    const uint32_t count = cmd.n < slots[kind] - first ? cmd.n : slots[kind] - first;
    // Buffers take two words per element, an address and a size; textures and images take one.
    const uint32_t words_per = kind >= 2 ? 2 : 1;
    const uint32_t words = count * words_per;

    const uint64_t* snapshot = nullptr;
    // The hook returns how many words its snapshot holds. Without the hook the count is 0 and
    // everything comes from guest memory.
    const size_t snapshot_words =
        hooks.deferred_snapshot ? hooks.deferred_snapshot(cmd.a0, &snapshot) : 0;
    uint64_t array[kTextureSlots * 2];
    if (snapshot_words < words) {
        // The game's array: unreadable, it binds nothing.
        if (!nx::read_guest_quietly(cmd.a0, array, words * sizeof(uint64_t))) return;
    }
    // Snapshot words win over the guest array. The array is left unfilled only when the snapshot
    // covers every word, so no unset element is read.
    auto word = [&](uint32_t k) { return k < snapshot_words ? snapshot[k] : array[k]; };
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t slot = first + k;
        switch (kind) {
        case 0:
            s.textures[stage][slot] = word(k);
            break;
        case 1:
            s.images[stage][slot] = word(k);
            break;
        case 2:
            s.uniform[stage][slot] = {word(2 * k), word(2 * k + 1)};
            break;
        case 3:
            s.storage[stage][slot] = {word(2 * k), word(2 * k + 1)};
            break;
        }
    }
    FastPathCaptures& c = captures;
    // A run starting at this slot replaces the buffer the uniform captures describe, and it brings
    // no payload to capture anew, so they are cleared.
    if (kind == 2 && stage == 0 && first == 0) {
        clear(c.owned);
        count_qa(counters().deferred_clears, "deferred-clear");
        clear(c.instance);
        clear(c.transform);
    }
    // The same rule for the slot that capture_storage_bind watches.
    if (kind == 3 && stage == 5 && first == 0) {
        clear(c.puzzle);
        clear(c.puzzle_record);
    }
}

// Fixed-size state taken from the front of the payload when it is long enough.
template <size_t N> void copy_state(uint8_t (&state)[N], const CmdPayload* payload) {
    // A missing or short payload leaves the earlier state in force; extra bytes are ignored.
    if (payload && payload->size() >= N) std::memcpy(state, payload->data(), N);
}

void copy_records(std::vector<uint8_t>& array, const Cmd& cmd, const CmdPayload* payload,
                  size_t record) {
    // Multiplied in 64 bits so a large count cannot wrap past the size test: 3 records of 12 bytes
    // need 36. A short payload keeps the old array, while a count of 0 with a payload empties it.
    const uint64_t bytes = uint64_t{cmd.n} * record;
    if (!payload || payload->size() < bytes) return;
    array.assign(payload->begin(), payload->begin() + static_cast<ptrdiff_t>(bytes));
}

} // namespace

ReplayState* new_replay_state() {
    return new ReplayState; // never freed, so a late draw never finds it gone
}

FastPathCaptures& fast_path_captures() {
    // The first call stores the address of this thread's captures in the thread state; later calls
    // return the stored pointer.
    ObjectThreadState& state = object_thread_state();
    if (!state.fast_path_captures) [[unlikely]]
        state.fast_path_captures = &captures;
    return *state.fast_path_captures;
}

void set_replay_hooks(const ReplayHooks& h) {
    // Replaces the whole set, so a member left null in the argument switches off a hook installed
    // earlier.
    hooks = h;
}

void set_program_shaders_source(const ProgramShaders* (*source)(uint64_t)) {
    program_source = source ? source : &find_program_shaders;
}

void* gpu_address_to_host(uint64_t gpu_address) {
    return reinterpret_cast<void*>(gpu_address_to_host_range(gpu_address).host);
}

void set_render_targets(TargetSet& targets, const Cmd& cmd, const CmdList& list) {
    // Zeroed first, so colours beyond the count, and the levels when no payload is accepted, read
    // as 0.
    std::memset(&targets, 0, sizeof targets);
    // As the entry records them: colour addresses in a0..a7, depth in a8.
    const uint64_t colors[8] = {cmd.a0, cmd.a1, cmd.a2, cmd.a3, cmd.a4, cmd.a5, cmd.a6, cmd.a7};
    targets.color_count = cmd.n < 8 ? cmd.n : 8;
    for (uint32_t k = 0; k < targets.color_count; ++k) targets.color[k] = colors[k];
    targets.depth = cmd.a8;
    const CmdPayload* p = payload_of(cmd, list);
    // Two payload shapes are accepted, the plain description and a 176-byte one tagged TGT1; in
    // both, the description is taken from the front.
    if (p && (p->size() == kTargetDescriptionSize || (p->size() == 176 && cmd.mask == tag("TGT1"))))
        std::memcpy(targets.levels, p->data(), kTargetDescriptionSize);
}

uint8_t* snapshot_buffer_bindings(uint8_t* record, uint32_t kind, uint32_t stage) {
    // The record is cleared first, so an out-of-range stage yields all zeros and the gaps between
    // fields hold no stale bytes.
    std::memset(record, 0, kBindingSnapshotSize);
    if (stage >= kReplayStages) return record;
    const ReplayState& s = replay_state();
    auto put = [&](size_t at, const BufferRange& b) {
        // The record has 32 bits for a size, so larger ones saturate at 0xFFFFFFFF instead of
        // losing their high bits.
        const uint32_t size = b.size >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(b.size);
        std::memcpy(record + at, &b.address, 8);
        std::memcpy(record + at + 8, &size, 4);
    };
    const float sixty_four = 64.0f;
    if (kind == 3) {
        // Each range takes a 16-byte step, of which 12 bytes are written. Uniform slot 2 lands at
        // 528 + 32 = 560, and the 16 uniform ranges end at 784, where storage begins.
        for (uint32_t i = 0; i < 16; ++i) put(528 + 16 * i, s.uniform[stage][i]);
        for (uint32_t i = 0; i < 16; ++i) put(784 + 16 * i, s.storage[stage][i]);
    } else {
        // Other kinds record storage ranges only. The base of 1296 puts the last range's end at
        // 1552, right before the float.
        const size_t base = kind == 2 ? 1296 : 272;
        for (uint32_t i = 0; i < 16; ++i) put(base + 16 * i, s.storage[stage][i]);
        std::memcpy(record + 1552, &sixty_four, 4);
    }
    return record;
}

DescriptorBufferBinding& descriptor_buffer_binding() {
    static DescriptorBufferBinding binding;
    return binding;
}

void reset_descriptor_buffer_binding() {
    DescriptorBufferBinding& b = descriptor_buffer_binding();
    // A new epoch together with a null bound buffer makes this a full reset, while
    // forget_descriptor_buffer_binding below leaves the epoch alone.
    ++b.epoch;
    b.bound = VK_NULL_HANDLE;
}

void forget_descriptor_buffer_binding(VkCommandBuffer command_buffer) {
    DescriptorBufferBinding& b = descriptor_buffer_binding();
    // Another command buffer's binding is kept; only the one being forgotten is dropped.
    if (b.bound == command_buffer) b.bound = VK_NULL_HANDLE;
}

uint64_t deferred_bind_hash(uint64_t key) {
    // 64-bit FNV-1a over the key's eight bytes, lowest first: each byte is XORed in before the
    // multiply, and that order matters to the result.
    uint64_t h = 0xcbf29ce484222325ull;
    for (int k = 0; k < 8; ++k) {
        h ^= (key >> (8 * k)) & 0xff;
        h *= 0x100000001b3ull;
    }
    return h;
}

ReplayCounters replay_counters() {
    Counters& c = counters();
    // Filled by position, so the order must follow the fields of ReplayCounters. Each counter is
    // loaded separately, so the values need not belong to one instant.
    return {c.owned_replay.load(),    c.unqualified_replay.load(),   c.update_clears.load(),
            c.deferred_clears.load(), c.program_binds_logged.load(), c.uub_lines.load(),
            c.reports_written.load(), c.reported_types.load(),       c.writes_skipped.load()};
}

void replay_command(VkCommandBuffer command_buffer, const Cmd& cmd, const CmdList& list,
                    TargetSet& targets) {
    ReplayState& s = replay_state();
    // Ops 31 to 36 belong to the recording's depth/stencil unit.
    if (apply_depth_stencil_command(cmd, s.depth_stencil_values)) return;
    // Taken as unsigned so that a negative index becomes a large one and fails the single
    // upper-bound test in the cases below.
    const uint32_t i0 = static_cast<uint32_t>(cmd.i[0]);
    const uint32_t i1 = static_cast<uint32_t>(cmd.i[1]);
    switch (static_cast<CmdOp>(cmd.op)) {
    case CmdOp::SetViewports:
        std::memcpy(s.viewport, cmd.i, sizeof s.viewport);
        s.viewport_set = true;
        break;
    case CmdOp::SetScissors:
        std::memcpy(s.scissor, cmd.i, sizeof s.scissor);
        s.scissor_set = true;
        break;
    case CmdOp::SetDepthRanges:
        s.depth_near = cmd.f[0];
        s.depth_far = cmd.f[1];
        break;
    case CmdOp::BindProgram:
        bind_program(s, cmd);
        break;
    case CmdOp::BindUniformBuffers:
        // The capture is tried before the slot is stored and does not affect it: a payload that
        // fails to qualify still leaves an ordinary bind.
        if (i0 == 0 && i1 == 0) capture_uniform_bind(cmd, payload_of(cmd, list));
        if (i0 < kReplayStages && i1 < kUniformSlots) s.uniform[i0][i1] = {cmd.a0, cmd.a1};
        break;
    case CmdOp::BindStorageBuffers:
        if (i0 == 5 && i1 == 0) capture_storage_bind(cmd, payload_of(cmd, list));
        if (i0 < kReplayStages && i1 < kStorageSlots) s.storage[i0][i1] = {cmd.a0, cmd.a1};
        break;
    case CmdOp::BindTextures:
        if (i0 < kReplayStages && i1 < kTextureSlots) s.textures[i0][i1] = cmd.a0;
        break;
    case CmdOp::BindVertexBuffers:
        if (i0 < kVertexBufferSlots) s.vertex_buffers[i0] = {cmd.a0, cmd.a1};
        break;
    case CmdOp::BindVertexAttribState:
        // 12 bytes per attribute record; the stream records below take 8.
        copy_records(s.vertex_attributes, cmd, payload_of(cmd, list), 12);
        break;
    case CmdOp::BindVertexStreamState:
        copy_records(s.vertex_streams, cmd, payload_of(cmd, list), 8);
        break;
    case CmdOp::BindBlendState: {
        const CmdPayload* p = payload_of(cmd, list);
        // 28 bytes are a 4-byte target index and 24 bytes of state. The index comes from the
        // payload, so it is checked before it selects an array element.
        if (!p || p->size() < 28) break;
        const uint32_t t = u32_at(p->data(), 0);
        if (t >= kBlendTargets) break;
        s.blend[t].target = t;
        std::memcpy(s.blend[t].state, p->data() + 4, 24);
        break;
    }
    case CmdOp::BindColorState:
        copy_state(s.color_state, payload_of(cmd, list));
        break;
    case CmdOp::BindChannelMaskState:
        copy_state(s.channel_mask, payload_of(cmd, list));
        break;
    case CmdOp::BindDepthStencilState: {
        const CmdPayload* p = payload_of(cmd, list);
        // 32 bytes of state and one 64-bit word after them; a shorter payload changes neither.
        if (!p || p->size() < 40) break;
        std::memcpy(s.depth_stencil, p->data(), 32);
        s.depth_stencil_extra = u64_at(p->data(), 32);
        break;
    }
    case CmdOp::BindPolygonState:
        copy_state(s.polygon_state, payload_of(cmd, list));
        break;
    case CmdOp::SetBlendColor:
        std::memcpy(s.blend_color, cmd.f, sizeof s.blend_color);
        break;
    case CmdOp::UpdateUniformBuffer:
        update_uniform_buffer(cmd, payload_of(cmd, list));
        break;
    case CmdOp::SetTexturePool:
        s.texture_pool = cmd.a0;
        break;
    case CmdOp::SetSamplerPool:
        s.sampler_pool = cmd.a0;
        break;
    case CmdOp::DrawArrays:
    case CmdOp::DrawElements:
        // The hook gets the command and the targets but not the replay state. Without a hook the
        // draw is dropped and the state stays as it was.
        if (hooks.draw)
            hooks.draw(command_buffer, cmd, list, targets,
                       static_cast<CmdOp>(cmd.op) == CmdOp::DrawElements);
        break;
    case CmdOp::ReportCounter:
        report_counter(cmd);
        break;
    case CmdOp::SetRasterizerDiscard:
        s.rasterizer_discard = cmd.n != 0;
        break;
    case CmdOp::SetRenderEnable:
        s.render_enable = cmd.n != 0;
        break;
    case CmdOp::BindImages:
        if (i0 < kReplayStages && i1 < kImageSlots) s.images[i0][i1] = cmd.a0;
        break;
    case CmdOp::DispatchCompute:
        if (hooks.dispatch) hooks.dispatch(command_buffer, cmd, list, targets);
        break;
    case CmdOp::DeferredBinds:
        deferred_binds(s, cmd);
        break;
    case CmdOp::BindMultisampleState:
        s.multisample_enable = cmd.n != 0;
        break;
    default:
        break; // the list replay's own ops, and unknown ones
    }
}

} // namespace nx::nvn
