/*
 * Builds the puzzle state that the hooks read, at its fixed addresses, and plays the two guest
 * functions that call those hooks. The constructor commits the fixed global pages, takes an arena
 * and links the singleton, save and state pointers into it. Each object made later gets palette
 * offsets into one buffer at the arena's start, and palette writes and skinning packets pass
 * through guest-style registers to reach that buffer. Arena memory comes from a bump pointer and
 * is freed with the scene, so addresses last as long as the scene does. Check ok() before calling
 * anything else.
 */
#include "tests/nx/fast/puzzle_scene.h"

#include "nx/core/guest_context.h"
#include "nx/nvn/cmd/bind_entries.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/pace/actor_smoother.h"
#include "nx/pace/clock.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace nx::test {

namespace {

// Writes as many bytes as T has, so callers name T for literals: put<uint64_t>(p, 0) clears eight
// bytes, where a plain 0 would clear four.
template <typename T> void put(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}
template <typename T> T get(uint64_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

// Windows places reservations on 64 KiB boundaries, so a fixed page is reserved through the
// granule around it.
constexpr uint64_t kGranule = 0x10000;

// Commits the page of a fixed guest address, reserving its granule when no
// one has (a probe may hold other pages of it).
void* commit_fixed(uint64_t address) {
    const uint64_t page = address & ~uint64_t{0xfff};
    // A commit on its own succeeds only in a range already reserved. The null result then tells
    // the caller that it has nothing to release.
    if (VirtualAlloc(reinterpret_cast<void*>(page), 0x1000, MEM_COMMIT, PAGE_READWRITE))
        return nullptr;
    void* granule = VirtualAlloc(reinterpret_cast<void*>(page & ~(kGranule - 1)), kGranule,
                                 MEM_RESERVE, PAGE_NOACCESS);
    // The result is not tested here; the constructor asks committed() about each address instead.
    VirtualAlloc(reinterpret_cast<void*>(page), 0x1000, MEM_COMMIT, PAGE_READWRITE);
    return granule;
}

bool committed(uint64_t address) {
    MEMORY_BASIC_INFORMATION m{};
    return VirtualQuery(reinterpret_cast<void*>(address), &m, sizeof m) == sizeof m &&
           m.State == MEM_COMMIT;
}

// The hooks are given the address of this flag, so it needs static lifetime.
std::atomic<uint8_t> high_rate{1};

// Every name is exactly 26 characters long, the length that make copies without a terminator.
const char* name_of(uint32_t kind, uint32_t variant) {
    switch (kind) {
    case 1:
        return variant == 12 ? "puzzle/object/c001_097.GMD" : "puzzle/object/c001_094.GMD";
    case 9:
        return "puzzle/object/c001_010.GMD";
    case 12:
        return "puzzle/object/c001_013.GMD";
    default:
        return "puzzle/object/c001_004.GMD";
    }
}

// 0x7000310a70 as far as the skinning packet needs it: the dispatch's
// palette binding at the compute stage's first storage slot.
void record_skinning_dispatch(GuestContext* ctx) {
    CPU cpu{};
    cpu.x[0] = ctx->x[0];
    cpu.x[1] = 5;
    cpu.x[2] = 0;
    cpu.x[3] = ctx->x[1];
    cpu.x[4] = ctx->x[2];
    // A zero command buffer skips the binding, so the capture and its clearing can run without a
    // recording.
    if (cpu.x[0]) nvn::CommandBufferBindStorageBuffer(cpu);
}

// 0x70002fb6b0, the skinning packet's handler: X0 the packet, X1 the command
// buffer. Its three buffer-address calls give the palette's address (the
// engine's palette buffer plus the slot's offset), which the capture is
// taken for before the dispatch records, and cleared after.
void skinning_packet(GuestContext* ctx) {
    // Both are read first because X0 to X2 are reused below for the dispatch's arguments.
    const uint64_t packet = ctx->x[0], command_buffer = ctx->x[1];
    const int64_t bind_offset = static_cast<int64_t>(ctx->x[2]);
    // The packet holds the address of the header's offset word, not the offset, so the palette is
    // found with one more load.
    const uint64_t slot = get<uint64_t>(packet + 32);
    const uint64_t singleton = get<uint64_t>(fast::kEngineSingletonPointer);
    const uint64_t base = get<uint64_t>(get<uint64_t>(singleton + 25104));
    const uint64_t palette = base + get<uint64_t>(slot);
    fast::capture_puzzle_object_draw(packet, palette);
    ctx->x[0] = command_buffer;
    // Unsigned wraparound makes a negative offset work. The capture above keeps the unshifted
    // address, so the two can be made to disagree.
    ctx->x[1] = palette + static_cast<uint64_t>(bind_offset);
    ctx->x[2] = get<uint64_t>(packet + 40);
    ctx->x[30] = 0x70002fb7a0;
    record_skinning_dispatch(ctx);
    fast::clear_puzzle_draw_capture();
}

// 0x7000328dc0, the palette writer: X0 the sub-object, W1 the slot, X2 the
// palette, W3 the matrix count. Writes the matrices, then the fan-out.
void palette_writer(GuestContext* ctx) {
    // Element e of matrix m is m + e/4 + 1: matrix 2, element 3 is 3.75, written at palette + 140.
    // No element is zero, so an unwritten one stands out in a fresh arena.
    const uint64_t palette = ctx->x[2];
    const uint32_t count = static_cast<uint32_t>(ctx->x[3]);
    for (uint32_t m = 0; m < count; ++m)
        for (uint32_t e = 0; e < 16; ++e)
            put<float>(palette + 64 * m + 4 * e, float(m) + 0.25f * float(e) + 1.0f);
    pace::motion_hooks_palette(ctx->x[0], static_cast<uint32_t>(ctx->x[1]), palette, count);
}

} // namespace

void set_high_rate(bool on) {
    high_rate.store(on ? 1 : 0, std::memory_order_relaxed);
    // In place of the present's own flag, read as the hooks read that one.
    pace::set_presentation_flag_for_testing(nullptr);
    pace::detail::presentation_word.store(&high_rate, std::memory_order_relaxed);
}

void set_pacing(uint32_t tick, bool fast_frame) {
    pace::detail::published_pacing_word.store(pace::make_pacing_word(tick, 0x3f000000, fast_frame),
                                              std::memory_order_relaxed);
}

PuzzleScene::PuzzleScene(uint64_t arena_bytes) : arena_size_(arena_bytes) {
    globals_ = commit_fixed(fast::kEngineSingletonPointer);
    commit_fixed(fast::kGameStatePointer);
    flags_ = commit_fixed(fast::kPuzzleGameFlagByte);
    arena_ = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, arena_size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    // The save pointer has no commit of its own, so this holds only if its page is already
    // committed for another global or by someone else.
    ok_ = arena_ && committed(fast::kEngineSingletonPointer) &&
          committed(fast::kSaveBufferPointer) && committed(fast::kGameStatePointer) &&
          committed(fast::kPuzzleGameFlagByte);
    if (!ok_) return;
    // The 8 MiB hold the three palettes of 2912 objects with 15 matrices, or of 2184 rigid ones.
    palette_base_ = allocate(8u << 20);
    const uint64_t singleton = allocate(25104 + 64);
    const uint64_t word = allocate(8);
    put(fast::kEngineSingletonPointer, singleton);
    put(singleton + 25104, word);
    put(word, palette_base_);
    const uint64_t save = allocate(0xd000);
    put(fast::kSaveBufferPointer, save);
    const uint64_t state = allocate(2048), inner = allocate(64);
    put(fast::kGameStatePointer, state);
    put(state + 1640, inner);
    set_kind_one_state(3, 1);
    set_flag(false);
}

PuzzleScene::~PuzzleScene() {
    if (arena_) VirtualFree(arena_, 0, MEM_RELEASE);
    // The global pages may belong to someone else and outlive the scene, so pointers into the
    // freed arena are cleared. This must come before the granules are released.
    if (ok_) {
        put<uint64_t>(fast::kEngineSingletonPointer, 0);
        put<uint64_t>(fast::kSaveBufferPointer, 0);
        put<uint64_t>(fast::kGameStatePointer, 0);
    }
    if (globals_) VirtualFree(globals_, 0, MEM_RELEASE);
    if (flags_) VirtualFree(flags_, 0, MEM_RELEASE);
}

// Rounds up to 64 bytes, so 48 takes 64. The atomic add gives threads separate ranges, and fresh
// pages start as zeros.
uint64_t PuzzleScene::allocate(uint64_t bytes) {
    const uint64_t rounded = (bytes + 63) & ~uint64_t{63};
    const uint64_t at = used_.fetch_add(rounded, std::memory_order_relaxed);
    if (at + rounded > arena_size_) std::abort(); // a fixture too small for its test
    return reinterpret_cast<uint64_t>(arena_) + at;
}

// Bit 7 stays set either way, so a reader that tests the whole byte instead of bit 0 sees the flag
// as on.
void PuzzleScene::set_flag(bool on) {
    put<uint8_t>(fast::kPuzzleGameFlagByte, on ? 0x81 : 0x80);
}

void PuzzleScene::set_kind_one_state(uint16_t save_value, uint32_t state_word, bool alternate) {
    const uint64_t save = get<uint64_t>(fast::kSaveBufferPointer);
    put<uint8_t>(save + 0xce5c, alternate ? 1 : 0);
    // The offset not in use holds another value, so reading the wrong one shows.
    put<uint16_t>(save + 0x9b58, alternate ? 7 : save_value);
    put<uint16_t>(save + 0xce60, alternate ? save_value : 7);
    put<uint32_t>(get<uint64_t>(get<uint64_t>(fast::kGameStatePointer) + 1640) + 24, state_word);
}

PuzzleObject PuzzleScene::make(uint32_t kind, uint32_t variant, char name_end,
                               const PuzzleObject* share) {
    PuzzleObject o{};
    o.object = allocate(512);
    put<uint64_t>(o.object, kind == 1 ? fast::kAnimatedPuzzleType : 0x7000ac0000);
    put<uint32_t>(o.object + 224, kind);
    put<uint32_t>(o.object + 228, variant);
    put<uint32_t>(o.object + 232, 0x232);
    put<uint32_t>(o.object + 236, 0x236);
    put<uint32_t>(o.object + 372, 0x5eed);
    // A sharing object gets only its own 512 bytes and uses up no palette space.
    if (share) {
        o.model = share->model;
        o.sub_object = share->sub_object;
        o.header = share->header;
        o.transform = share->transform;
        std::memcpy(o.palette, share->palette, sizeof o.palette);
        put(o.object + 32, o.model);
        return o;
    }
    o.model = allocate(1200);
    // Copies 26 bytes to offsets 28 to 53; name_end at 54 then ends the name or lengthens it.
    std::memcpy(reinterpret_cast<void*>(o.model + 28), name_of(kind, variant), 26);
    put<char>(o.model + 54, name_end);
    o.sub_object = allocate(512);
    o.header = allocate(64);
    o.transform = allocate(96);
    put(o.model + 1128, o.sub_object);
    put(o.model + 1192, o.transform);
    put(o.sub_object + 312, o.header);
    const bool rigid = kind == 2 || kind == 3;
    put<uint32_t>(o.header, rigid ? 20 : 15);
    // A matrix takes 64 bytes, so 20 of them need 1280 and 15 need 960.
    const uint64_t size = rigid ? 1280 : 960;
    for (uint32_t i = 0; i < 3; ++i) {
        o.palette[i] = palette_base_ + palette_used_;
        // The header keeps offsets from the palette base: 0, 960 and 1920 for a first object with
        // 15 matrices.
        put<uint64_t>(o.header + 8 + 8 * i, palette_used_);
        palette_used_ += size;
    }
    // Indices 0, 5, 10 and 15 get 1, which makes the identity matrix.
    for (uint32_t e = 0; e < 16; ++e) put<float>(o.transform + 32 + 4 * e, float(e % 5 == 0));
    put(o.object + 32, o.model);
    return o;
}

uint64_t PuzzleScene::palette_address(const PuzzleObject& o, uint32_t slot) const {
    return o.palette[slot];
}

// The count must fit the slot, 15 or 20 matrices by kind; more would run into the next palette.
void PuzzleScene::write_palette(const PuzzleObject& o, uint32_t slot, uint32_t count) {
    GuestContext ctx{};
    ctx.x[0] = o.sub_object;
    ctx.x[1] = slot;
    ctx.x[2] = o.palette[slot];
    ctx.x[3] = count;
    palette_writer(&ctx);
}

uint64_t PuzzleScene::packet(const PuzzleObject& o, uint32_t slot, uint32_t count, uint64_t size) {
    // Words 8 and 24 stay zero here; a test that needs them fills them in.
    const uint64_t p = allocate(48);
    put<uint64_t>(p, fast::kPuzzleSkinningHandler);
    put<uint32_t>(p + 16, count);
    put<uint64_t>(p + 32, o.header + 8 + 8 * uint64_t{slot});
    put<uint64_t>(p + 40, size);
    return p;
}

void PuzzleScene::run_skinning_packet(uint64_t packet, uint64_t command_buffer,
                                      int64_t bind_offset) {
    GuestContext ctx{};
    ctx.x[0] = packet;
    ctx.x[1] = command_buffer;
    ctx.x[2] = static_cast<uint64_t>(bind_offset);
    skinning_packet(&ctx);
}

} // namespace nx::test
