// The device's fixed properties (nvnDeviceGetInteger), the block sizes of
// NVN texture formats from the guest driver's own format table, and the
// display-layer entries that tie the guest's display to the host window.
#pragma once

#include <cstdint>
#include <optional>

namespace nx {
struct CPU;
}

namespace nx::nvn {

// The guest driver's format table in the SDK module's data: 208 entries of
// 48 bytes; byte 0 block width, byte 1 block height, byte 8 bytes per block.
inline constexpr uint64_t kGuestFormatTable = 0x7005c26570;
inline constexpr uint32_t kGuestFormatCount = 208;
inline constexpr uint32_t kGuestFormatEntrySize = 48;

// X0 device, X1 query (u32), X2 where the i32 value goes (nothing when null).
// Unknown queries answer 0 and are logged every time. X0 is left alone.
void DeviceGetInteger(CPU& cpu);
// The table's value, none for an unknown query.
std::optional<int32_t> device_integer(uint32_t query);
inline constexpr uint32_t kDeviceIntegerQueries = 99;

struct FormatBlock {
    uint32_t width;
    uint32_t height;
    uint32_t bytes;
};
// The format's block; formats outside the table, or with a zero field, get
// the 1×1 block of 4 bytes.
FormatBlock format_block_info(uint32_t format);

// Display-layer entries: the display and the layer are the dummy handle 1,
// the native window is the host window. Creating the layer or asking for the
// native window starts the window; without one the process ends.
void ViSucceed(CPU& cpu);
void ViOpenDefaultDisplay(CPU& cpu);
void ViCreateLayer(CPU& cpu);
void ViGetNativeWindow(CPU& cpu);
void NvGraphicsSetupIgnored(CPU& cpu);

// How the display layer starts the host window: the window layer above sets
// it before the program starts. Returns the window handle, null on failure;
// safe from any thread, and every call answers the same window.
using DisplayWindowStart = void* (*)();
void set_display_window_start(DisplayWindowStart start);

} // namespace nx::nvn
