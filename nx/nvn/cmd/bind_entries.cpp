/*
 * Turns guest calls that bind resources or set raster state into Cmd records on a command buffer.
 * An entry unpacks the guest registers, with the command buffer in X0, and hands them to a shared
 * body, and the bodies end in record_command. Binds at stage 0, slot 0 (uniform) and stage 5, slot
 * 0 (storage) also consult hooks held in atomics, which can tag the command's mask and attach a
 * payload; with no hook installed the plain record goes out. On the first uniform slot the motion
 * claim must come before the instance match, because the match looks at the mask the claim leaves.
 * The deferred entries record one command that names a guest array instead of one command per
 * element.
 */
#include "nx/nvn/cmd/bind_entries.h"

#include "nx/core/env_switch.h"
#include "nx/core/guest_context.h"
#include "nx/core/hook_census.h"
#include "nx/core/os.h"
#include "nx/core/quiet_read.h"
#include "nx/nvn/cmd/bind_snapshot_hooks.h"
#include "nx/nvn/cmd/command_handles.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/cmd/record.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/render_log.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace nx::nvn {

namespace {

using ull = unsigned long long;

// Stored with release and loaded with acquire. Each use loads the pointer into a local before
// testing and calling it, so a concurrent uninstall cannot null it between the test and the call.
std::atomic<int (*)(uint64_t, uint64_t)> motion_hook{nullptr};
std::atomic<int (*)(uint64_t, Cmd&, uint8_t*)> transform_hook{nullptr};
std::atomic<int (*)(uint64_t, uint64_t, uint64_t, uint8_t*)> instance_hook{nullptr};
std::atomic<const PuzzleDrawRecord* (*)()> puzzle_record_hook{nullptr};
std::atomic<const PuzzlePaletteBlock* (*)()> puzzle_matrices_hook{nullptr};
std::atomic<void (*)(uint64_t, uint64_t)> program_trace_hook{nullptr};
// The census calls run while this constant is initialised. The atomics above are
// constant-initialised, so they already hold null by then.
const bool hooks_counted = [] {
    const char* const folder = "nx/nvn/cmd";
    const char* const setter = "set_bind_snapshot_hooks";
    namespace c = nx::census;
    c::member(folder, setter, "BindSnapshotHooks", "motion_claims", motion_hook);
    c::member(folder, setter, "BindSnapshotHooks", "transform_snapshot", transform_hook);
    c::member(folder, setter, "BindSnapshotHooks", "instance_match", instance_hook);
    c::member(folder, setter, "BindSnapshotHooks", "puzzle_draw_record", puzzle_record_hook);
    c::member(folder, setter, "BindSnapshotHooks", "puzzle_draw_matrices", puzzle_matrices_hook);
    return c::hook(folder, "set_program_bind_trace_hook", program_trace_hook);
}();

// Indexed by the recorded enable bit: [0] counts disables, [1] enables. Static storage starts both
// at zero.
std::atomic<uint64_t> render_enable_counts[2];
// This count and the next advance only while the QA switch is on, so zero does not mean that no
// bind was claimed.
std::atomic<uint64_t> owned_record_count{0};
std::atomic<uint64_t> unqualified_record_count{0};
// Counts each negative viewport, beyond the ten that get a log line.
std::atomic<uint32_t> negative_viewport_count{0};

// Value-initialises the command, so a field the caller leaves alone has a known value. The
// first-slot logic depends on this: a zero mask is what it reads as "not tagged yet".
Cmd make(CmdOp op) {
    Cmd c{};
    c.op = static_cast<uint8_t>(op);
    return c;
}

void record(uint64_t cb, const Cmd& c) {
    record_command(cb, c, nullptr, 0);
}

// Keeps the low half of a 64-bit register, the W view of an X register; stray upper bits are
// dropped, so 0x100000005 gives 5.
uint32_t w32(uint64_t x) {
    return static_cast<uint32_t>(x);
}
// The same low half, read as signed: 0xFFFFFFFF becomes -1, which the count checks then reject.
int32_t s32(uint64_t x) {
    return static_cast<int32_t>(static_cast<uint32_t>(x));
}

// Reads element `index` of a guest array through the address as a host pointer. The memcpy lifts
// any alignment demand on the guest address. There is no null check here, so callers test the
// address first. With uint64_t and index 1 it reads bytes 8 to 15.
template <typename T> T guest_at(uint64_t address, uint64_t index) {
    T v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(address) + index * sizeof(T), sizeof(T));
    return v;
}

