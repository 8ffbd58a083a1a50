/*
 * Offers a smoothed replacement for a skinning palette about to be read by a known compute
 * program, or hands back the same pointer when a check does not hold. The two substitute functions
 * choose by block size, program key, vertex count and captured object, then fetch the source bytes
 * through the dispatch hooks. For 960-byte palettes, the object's position goes into a motion
 * table, and the palette is copied into that table's entry with its translations moved. Table A
 * serves kind 9 and table B kind 12, and both also cache recognised sources. Callers detect a
 * substitution by comparing pointers.
 */
#include "nx/skin/known_uniforms.h"

#include "nx/nvn/cmd/puzzle_draw_record.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/shader/shader_record.h"
#include "nx/skin/destination_shadows.h"
#include "nx/skin/skin_dispatch_hooks.h"
#include "nx/skin/trajectory_smoothing.h"
#include "nx/skin/uniform_substitution.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace nx::nvn::replay {

namespace {

using nx::fast::MotionKey;
using nx::fast::MotionTable;
using nx::fast::MotionTableEntry;
using nx::pace::PacingWord;

// The three constants describe one layout and must change together: 15 matrices of 16 floats make
// 240 floats, and 240 × 4 bytes make 960.
constexpr uint64_t kPaletteBytes = 960;
constexpr uint32_t kPaletteFloats = 240;
constexpr uint32_t kPaletteMatrices = 15;
// The key also fixes the source stride used below: 80 bytes per vertex with the first key, 64 with
// the second.
constexpr char kTangentKey[] = "01c7cddd0aab2b5c";
constexpr char kPlainKey[] = "eb49fe48c6f84ebf";

// The kind-12 models by shape; the kind-9 sources have one.
struct ModelShape {
    uint32_t vertices, stride;
};
// A row's position is also its index into table B's cached sources and into the captured_models
// digests, so reordering the rows would pair a shape with another model's digest.
constexpr ModelShape kModelShapes[4] = {{298, 80}, {273, 80}, {79, 80}, {64, 64}};
constexpr uint32_t kPacedVertices = 25, kPacedStride = 64;
constexpr uint64_t kPacedBytes = 1600;

// The source caches live in the motion tables beside the histories they
// guard: table B's arrays 0 to 3 are the kind-12 models', table A's 0 to 2
// the kind-9 slots'.
constexpr size_t kPacedSlots = 3;

// The first captured-object record as the palette's storage bind carried it
// into the replay: the record, the bound range, then the stored capture.
struct CapturedObject {
    bool active = false;
    uint64_t palette_address = 0; // the bound palette the capture names
    uint64_t data_address = 0;    // where the captured bytes were copied from
    uint32_t kind = 0;            // effective: the variant of a kind-1 object
    bool references = false;      // object, model and sub-object all known
    // Borrowed from the capture's payload, not copied, so it must not be used after that capture
    // is overwritten.
    const uint8_t* bytes = nullptr;
    float position[3] = {};
    MotionKey key{};
    PacingWord captured_word = 0;
};

// Unpacks the capture into the few values the checks need. The payload starts with
// kPuzzleRecordPayloadBytes of other data, so the block, and the palette inside it, are read from
// beyond that offset. Without a valid capture the result stays inactive, which record_applies and
// captured_palette_matches both refuse.
CapturedObject first_captured_object() {
    CapturedObject o;
    const PuzzleCapture& c = fast_path_captures().puzzle;
    if (!c.valid) return o;
    PuzzlePaletteBlock block;
    std::memcpy(&block, c.payload + kPuzzleRecordPayloadBytes, sizeof block);
    const PuzzleDrawRecord& r = block.record;
    o.active = true;
    o.palette_address = r.palette_address;
    o.data_address = block.palette_address;
    o.kind = r.kind == 1 ? r.variant : r.kind;
    o.references = r.object != 0 && r.model != 0 && r.sub_object != 0;
    o.bytes = c.payload + kPuzzleRecordPayloadBytes + offsetof(PuzzlePaletteBlock, palette);
    // Elements 12 to 14 hold the translation in this matrix, unlike the palette's matrices, where
    // shifted_palette finds it at elements 3, 7 and 11.
    o.position[0] = r.matrix[12];
    o.position[1] = r.matrix[13];
    o.position[2] = r.matrix[14];
    o.key = MotionKey{{r.object, r.check_word, r.model, r.sub_object, r.sequence}};
    o.captured_word = r.pacing_word;
    return o;
}

bool kind_known(uint32_t kind) {
    return kind == 9 || kind == 12;
}

// With no hook installed the slot reads as an empty range, so the size and address checks of the
// callers fail and the palette stays as it was.
BufferRange storage_slot(uint32_t slot) {
    const SkinDispatchHooks& h = skin_dispatch_hooks();
    return h.compute_storage ? h.compute_storage(slot) : BufferRange{};
}

BufferRange uniform_slot(uint32_t slot) {
    const SkinDispatchHooks& h = skin_dispatch_hooks();
    return h.compute_uniform ? h.compute_uniform(slot) : BufferRange{};
}

// Host bytes of a bound range, no more than its pool holds.
const uint8_t* bound_bytes(const BufferRange& range, uint64_t bytes) {
    const SkinDispatchHooks& h = skin_dispatch_hooks();
    if (!h.gpu_address_to_host_range || range.address == 0 || range.size < bytes) return nullptr;
    const HostRange r = h.gpu_address_to_host_range(range.address);
    if (r.host == 0 || r.bytes_left < bytes) return nullptr;
    // Reached only when both the binding and its memory pool cover the requested length, so a
    // short binding is refused rather than read partly.
    return settled_range_bytes(reinterpret_cast<const void*>(static_cast<uintptr_t>(r.host)),
                               bytes);
}

// Argument word 0 of uniform slot 0; false when it cannot be read.
bool argument_word(uint32_t& word) {
    const uint8_t* p = bound_bytes(uniform_slot(0), 4);
    if (!p) return false;
    std::memcpy(&word, p, 4);
    return true;
}

// The source of storage slot 1, n × stride bytes of it.
const uint8_t* source_bytes(uint64_t bytes) {
    return bound_bytes(storage_slot(1), bytes);
}

// Without a program there is no match, so callers may pass null.
bool key_is(const ShaderRecord* program, const char* key) {
    return program && program->key.size() == 16 && program->key == key;
}

bool palette_finite(const void* palette) {
    float f[kPaletteFloats];
    std::memcpy(f, palette, sizeof f);
    for (float v : f)
        if (!std::isfinite(v)) return false;
    return true;
}

// The record applies to the palette bound at storage slot 0.
bool record_applies(const CapturedObject& o) {
    const BufferRange slot0 = storage_slot(0);
    return o.active && slot0.size == kPaletteBytes && o.palette_address == slot0.address &&
           kind_known(o.kind);
}

// The capture is current: made on a fast frame at most two ticks before the
// submission being replayed.
bool tick_window(const CapturedObject& o, PacingWord now) {
    // The subtraction is unsigned: at tick 10 a capture from tick 8 gives 2 and passes, and one
    // from tick 7 gives 3 and fails. The final comparison also refuses a capture from before the
    // counter wrapped, such as captured 0xFFFFFFFF against tick 1, where the difference is still
    // 2.
    const uint32_t tick = nx::pace::pacing_tick(now);
    const uint32_t captured = nx::pace::pacing_tick(o.captured_word);
    return uint32_t(tick - captured) < 3 && nx::pace::pacing_short_frame(o.captured_word) &&
           tick >= captured;
}

// Object, model and sub-object must be nonzero; the check word and the sequence, k[1] and k[4],
// may be zero.
bool key_complete(const MotionKey& key) {
    return key.k[0] && key.k[2] && key.k[3];
}

// The entry's output block: the palette with every matrix's translation
// moved by smoothed − position. In double, so that an object far from the
// origin keeps the small difference.
const void* shifted_palette(MotionTableEntry& entry, const void* palette, const float smoothed[3],
                            const float position[3]) {
    float f[kPaletteFloats];
    std::memcpy(f, palette, sizeof f);
    double d[3];
    for (int i = 0; i < 3; ++i)
        d[i] = static_cast<double>(smoothed[i]) - static_cast<double>(position[i]);
    for (uint32_t k = 0; k < kPaletteMatrices; ++k)
        for (int i = 0; i < 3; ++i) {
            // The translation is the fourth element of each of the first three rows. For matrix 1
            // that is floats 19, 23 and 27; the last one touched is 16 × 14 + 11 = 235, inside the
            // 240.
            float& t = f[16 * k + 4 * i + 3];
            t = static_cast<float>(static_cast<double>(t) + d[i]);
        }
    // The result lives in the table entry, so the caller owns nothing and a later shift through
    // the same entry overwrites it. The input palette is never written.
    std::memcpy(entry.palette_output, f, sizeof f);
    return entry.palette_output;
}

// Exact comparison on purpose: the smallest difference still calls for a shifted copy, and only
// equality lets the original palette through.
bool same_position(const float a[3], const float b[3]) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

} // namespace

