// A stand-in for the guest's own NVN driver in the SDK module, written as the
// translator would emit it: the loader at 0x7005454d90 that gives a function
// for each name the driver serves (0 otherwise), the driver's tiny getters of
// texture views, builders and state objects, and its format table in the
// module's data. Shared by the tests and the built-in sample.
#pragma once

#include <cstdint>

namespace nx::fixture {

inline constexpr uint64_t kGuestDriverLoader = 0x7005454d90;
inline constexpr uint64_t kGuestFormatTable = 0x7005c26570;
inline constexpr uint32_t kGuestFormatCount = 208;
inline constexpr uint32_t kGuestFormatEntrySize = 48;

// Formats of the table with known blocks.
inline constexpr uint32_t kFormatRgb8 = 25;     // 1×1, 3 bytes
inline constexpr uint32_t kFormatRgb16 = 30;    // 1×1, 6 bytes
inline constexpr uint32_t kFormatRgb32f = 34;   // 1×1, 12 bytes
inline constexpr uint32_t kFormatRgba8 = 37;    // 1×1, 4 bytes
inline constexpr uint32_t kFormatBc1 = 65;      // 4×4, 8 bytes
inline constexpr uint32_t kFormatBc3 = 68;      // 4×4, 16 bytes
inline constexpr uint32_t kFormatAstc8x8 = 128; // 8×8, 16 bytes
inline constexpr uint32_t kFormatNoBytes = 200; // 1×1, 0 bytes per block

// The driver's address for a name it serves, 0 otherwise (what its loader answers).
uint64_t guest_driver_function(const char* name);

// Writes the format table into the SDK module's data (already mapped).
void write_guest_format_table();
// The same for tests, which have no module images: commits the table's pages
// first when nothing is mapped there.
void install_guest_format_table();

// Diagnostics of the loader: runs per name, and runs that began while another
// was still running (the host must never re-enter it).
uint64_t guest_driver_loader_runs(const char* name);
uint64_t guest_driver_loader_reentries();
// Runs of the driver's getters, all together.
uint64_t guest_driver_getter_runs();

// Faults a test can put into one getter, to show that verification catches a
// native computation that differs from the guest's.
enum class GuestDriverFault : uint32_t {
    none,
    scratch_register, // X8 differs from what the table says
    extra_output,     // also writes the 16-byte output's last word
};
void set_guest_driver_fault(uint64_t getter, GuestDriverFault fault);

} // namespace nx::fixture