// One element of the guest's buffer arrays, copied out byte for byte, so the field order is the
// guest's layout.
struct BufferRange {
    uint64_t address;
    uint64_t size;
};
// guest_at steps by sizeof(T): element k lies at array + 16 * k, and a larger struct would misread
// each element after the first.
static_assert(sizeof(BufferRange) == 16);

// The QA trace of the uniform bind, read once per thread: -1 unread.
thread_local int8_t c02_qa = -1;

// switch VORELIN_C02_TRANSLATION_QA [off]: "1": "C02 C3 ..." counter lines of the transform binds
// and uniform staging, at each counter's first event and every 10,000th; and,
// once c02-capture.marker appears in the working folder, player 1's smoothing
// decisions in c02-translation-qa.csv and its counters on standard error.
bool c02_qa_on() {
    if (c02_qa < 0) c02_qa = nx::env::value("VORELIN_C02_TRANSLATION_QA") == "1" ? 1 : 0;
    return c02_qa == 1;
}

// ---- Buffer binds ---------------------------------------------------------

Cmd buffer_bind(CmdOp op, uint32_t stage, uint32_t slot, uint64_t address, uint64_t size) {
    // Leaves the mask at zero, which marks a plain bind until a claim, a snapshot or a capture
    // tags it.
    Cmd c = make(op);
    c.a0 = address;
    c.a1 = size;
    c.i[0] = static_cast<int32_t>(stage);
    c.i[1] = static_cast<int32_t>(slot);
    return c;
}

// Takes the command by value, so the tag set here stays out of the caller's copy. On false nothing
// was recorded and the caller still has to record its own command.
bool record_instance_description(uint64_t cb, Cmd c) {
    const auto match = instance_hook.load(std::memory_order_acquire);
    uint8_t description[kInstanceDescriptionBytes] = {};
    if (!match || !match(cb, c.a0, c.a1, description)) return false;
    c.mask = kBindInstanceDescription;
    record_command(cb, c, description, sizeof(description));
    return true;
}

// The vertex stage's first uniform slot takes one rule on every road of the
// uniform bind (single, direct, typed, array): a range a motion smoother owns
// is marked as claimed and never matched against the instances, so the two
// smoothings cannot both rewrite one transform.
void claim_first_slot(Cmd& c) {
    const auto motion = motion_hook.load(std::memory_order_acquire);
    // The mask set from this answer steers describe_first_slot, so the claim has to be settled
    // before that call.
    const bool owned = motion && motion(c.a0, c.a1);
    if (owned) c.mask = kBindMotionClaimed;
    if (c02_qa_on()) {
        std::atomic<uint64_t>& counter = owned ? owned_record_count : unqualified_record_count;
        // fetch_add returns the old value, so adding 1 gives this event its own number. Each
        // milestone (1, 10000, 20000) is therefore logged by one thread only.
        const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n == 1 || n % 10000 == 0)
            render_log("C02 C3 %s: %llu", owned ? "owned-record" : "unqualified-record", ull(n));
    }
}

// After the claim (and any snapshot that tagged the command): an untagged
// bind asks the instance match and is recorded with its description when it
// matches (true); a tagged one only resets the match's state.
bool describe_first_slot(uint64_t cb, const Cmd& c) {
    // A true result means the command is already on the buffer; recording it again would bind
    // twice.
    if (c.mask == 0) return record_instance_description(cb, c);
    if (const auto match = instance_hook.load(std::memory_order_acquire)) {
        uint8_t unused[kInstanceDescriptionBytes];
        // Address 0 and size 0 ask for the reset alone. The result and the buffer are ignored,
        // which is why the buffer is left uninitialised.
        match(cb, 0, 0, unused);
    }
    // The tagged command has not been recorded yet; that stays with the caller, which may hold a
    // snapshot for it.
    return false;
}

