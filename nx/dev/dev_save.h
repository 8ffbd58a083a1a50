// The developer temporary save: a developer launch never writes the player's
// save. Its game plays on a copy in a fresh folder under the temporary
// folder, "VorelinDev-<process>-<ticks>-<counter>\save.dat", which the save
// file system opens in place of "save.dat" once this unit has made it active.
// Results are 1 for success, 0 for "not now, a save file is open", or a
// negative code: -87 a bad argument, -111 the temporary folder is unusable or
// too long, -13 the file is not a whole save or its checkpoint block does not
// match, otherwise the negated Windows error.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace nx::dev {

inline constexpr uint32_t kSaveFileSize = 860'160;
inline constexpr uint32_t kCheckpointBlockSize = 32'768;
inline constexpr uint32_t kCheckpointSlots = 20;
// Room for the folder, a backslash, "save.dat" and the terminating zero.
inline constexpr size_t kDevSavePathCapacity = 256;

inline constexpr int kBadArgument = -87;
inline constexpr int kTemporaryFolderUnusable = -111;
inline constexpr int kNotASave = -13;

// True once a developer save is active; it stays active.
bool dev_save_active();
// The developer save while one is active, else "save.dat" (relative to the
// working folder). The save file system reads it under its own lock; the
// pointer stays valid for the life of the process.
const wchar_t* current_save_path();

// Makes a new folder and writes "<folder>\save.dat" to out (kDevSavePathCapacity
// characters).
int make_dev_save_folder(wchar_t* out);
// Copies the player's save ("save.dat", else the older "save\system_dat",
// else none: the game starts empty) to a new folder and makes it active. Run
// before the game starts; takes no lock.
int prepare_dev_save_copy();
// For a start that needs a save of its own while the game runs: 1 at once
// when a developer save is active, 0 while a save file is open, else
// prepare_dev_save_copy's result.
int ensure_dev_save_copy();
// Makes the file at `utf8_path` (a whole save) the developer save, copied to
// a new folder. With a block buffer, the checkpoint block of `slot` is read
// into it (kCheckpointBlockSize bytes) and must be valid first.
int import_dev_save(const char* utf8_path, uint32_t slot, uint8_t* block);
int import_dev_save_file(const char* utf8_path);
// Reads the checkpoint block of `slot` of an open save into `block` and
// checks its header: slot number, a 1, and the game's checkpoint tag.
int check_checkpoint_block(HANDLE file, uint32_t slot, uint8_t* block);

} // namespace nx::dev