bool source_recognised(std::vector<uint8_t>& cache, const void* src, uint64_t bytes,
                       uint64_t digest) {
    const auto* p = static_cast<const uint8_t*>(src);
    // The full comparison runs on each call, so changed source bytes are noticed, while an
    // unchanged source avoids the hash. A failed digest leaves the earlier cached bytes in place.
    if (cache.size() == bytes && std::memcmp(cache.data(), p, bytes) == 0) return true;
    if (fnv1a64(p, bytes) != digest) return false;
    nx::fast::assign_bytes(cache, p, p + bytes);
    return true;
}

BufferRange bound_storage_slot(uint32_t slot) {
    return storage_slot(slot);
}

CapturedRigidObject second_captured_object() {
    const PuzzleRecordCapture& c = fast_path_captures().puzzle_record;
    if (!c.valid) return {};
    // Eight fields read where the bind left them: a copy of the whole
    // 176-byte record first, read back in pieces, costs more than the rest of
    // a palette's smoothing outside the write-watch query.
    const auto field = [&c]<typename T>(size_t offset, T value) {
        std::memcpy(&value, c.record + offset, sizeof value);
        return value;
    };
    const uint64_t object = field(offsetof(PuzzleDrawRecord, object), uint64_t{});
    const size_t at = offsetof(PuzzleDrawRecord, matrix) + 12 * sizeof(float);
    // The kind is passed on as recorded, without the variant lookup that first_captured_object
    // does for kind 1. The key's five parts keep the same order as there.
    return CapturedRigidObject{
        true,
        c.address,
        c.size,
        object != 0,
        field(offsetof(PuzzleDrawRecord, kind), uint32_t{}),
        {field(at, 0.0f), field(at + 4, 0.0f), field(at + 8, 0.0f)},
        MotionKey{{object, field(offsetof(PuzzleDrawRecord, check_word), uint64_t{}),
                   field(offsetof(PuzzleDrawRecord, model), uint64_t{}),
                   field(offsetof(PuzzleDrawRecord, sub_object), uint64_t{}),
                   field(offsetof(PuzzleDrawRecord, sequence), uint64_t{})}}};
}