// The steps run in a fixed order: claim, transform snapshot, instance match, then the record.
// Exactly one command is recorded on each path, with a description, with a snapshot, or plain.
void bind_uniform(uint64_t cb, uint32_t stage, uint32_t slot, uint64_t address, uint64_t size) {
    Cmd c = buffer_bind(CmdOp::BindUniformBuffers, stage, slot, address, size);
    const bool first_slot = stage == 0 && slot == 0;
    if (first_slot) claim_first_slot(c);
    uint8_t snapshot[kTransformSnapshotBytes] = {};
    const auto transform = transform_hook.load(std::memory_order_acquire);
    // Asked for each uniform bind, not just the first slot. It gets the command by reference after
    // the claim, so it can see a claimed mask and can set its own kind.
    const bool snapped = transform && transform(cb, c, snapshot);
    // If the mask is tagged by now, this only resets the match and returns false, and the record
    // below carries the tag.
    if (first_slot && describe_first_slot(cb, c)) return;
    if (snapped)
        record_command(cb, c, snapshot, sizeof(snapshot));
    else
        record(cb, c);
}

// Storage binds at the compute stage's first slot may carry the thread's
// puzzle capture; true when one was recorded. The capture counts only for the
// palette it was taken for: a bind of any other address records plainly.
bool bind_puzzle_storage(uint64_t cb, const Cmd& plain) {
    // The size picks the route. 960 tries the palette block first and then the draw record; 1280
    // goes straight to the draw record; other sizes are recorded plainly by the caller.
    const uint64_t size = plain.a1;
    if (size != 960 && size != 1280) return false;
    const PuzzleBindWords bound{plain.a0, plain.a1};
    if (size == 960) {
        const auto read = puzzle_matrices_hook.load(std::memory_order_acquire);
        // Read in place: the block is copied once, into the payload.
        if (const PuzzlePaletteBlock* block = read ? read() : nullptr) {
            // A block that fails one of these tests does not end the search: control falls through
            // to the draw record below.
            const PuzzleDrawRecord& r = block->record;
            if (r.set && puzzle_kind_is(r, 9, 12) && block->capture_number &&
                block->palette_address && r.palette_address == plain.a0) {
                // Payload order: the draw record, the bound address and size, then the whole
                // block. The block contains the record too, so it appears twice; the front copy
                // gives both puzzle kinds the same leading layout.
                uint8_t payload[kPuzzlePalettePayloadBytes];
                std::memcpy(payload, &r, sizeof r);
                std::memcpy(payload + sizeof r, &bound, sizeof bound);
                std::memcpy(payload + kPuzzleRecordPayloadBytes, block, sizeof *block);
                Cmd c = plain;
                c.mask = kBindPuzzleMatrices;
                record_command(cb, c, payload, sizeof(payload));
                return true;
            }
        }
    }
    // Reached by 1280-byte binds, and by 960-byte ones whose block was absent or did not qualify.
    const auto read = puzzle_record_hook.load(std::memory_order_acquire);
    const PuzzleDrawRecord* record = read ? read() : nullptr;
    if (!record) return false;
    const PuzzleDrawRecord& r = *record;
    if (!r.set || r.palette_address != plain.a0) return false;
    // The accepted kinds depend on the size: 1280 needs kind 2 or 3, while 960 needs the
    // puzzle_kind_is test with 12 and 12.
    if (size == 1280 ? !(r.kind == 2 || r.kind == 3) : !puzzle_kind_is(r, 12, 12)) return false;
    uint8_t payload[kPuzzleRecordPayloadBytes];
    std::memcpy(payload, &r, sizeof r);
    std::memcpy(payload + sizeof r, &bound, sizeof bound);
    // `plain` is const and stays untagged; only this copy carries the kind and the payload.
    Cmd c = plain;
    c.mask = kBindPuzzleDraw;
    record_command(cb, c, payload, sizeof(payload));
    return true;
}

