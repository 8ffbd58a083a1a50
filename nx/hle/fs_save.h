// The game's save file system: one file, "/system_dat" to the guest, kept as
// "save.dat" in the save folder (or at the developer redirect's path), with
// up to 64 open files. Changes go to a working copy beside the save and reach
// the save itself on commit and on every flush of a written file, by
// replacing it whole, so a crash or a closed window in the middle of a save
// leaves the previous save intact.
// Every call returns a file-system result code; 0 is success.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <windows.h>

namespace nx::hle {

inline constexpr uint32_t kSaveSlotCount = 64;
inline constexpr uint32_t kFirstSaveFileObject = 1000;

// Open modes.
inline constexpr uint32_t kSaveModeRead = 1;
inline constexpr uint32_t kSaveModeWrite = 2;
inline constexpr uint32_t kSaveModeAppend = 4;

// What a path is, read without following a link at its end.
struct PathInfo {
    bool exists = false;
    uint32_t error = 0; // Windows error when it does not exist
    uint32_t attributes = 0;
    uint32_t links = 0; // names of the file (hard links)
};
PathInfo inspect_path(const std::wstring& path);

struct SaveSetup {
    // Folder of "save.dat" and of the older "save\system_dat"; empty: the
    // working directory.
    std::wstring folder;
    // The developer redirect: true with the path of the copy to use instead.
    bool (*redirect)(std::wstring* path) = nullptr;
    // How the save's paths are inspected; inspect_path when null. Tests use it
    // to show links the host file system here cannot make.
    PathInfo (*inspect)(const std::wstring& path) = nullptr;
};

// One read or write: the arguments of the request and its guest buffer.
struct SaveIo {
    uint32_t option = 0; // bit 0 on writes: flush afterwards
    int64_t offset = 0;
    uint64_t size = 0;
    void* buffer = nullptr;
    uint64_t buffer_size = 0;
    bool has_buffer = false; // the request carried exactly one buffer descriptor
};

// True when a path argument reads exactly "/system_dat" with its terminating
// zero, in a buffer of at least 12 bytes.
bool is_save_path(const void* data, uint64_t size);

class SaveFileSystem {
public:
    explicit SaveFileSystem(SaveSetup setup);
    ~SaveFileSystem();
    SaveFileSystem(const SaveFileSystem&) = delete;
    SaveFileSystem& operator=(const SaveFileSystem&) = delete;

    // The mount check, with the one-time move of an older save.
    uint32_t mount();

    // File-system commands on "/system_dat" (the caller has checked the path).
    uint32_t create_file(int64_t size);
    uint32_t delete_file();
    uint32_t entry_type(uint32_t* type); // 1 file, 0 directory
    uint32_t open_file(uint32_t mode, uint32_t* object);
    // Flushes the open files and makes the working copy the save.
    uint32_t commit();

    // Commands of an open file, by its object id (1000..1063).
    uint32_t read(uint32_t object, const SaveIo& io, uint64_t* count);
    // A flush (bit 0 of a write's option, or the flush command) makes the
    // working copy the save, as a commit does.
    uint32_t write(uint32_t object, const SaveIo& io);
    uint32_t flush(uint32_t object);
    uint32_t set_size(uint32_t object, int64_t size, bool has_size);
    uint32_t get_size(uint32_t object, uint64_t* size);
    void close(uint32_t object);
    bool is_open(uint32_t object);

    // Paths, for tests and traces.
    std::wstring save_path();
    static std::wstring working_path_for(const std::wstring& save);
    static std::wstring temporary_path_for(const std::wstring& save);
    uint32_t open_count();
    // Runs `work` under the file system's lock while no file is open, so that
    // a change of the save path it makes can never fall under an open file;
    // false, without running it, while any file is open. `work` must not call
    // back into the file system.
    bool run_while_no_file_open(const std::function<void()>& work);

private:
    struct Slot {
        HANDLE handle = INVALID_HANDLE_VALUE;
        uint32_t mode = 0;
        uint64_t generation = 0;
    };
    // The working copy of one save path.
    struct Working {
        std::wstring save; // empty until established
        bool exists = false;
        bool dirty = false;
        uint64_t generation = 0;
    };

    std::wstring target_locked(bool* redirected);
    uint32_t mount_locked(const std::wstring& target, bool redirected);
    uint32_t prepare_locked(std::wstring* target, bool* redirected);
    uint32_t establish_locked(const std::wstring& target);
    uint32_t publish_locked();
    uint32_t flush_locked(const Slot& slot);
    PathInfo inspect_locked(const std::wstring& path);
    Slot* slot_locked(uint32_t object);
    void touched_locked(const Slot& slot);
    bool redirected_locked();
    void trace_slot_locked(const char* what, uint32_t object);
    void trace_io_locked(uint32_t object, bool writing, const SaveIo& io);

    SaveSetup setup_;
    std::mutex lock_;
    Slot slots_[kSaveSlotCount];
    Working working_;
};

// The process's save file system: "save.dat" in the working directory and
// the developer start's redirect.
SaveFileSystem& save_file_system();

// The developer start's redirect, which the process's save file system asks
// at every mount and open. The developer start lies above the services: the
// program's wiring sets it; until then there is no redirect.
using SaveRedirect = bool (*)(std::wstring* path);
void set_save_redirect(SaveRedirect redirect);

} // namespace nx::hle

namespace nx {

// The mount check of the process's save file system.
uint32_t mount_save_data();
// Domain close of an open save file (objects 1000..1063).
void close_save_file(uint32_t object);

} // namespace nx