// Returns the one mutable set shared by the whole process, so a change made through the reference
// affects every later recognition that has to hash.
KnownSourceDigests& known_source_digests() {
    static KnownSourceDigests digests;
    return digests;
}

// Passing an earlier result as h continues that hash, so two pieces hashed in turn give the digest
// of both joined. A size of zero returns h unchanged.
uint64_t fnv1a64(const void* bytes, uint64_t size, uint64_t h) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (uint64_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

uint64_t replayed_frame_number() {
    const auto source = cpu_skinning().replay_frame_number;
    return source ? source() : 0;
}

PacingWord replayed_pacing_word() {
    const auto source = cpu_skinning().replay_pacing_word;
    return source ? source() : 0;
}

// Returns the row of kModelShapes, or 4 for no match. For example, 79 vertices of stride 80 in
// 6320 bytes give 2. The product is taken in 64 bits so that large counts cannot wrap into a
// match.
uint32_t captured_model_index(uint32_t n, uint32_t stride, uint64_t bytes) {
    if (bytes != uint64_t{n} * stride) return 4;
    for (uint32_t m = 0; m < 4; ++m)
        if (kModelShapes[m].vertices == n && kModelShapes[m].stride == stride) return m;
    return 4;
}

bool recognise_captured_model_source(uint32_t model, const void* src, uint64_t bytes) {
    if (model >= 4 || !src) return false;
    return source_recognised(nx::fast::motion_table_b().verified_geometry[model], src, bytes,
                             known_source_digests().captured_models[model]);
}

bool recognise_1600_byte_source(const void* src, uint64_t bytes, uint32_t n, uint32_t stride) {
    if (stride != kPacedStride || n != kPacedVertices || bytes != kPacedBytes || !src) return false;
    std::vector<std::vector<uint8_t>>& slots = nx::fast::motion_table_a().verified_geometry;
    // All the cached sources are compared before anything is hashed, so a known source in any slot
    // costs no digest. On a miss, one hash serves all three digest comparisons.
    for (size_t s = 0; s < kPacedSlots; ++s)
        if (slots[s].size() == bytes && std::memcmp(slots[s].data(), src, bytes) == 0) return true;
    const uint64_t digest = fnv1a64(src, bytes);
    for (size_t s = 0; s < kPacedSlots; ++s)
        if (digest == known_source_digests().paced_sources[s]) {
            const auto* p = static_cast<const uint8_t*>(src);
            nx::fast::assign_bytes(slots[s], p, p + bytes);
            return true;
        }
    return false;
}

// Address equality alone is not enough, since memory at the same address may have been rewritten
// after the capture; the byte comparison ties the captured position to the palette in hand.
bool captured_palette_matches(uint64_t address, const void* block, uint64_t size) {
    const CapturedObject o = first_captured_object();
    return o.active && o.references && block && size == kPaletteBytes &&
           address == o.palette_address && address == o.data_address && kind_known(o.kind) &&
           std::memcmp(o.bytes, block, kPaletteBytes) == 0;
}

const void* shift_palette_by_motion(MotionTable& table, const MotionKey& key,
                                    const float position[3], const void* palette, uint64_t size,
                                    const void* src, uint64_t bytes, uint32_t n, uint32_t stride,
                                    uint64_t frame, PacingWord word) {
    const bool complete = key_complete(key);
    const float e = nx::pace::pacing_fraction(word);
    // Written as a negated conjunction so that a NaN fraction is refused as well.
    if (!nx::pace::pacing_short_frame(word) || !complete || size != kPaletteBytes || !palette ||
        !(std::isfinite(e) && e <= 1.0f)) {
        // An unusable sample drops this object's history instead of leaving a gap in it. An
        // incomplete key names no entry, so there is nothing to erase.
        if (complete) nx::fast::motion_table_erase(table, key);
        return palette;
    }
    if (!std::isfinite(position[0]) || !std::isfinite(position[1]) || !std::isfinite(position[2]) ||
        !palette_finite(palette)) {
        nx::fast::motion_table_erase(table, key);
        return palette;
    }
    const uint32_t model = captured_model_index(n, stride, bytes);
    if (model == 4 || !src || !recognise_captured_model_source(model, src, bytes)) {
        nx::fast::motion_table_erase(table, key);
        return palette;
    }
    MotionTableEntry& entry = nx::fast::motion_table_observe(table, key, position, frame, word);
    // An unchanged position returns the original pointer, which the caller reads as no
    // substitution.
    if (same_position(entry.position_a, position)) return palette;
    return shifted_palette(entry, palette, entry.position_a, position);
}

const void* shift_palette_by_paced_motion(MotionTable& table, const MotionKey& key,
                                          const float position[3], const void* palette,
                                          uint64_t size, const void* src, uint64_t bytes,
                                          uint32_t n, uint32_t stride, uint64_t frame,
                                          PacingWord word) {
    // Here a frame that is not short clears the whole table, and a refused palette or source
    // leaves the history alone, whereas shift_palette_by_motion erases the single key in both
    // cases.
    if (!nx::pace::pacing_short_frame(word)) {
        nx::fast::clear_motion_table(table);
        return palette;
    }
    if (size != kPaletteBytes || !palette || !recognise_1600_byte_source(src, bytes, n, stride))
        return palette;
    if (!palette_finite(palette)) return palette;
    MotionTableEntry* entry =
        nx::fast::motion_table_observe_paced(table, true, key, position, frame, word);
    if (!entry) return palette;
    if (same_position(entry->position_b, position)) return palette;
    return shifted_palette(*entry, palette, entry->position_b, position);
}

const void* shift_captured_palette_960(const void* palette, const void* src, uint64_t bytes,
                                       uint32_t n, uint32_t stride) {
    const PacingWord word = replayed_pacing_word();
    MotionTable& table = nx::fast::motion_table_b();
    // Tested before the capture is looked at, so the histories are dropped even when no object
    // applies to this palette.
    if (!nx::pace::pacing_short_frame(word)) {
        nx::fast::clear_motion_table(table);
        return palette;
    }
    const BufferRange slot0 = storage_slot(0);
    const CapturedObject o = first_captured_object();
    // The capture's position may only move the palette it was taken with, hence the checks on
    // kind, on both addresses and finally on the 960 bytes themselves.
    if (slot0.size != kPaletteBytes || !record_applies(o) || o.kind != 12 || !o.references ||
        !palette || slot0.address != o.data_address ||
        std::memcmp(o.bytes, palette, kPaletteBytes) != 0)
        return palette;
    return shift_palette_by_motion(table, o.key, o.position, palette, kPaletteBytes, src, bytes, n,
                                   stride, replayed_frame_number(), word);
}

const void* shift_captured_palette_960_paced(const void* palette, const void* src, uint64_t bytes,
                                             uint32_t n, uint32_t stride) {
    const PacingWord word = replayed_pacing_word();
    MotionTable& table = nx::fast::motion_table_a();
    if (!nx::pace::pacing_short_frame(word)) {
        nx::fast::clear_motion_table(table);
        return palette;
    }
    const BufferRange slot0 = storage_slot(0);
    const CapturedObject o = first_captured_object();
    // Besides the checks made for kind 12, this path needs a recent capture, through tick_window.
    if (slot0.size != kPaletteBytes || !record_applies(o) || o.kind != 9 || !o.references ||
        !palette || slot0.address != o.data_address || !tick_window(o, word) ||
        std::memcmp(o.bytes, palette, kPaletteBytes) != 0)
        return palette;
    return shift_palette_by_paced_motion(table, o.key, o.position, palette, kPaletteBytes, src,
                                         bytes, n, stride, replayed_frame_number(), word);
}

const void* substitute_known_uniforms_192_block(const void* block, uint64_t size,
                                                const ShaderRecord* program) {
    constexpr uint64_t kSource = 239120;
    // The source size is the accepted count times the stride: 2989 × 80 = 239120. Another count in
    // the argument word leaves the block alone.
    uint32_t n = 0;
    if (size != 192 || !block || !key_is(program, kTangentKey) || !argument_word(n) || n != 2989)
        return block;
    const uint8_t* src = source_bytes(kSource);
    if (!src) return block;
    return smooth_skin_palette_192(block, 192, src, kSource, 2989, 80);
}

const void* substitute_known_uniforms_1280_960_block(const void* block, uint64_t size,
                                                     const ShaderRecord* program) {
    if (size == kTrajectoryPaletteBytes) {
        const bool tangent = key_is(program, kTangentKey);
        if (!block || (!tangent && !key_is(program, kPlainKey))) return block;
        const uint32_t stride = tangent ? 80 : 64;
        uint32_t n = 0;
        // Each key accepts one count here, giving sources of 393 × 80 = 31440 or 1457 × 64 = 93248
        // bytes.
        if (!argument_word(n) || n != (tangent ? 393u : 1457u)) return block;
        const uint8_t* src = source_bytes(uint64_t{n} * stride);
        if (!src) return block;
        return smooth_captured_palette_1280(block, kTrajectoryPaletteBytes, src,
                                            uint64_t{n} * stride, n, stride);
    }
    if (size != kPaletteBytes) return block;
    const PacingWord word = replayed_pacing_word();
    const bool fast = nx::pace::pacing_short_frame(word);
    const CapturedObject o = first_captured_object();
    const bool applies = record_applies(o);
    uint32_t n = 0;
    if (applies && o.kind == 9) {
        if (!block) return nullptr;
        if (!key_is(program, kPlainKey)) return block;
        if (!fast) {
            nx::fast::clear_motion_table(nx::fast::motion_table_a());
            return block;
        }
        const uint8_t* src = nullptr;
        // The order matters: src is assigned in the last operand, so the source is resolved only
        // after the cheaper checks pass, and it is known to be non-null below.
        if (!o.references || !tick_window(o, word) ||
            !captured_palette_matches(storage_slot(0).address, block, kPaletteBytes) ||
            !argument_word(n) || n != kPacedVertices || !(src = source_bytes(kPacedBytes)))
            return block;
        const void* out =
            shift_captured_palette_960_paced(block, src, kPacedBytes, kPacedVertices, kPacedStride);
        // A different pointer means a shifted copy was made; palettes returned as they came are
        // not counted.
        if (out != block) note_uniform_substitution();
        return out;
    }
    // Placed ahead of the null and key checks, so table A loses its histories on a frame that is
    // not short whatever program is bound. Table B is cleared further down, only for the two known
    // keys.
    if (!fast) nx::fast::clear_motion_table(nx::fast::motion_table_a());
    if (!block) return nullptr;
    const bool tangent = key_is(program, kTangentKey);
    if (!tangent && !key_is(program, kPlainKey)) return block;
    if (!fast) {
        nx::fast::clear_motion_table(nx::fast::motion_table_b());
        return block;
    }
    if (!applies || o.kind != 12 || o.key.k[0] == 0) return block;
    const uint32_t stride = tangent ? 80 : 64;
    if (!argument_word(n)) return block;
    // These counts repeat the rows of kModelShapes for each stride. A model added to only one of
    // the two places would still be left unsmoothed.
    const bool allowed = tangent ? (n == 79 || n == 273 || n == 298) : n == 64;
    const uint8_t* src = allowed ? source_bytes(uint64_t{n} * stride) : nullptr;
    if (!src) return block;
    const void* out = shift_captured_palette_960(block, src, uint64_t{n} * stride, n, stride);
    if (out != block) note_uniform_substitution();
    return out;
}

} // namespace nx::nvn::replay