// A true result from the puzzle path means the bind is recorded, so the plain record is skipped.
void bind_storage(uint64_t cb, uint32_t stage, uint32_t slot, uint64_t address, uint64_t size) {
    const Cmd c = buffer_bind(CmdOp::BindStorageBuffers, stage, slot, address, size);
    if (stage == 5 && slot == 0 && bind_puzzle_storage(cb, c)) return;
    record(cb, c);
}

void bind_buffer_array(bool uniform, uint64_t cb, uint32_t stage, uint32_t first, int32_t count,
                       uint64_t array) {
    // The count is signed, so zero, a negative count or a null array records nothing.
    if (count < 1 || !array) return;
    for (int32_t k = 0; k < count; ++k) {
        const auto r = guest_at<BufferRange>(array, static_cast<uint64_t>(k));
        // Unsigned arithmetic, so a large `first` wraps instead of overflowing a signed value.
        // With first 2 and count 3 the slots are 2, 3 and 4.
        const uint32_t slot = first + static_cast<uint32_t>(k);
        if (uniform) {
            Cmd c = buffer_bind(CmdOp::BindUniformBuffers, stage, slot, r.address, r.size);
            if (stage == 0 && slot == 0) {
                claim_first_slot(c);
                // The match has recorded this element with its description, so the plain record
                // below must be skipped. The transform hook is not asked on this path, only in
                // bind_uniform.
                if (describe_first_slot(cb, c)) continue;
            }
            record(cb, c);
        } else {
            // Goes through bind_storage so that an array element landing on stage 5, slot 0 can
            // still carry a puzzle capture.
            bind_storage(cb, stage, slot, r.address, r.size);
        }
    }
}

// ---- Handle arrays and deferred binds --------------------------------------

void bind_handles(CmdOp op, uint64_t cb, uint32_t stage, uint32_t first, int32_t count,
                  uint64_t array) {
    // The handles are read out of guest memory now, one command each, so the guest may reuse the
    // array once the call returns.
    if (count < 1 || !array) return;
    for (int32_t k = 0; k < count; ++k) {
        Cmd c = make(op);
        c.a0 = guest_at<uint64_t>(array, static_cast<uint64_t>(k));
        c.i[0] = static_cast<int32_t>(stage);
        c.i[1] = static_cast<int32_t>(first + static_cast<uint32_t>(k));
        record(cb, c);
    }
}

// The value travels in the command's mask word, so changing a number changes what the reader of
// the record sees.
enum DeferredKind : uint32_t { kTextures = 0, kImages = 1, kUniforms = 2, kStorage = 3 };

// Stores the array's address and element count without reading an element. The array's contents
// therefore matter when the command is consumed, not at this call.
void record_deferred(uint64_t cb, DeferredKind kind, uint32_t stage, uint32_t first, int32_t count,
                     uint64_t array) {
    if (count < 1 || !array) return;
    Cmd c = make(CmdOp::DeferredBinds);
    c.n = static_cast<uint32_t>(count);
    c.mask = kind;
    c.a0 = array;
    c.i[0] = static_cast<int32_t>(stage);
    c.i[1] = static_cast<int32_t>(first);
    record(cb, c);
}

struct ArrayArgs {
    uint64_t cb;
    uint32_t stage, first;
    int32_t count;
    uint64_t array;
};
// The register order shared by the image, texture, uniform and storage array entries. The vertex
// buffer array has no stage argument and unpacks its own registers.
ArrayArgs array_args(const CPU& cpu) {
    return {cpu.x[0], w32(cpu.x[1]), w32(cpu.x[2]), s32(cpu.x[3]), cpu.x[4]};
}

// ---- Shared bodies of the entries with direct variants --------------------

void bind_texture(const uint64_t* x) {
    // Works on a bare register array, so the CPU entry, the direct entry and record_texture_bind
    // can share it; x must hold at least four elements.
    Cmd c = make(CmdOp::BindTextures);
    c.a0 = x[3];
    c.i[0] = s32(x[1]);
    c.i[1] = s32(x[2]);
    record(x[0], c);
}

