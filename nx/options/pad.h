// The game's pad records and their bits, as the game's menus read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nx::options {

// The guest word holding player 1's record; a record per player follows.
inline constexpr uint64_t kPadPointer = 0x7000cc9070;
inline constexpr uint64_t kPadRecordSize = 68;

struct PadRecord {
    uint32_t held;
    uint32_t pressed; // the word the menus act on
    uint32_t directions;
    uint8_t unknown_0c[8];
    uint32_t directions_20;
    uint32_t repeat; // directions with the game's own auto-repeat
    uint8_t unknown_1c[4];
    int32_t stick_x; // -127..127, negative left
    int32_t stick_y; // -127..127, negative up
    uint8_t unknown_28[28];
};
static_assert(sizeof(PadRecord) == kPadRecordSize);
static_assert(offsetof(PadRecord, held) == 0);
static_assert(offsetof(PadRecord, pressed) == 4);
static_assert(offsetof(PadRecord, directions) == 8);
static_assert(offsetof(PadRecord, directions_20) == 20);
static_assert(offsetof(PadRecord, repeat) == 24);
static_assert(offsetof(PadRecord, stick_x) == 32);
static_assert(offsetof(PadRecord, stick_y) == 36);

inline constexpr uint32_t kUp = 0x10;
inline constexpr uint32_t kRight = 0x20;
inline constexpr uint32_t kDown = 0x40;
inline constexpr uint32_t kLeft = 0x80;
inline constexpr uint32_t kDirections = 0xf0;
inline constexpr uint32_t kPreviousTab = 0x400;
inline constexpr uint32_t kNextTab = 0x800;
inline constexpr uint32_t kConfirm = 0x2000;
inline constexpr uint32_t kBack = 0x4000;
inline constexpr uint32_t kSecondBack = 0x8;

// Player n's record, or null while the game has none (its pointer is 0).
inline PadRecord* pad_record(int player = 0) {
    uint64_t base = 0;
    std::memcpy(&base, reinterpret_cast<const void*>(kPadPointer), sizeof base);
    if (base == 0) return nullptr;
    return reinterpret_cast<PadRecord*>(base + kPadRecordSize * static_cast<uint64_t>(player));
}

} // namespace nx::options