// Vertex buffers have no stage, so the slot goes in i[0], where the other binds keep the stage.
void bind_vertex_buffer(const uint64_t* x) {
    Cmd c = make(CmdOp::BindVertexBuffers);
    c.a0 = x[2];
    c.a1 = x[3];
    c.i[0] = s32(x[1]);
    record(x[0], c);
}

void set_pool(CmdOp op, const uint64_t* x) {
    Cmd c = make(op);
    c.a0 = x[1];
    record(x[0], c);
}

// X1 to X3 pass through as a0 to a2; X4 is the payload size in bytes and X5 the guest address of
// the data.
void update_uniform_buffer(const uint64_t* x) {
    Cmd c = make(CmdOp::UpdateUniformBuffer);
    c.a0 = x[1];
    c.a1 = x[2];
    c.a2 = x[3];
    // A null data pointer still records its own (empty) payload: without one,
    // the command's payload index 0 would name another command's bytes.
    static const uint8_t nothing = 0;
    // Null data forces the size to 0 whatever X4 says: X4 = 64 with X5 = 0 records an empty
    // payload.
    const uint64_t size = x[5] ? x[4] : 0;
    const void* data = x[5] ? reinterpret_cast<const void*>(x[5]) : &nothing;
    record_command(x[0], c, data, size);
}

// Only notes the request; nothing is written to guest memory at record time.
void report_counter(const uint64_t* x) {
    Cmd c = make(CmdOp::ReportCounter);
    c.n = w32(x[1]);
    c.a0 = x[2];
    record(x[0], c);
}

// lround ignores the current rounding mode: 2.5 gives 3 and -2.5 gives -3, where round-to-even
// would give 2 and -2.
int32_t round_half_away(float v) {
    return static_cast<int32_t>(std::lround(v));
}

} // namespace

// ---- Entries ----------------------------------------------------------------

void CommandBufferBindImage(CPU& cpu) {
    Cmd c = make(CmdOp::BindImages);
    c.a0 = cpu.x[3];
    c.i[0] = s32(cpu.x[1]);
    c.i[1] = s32(cpu.x[2]);
    record(cpu.x[0], c);
}

void CommandBufferBindImages(CPU& cpu) {
    const ArrayArgs a = array_args(cpu);
    bind_handles(CmdOp::BindImages, a.cb, a.stage, a.first, a.count, a.array);
}

// The switch is asked on each call. When it is off, the immediate entry takes over with the same
// registers, so `cpu` passes on unchanged.
void CommandBufferBindImagesDeferred(CPU& cpu) {
    if (!deferred_binds_enabled()) return CommandBufferBindImages(cpu);
    const ArrayArgs a = array_args(cpu);
    record_deferred(a.cb, kImages, a.stage, a.first, a.count, a.array);
}

void CommandBufferBindTexture(CPU& cpu) {
    bind_texture(cpu.x);
}

void CommandBufferBindTextures(CPU& cpu) {
    const ArrayArgs a = array_args(cpu);
    bind_handles(CmdOp::BindTextures, a.cb, a.stage, a.first, a.count, a.array);
}

void CommandBufferBindTexturesDeferred(CPU& cpu) {
    if (!deferred_binds_enabled()) return CommandBufferBindTextures(cpu);
    const ArrayArgs a = array_args(cpu);
    record_deferred(a.cb, kTextures, a.stage, a.first, a.count, a.array);
}

void CommandBufferBindUniformBuffer(CPU& cpu) {
    bind_uniform(cpu.x[0], w32(cpu.x[1]), w32(cpu.x[2]), cpu.x[3], cpu.x[4]);
}

void CommandBufferBindUniformBuffers(CPU& cpu) {
    const ArrayArgs a = array_args(cpu);
    bind_buffer_array(true, a.cb, a.stage, a.first, a.count, a.array);
}

// The deferred road records no claim and asks no instance match here, since the ranges themselves
// have not been read yet.
void CommandBufferBindUniformBuffersDeferred(CPU& cpu) {
    if (!deferred_binds_enabled()) return CommandBufferBindUniformBuffers(cpu);
    const ArrayArgs a = array_args(cpu);
    record_deferred(a.cb, kUniforms, a.stage, a.first, a.count, a.array);
}

void CommandBufferBindStorageBuffer(CPU& cpu) {
    bind_storage(cpu.x[0], w32(cpu.x[1]), w32(cpu.x[2]), cpu.x[3], cpu.x[4]);
}

void CommandBufferBindStorageBuffers(CPU& cpu) {
    const ArrayArgs a = array_args(cpu);
    bind_buffer_array(false, a.cb, a.stage, a.first, a.count, a.array);
}

void CommandBufferBindStorageBuffersDeferred(CPU& cpu) {
    if (!deferred_binds_enabled()) return CommandBufferBindStorageBuffers(cpu);
    const ArrayArgs a = array_args(cpu);
    record_deferred(a.cb, kStorage, a.stage, a.first, a.count, a.array);
}

void CommandBufferBindVertexBuffer(CPU& cpu) {
    bind_vertex_buffer(cpu.x);
}

// The register order here is first slot, count, array, one register earlier than array_args
// expects, because there is no stage.
void CommandBufferBindVertexBuffers(CPU& cpu) {
    const uint64_t cb = cpu.x[0];
    const uint32_t first = w32(cpu.x[1]);
    const int32_t count = s32(cpu.x[2]);
    const uint64_t array = cpu.x[3];
    if (count < 1 || !array) return;
    for (int32_t k = 0; k < count; ++k) {
        const auto r = guest_at<BufferRange>(array, static_cast<uint64_t>(k));
        Cmd c = make(CmdOp::BindVertexBuffers);
        c.a0 = r.address;
        c.a1 = r.size;
        c.i[0] = static_cast<int32_t>(first + static_cast<uint32_t>(k));
        record(cb, c);
    }
}

void CommandBufferBindProgram(CPU& cpu) {
    record_program_bind(cpu.x[0], cpu.x[1], w32(cpu.x[2]));
}

void CommandBufferSetTexturePool(CPU& cpu) {
    set_pool(CmdOp::SetTexturePool, cpu.x);
}

void CommandBufferSetSamplerPool(CPU& cpu) {
    set_pool(CmdOp::SetSamplerPool, cpu.x);
}

void CommandBufferUpdateUniformBuffer(CPU& cpu) {
    update_uniform_buffer(cpu.x);
}

// Only viewport 0 is recorded. First 0 with count 3 takes the first four floats and ignores the
// rest; first 1 records nothing.
void CommandBufferSetViewports(CPU& cpu) {
    const uint64_t array = cpu.x[3];
    if (w32(cpu.x[1]) != 0 || s32(cpu.x[2]) < 1 || !array) return;
    float v[4];
    for (int k = 0; k < 4; ++k) v[k] = guest_at<float>(array, k);
    record_viewport(cpu.x[0], v);
}

// The same rule as the viewports: element 0 only, and only when the range starts at index 0.
void CommandBufferSetScissors(CPU& cpu) {
    const uint64_t array = cpu.x[3];
    if (w32(cpu.x[1]) != 0 || s32(cpu.x[2]) < 1 || !array) return;
    int32_t r[4];
    for (int k = 0; k < 4; ++k) r[k] = guest_at<int32_t>(array, k);
    record_scissor(cpu.x[0], r);
}

void CommandBufferSetDepthRanges(CPU& cpu) {
    const uint64_t array = cpu.x[3];
    if (w32(cpu.x[1]) != 0 || s32(cpu.x[2]) < 1 || !array) return;
    record_depth_range(cpu.x[0], guest_at<float>(array, 0), guest_at<float>(array, 1));
}

// The two floats arrive in S0 and S1, not in general registers or guest memory, so there is no
// pointer to check.
void CommandBufferSetDepthRange(CPU& cpu) {
    Cmd c = make(CmdOp::SetDepthRanges);
    c.f[0] = s_register(cpu, 0);
    c.f[1] = s_register(cpu, 1);
    record(cpu.x[0], c);
}

void CommandBufferSetBlendColor(CPU& cpu) {
    Cmd c = make(CmdOp::SetBlendColor);
    // A null colour pointer still records a command, with the components as make() left them.
    if (cpu.x[1]) std::memcpy(c.f, reinterpret_cast<const void*>(cpu.x[1]), sizeof(c.f));
    record(cpu.x[0], c);
}

void CommandBufferSetRasterizerDiscard(CPU& cpu) {
    Cmd c = make(CmdOp::SetRasterizerDiscard);
    c.n = w32(cpu.x[1]) & 1;
    record(cpu.x[0], c);
}

void CommandBufferSetRenderEnable(CPU& cpu) {
    Cmd c = make(CmdOp::SetRenderEnable);
    // Masking to bit 0 drops stray register bits and also keeps the index into the two-element
    // counter array in range.
    c.n = w32(cpu.x[1]) & 1;
    const uint64_t n = render_enable_counts[c.n].fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1 || n % 5000 == 0) render_log("nvn: SetRenderEnable(%u) x%llu", c.n, ull(n));
    record(cpu.x[0], c);
}

void CommandBufferSetRenderEnableConditional(CPU& cpu) {
    // Conditional rendering always draws.
    Cmd c = make(CmdOp::SetRenderEnable);
    // The condition's arguments are not read, and this path does not advance the render enable
    // counters.
    c.n = 1;
    record(cpu.x[0], c);
}

void CommandBufferReportCounter(CPU& cpu) {
    report_counter(cpu.x);
}

// Accepts the call and records nothing, so a barrier leaves no trace in the command stream.
void CommandBufferBarrier(CPU&) {}

// X1 points at the counter data, and its second 64-bit word (bytes 8 to 15) is returned as it
// stands. A null pointer returns 0. The result replaces the device in X0.
void DeviceGetTimestampInNanoseconds(CPU& cpu) {
    cpu.x[0] = cpu.x[1] ? guest_at<uint64_t>(cpu.x[1], 1) : 0;
}

void DeviceGetCurrentTimestampInNanoseconds(CPU& cpu) {
    cpu.x[0] = nx::os::monotonic_ns();
}

// The direct entries pass the context's registers to the same bodies as the CPU entries, so a
// change to a body reaches both.
void CommandBufferBindTextureDirect(GuestContext* ctx) {
    bind_texture(ctx->x);
}
void CommandBufferBindUniformBufferDirect(GuestContext* ctx) {
    bind_uniform(ctx->x[0], w32(ctx->x[1]), w32(ctx->x[2]), ctx->x[3], ctx->x[4]);
}
void CommandBufferBindStorageBufferDirect(GuestContext* ctx) {
    bind_storage(ctx->x[0], w32(ctx->x[1]), w32(ctx->x[2]), ctx->x[3], ctx->x[4]);
}
void CommandBufferBindVertexBufferDirect(GuestContext* ctx) {
    bind_vertex_buffer(ctx->x);
}
void CommandBufferSetTexturePoolDirect(GuestContext* ctx) {
    set_pool(CmdOp::SetTexturePool, ctx->x);
}
void CommandBufferSetSamplerPoolDirect(GuestContext* ctx) {
    set_pool(CmdOp::SetSamplerPool, ctx->x);
}
void CommandBufferUpdateUniformBufferDirect(GuestContext* ctx) {
    update_uniform_buffer(ctx->x);
}
void CommandBufferReportCounterDirect(GuestContext* ctx) {
    report_counter(ctx->x);
}

// ---- The records the native fast paths share --------------------------------

void record_buffer_bind(bool storage, uint64_t cb, uint32_t stage, uint32_t slot, uint64_t address,
                        uint64_t size) {
    if (storage)
        bind_storage(cb, stage, slot, address, size);
    else
        bind_uniform(cb, stage, slot, address, size);
}

// Lays the arguments out as the entry's X0 to X3. The order must follow the indices bind_texture
// reads; stage and slot are widened here and narrowed back without loss.
void record_texture_bind(uint64_t cb, uint32_t stage, uint32_t slot, uint64_t handle) {
    const uint64_t x[4] = {cb, stage, slot, handle};
    bind_texture(x);
}

void record_vertex_buffer_bind(uint64_t cb, uint32_t slot, uint64_t address, uint64_t size) {
    const uint64_t x[4] = {cb, slot, address, size};
    bind_vertex_buffer(x);
}

// Two elements are enough because set_pool reads only x[0] and x[1].
void record_pool_bind(uint64_t cb, bool sampler_pool, uint64_t pool) {
    const uint64_t x[2] = {cb, pool};
    set_pool(sampler_pool ? CmdOp::SetSamplerPool : CmdOp::SetTexturePool, x);
}

// A negative size is recorded like any other and then counted. The test uses the rounded values,
// so a width of -0.4 becomes 0 and is not counted.
void record_viewport(uint64_t cb, const float xywh[4]) {
    Cmd c = make(CmdOp::SetViewports);
    for (int k = 0; k < 4; ++k) c.i[k] = round_half_away(xywh[k]);
    record(cb, c);
    if (c.i[2] < 0 || c.i[3] < 0) {
        // fetch_add returns the count before this one, so values 0 to 9 pass and ten lines are
        // logged at most.
        if (negative_viewport_count.fetch_add(1, std::memory_order_relaxed) < 10)
            render_log("nvn: SetViewports with a negative size: %d %d %d %d", c.i[0], c.i[1],
                       c.i[2], c.i[3]);
    }
}

void record_scissor(uint64_t cb, const int32_t rect[4]) {
    Cmd c = make(CmdOp::SetScissors);
    for (int k = 0; k < 4; ++k) c.i[k] = rect[k];
    record(cb, c);
}

void record_depth_range(uint64_t cb, float near_value, float far_value) {
    Cmd c = make(CmdOp::SetDepthRanges);
    c.f[0] = near_value;
    c.f[1] = far_value;
    record(cb, c);
}

// ---- Program binds, hooks, deferred snapshots, statistics --------------------

void record_program_bind(uint64_t cb, uint64_t program, uint32_t stage_bits) {
    // For this op the mask holds stage bits, not one of the buffer bind kinds.
    Cmd c = make(CmdOp::BindProgram);
    c.mask = stage_bits;
    c.a0 = program;
    record(cb, c);
    // The environment is looked up once, at the first program bind, so setting the variable later
    // has no effect. The hook runs after the command is recorded.
    static const bool trace = nx::env::present("NX_TRACE_PROGRAMS");
    if (trace)
        if (const auto hook = program_trace_hook.load(std::memory_order_acquire)) hook(cb, program);
}

void set_program_bind_trace_hook(void (*trace)(uint64_t, uint64_t)) {
    program_trace_hook.store(trace, std::memory_order_release);
}

// Five separate stores, not one atomic swap: a bind on another thread during the call can see some
// new hooks beside old ones.
void set_bind_snapshot_hooks(const BindSnapshotHooks& h) {
    motion_hook.store(h.motion_claims, std::memory_order_release);
    transform_hook.store(h.transform_snapshot, std::memory_order_release);
    instance_hook.store(h.instance_match, std::memory_order_release);
    puzzle_record_hook.store(h.puzzle_draw_record, std::memory_order_release);
    puzzle_matrices_hook.store(h.puzzle_draw_matrices, std::memory_order_release);
}

// Each pointer is loaded on its own, so a call that overlaps an install can return a mixed set.
BindSnapshotHooks bind_snapshot_hooks() {
    return {motion_hook.load(), transform_hook.load(), instance_hook.load(),
            puzzle_record_hook.load(), puzzle_matrices_hook.load()};
}

BindStatistics bind_statistics() {
    return {{render_enable_counts[0].load(), render_enable_counts[1].load()},
            owned_record_count.load(),
            unqualified_record_count.load(),
            negative_viewport_count.load()};
}

} // namespace nx::nvn
