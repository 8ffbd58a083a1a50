/*
 * Lets the guest work on a copy beside the real save and carries that copy over the save at a
 * commit or a flush. Create, delete, entry type and open first go through prepare_locked, which
 * checks the save's path and builds the copy when the path has changed. Open files are slots with
 * host handles on the copy; their changes set the dirty flag that publish_locked reads. A
 * generation number keeps slots of an earlier path from affecting the current copy. Methods ending
 * in _locked expect the caller to hold lock_.
 */
#include "nx/hle/fs_save.h"

#include "nx/core/hook_census.h"
#include "nx/core/os.h"
#include "nx/hle/fs_result.h"

#include "nx/core/console.h"
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

namespace nx::hle {
namespace {

constexpr DWORD kNoAttributes = INVALID_FILE_ATTRIBUTES;

std::atomic<SaveRedirect> save_redirect{nullptr};
const bool hook_counted = nx::census::hook("nx/hle", "set_save_redirect", save_redirect);

// The pointer is loaded once into a local, so a set_save_redirect(nullptr) on another thread
// cannot clear it between the test and the call.
bool redirect_of_the_process(std::wstring* path) {
    const SaveRedirect redirect = save_redirect.load(std::memory_order_acquire);
    return redirect && redirect(path);
}

// Must run straight after the failed Windows call, since a later one may replace the thread's last
// error.
uint32_t last_result() {
    return win32_error_to_fs_result(GetLastError());
}

bool missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool not_plain(DWORD attributes) {
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
}

bool seek(HANDLE file, int64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = offset;
    return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0;
}

bool file_length(HANDLE file, uint64_t* length) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return false;
    *length = static_cast<uint64_t>(size.QuadPart);
    return true;
}

// Copies the whole of `from` into a new file at `to` and flushes it; on
// failure `to` is removed again and the Windows error is returned.
DWORD copy_whole(HANDLE from, const std::wstring& to) {
    // A file left at `to` by an earlier run is never reused; one that cannot be
    // removed (still open somewhere) is that failure, not "already exists".
    if (!DeleteFileW(to.c_str())) {
        const DWORD error = GetLastError();
        if (!missing(error)) return error;
    }
    HANDLE out = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD error = 0;
    if (!seek(from, 0)) error = GetLastError();
    std::vector<char> chunk(1 << 16);
    while (error == 0) {
        DWORD got = 0;
        if (!ReadFile(from, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
            error = GetLastError();
            break;
        }
        if (got == 0) break;
        DWORD put = 0;
        if (!WriteFile(out, chunk.data(), got, &put, nullptr)) {
            error = GetLastError();
        } else if (put != got) {
            error = ERROR_WRITE_FAULT;
        }
    }
    // The data should reach the disk before publish_locked renames this file over the save;
    // otherwise a power loss could leave the new name with incomplete contents.
    if (error == 0 && !FlushFileBuffers(out)) error = GetLastError();
    CloseHandle(out);
    if (error != 0) DeleteFileW(to.c_str());
    return error;
}

// The argument checks shared by reads and writes of an open file.
bool io_allowed(uint32_t slot_mode, uint32_t needed_mode, const SaveIo& io) {
    // Sizes above 0xFFFFFFFF do not fit the DWORD count of ReadFile and WriteFile. The end is
    // tested by subtraction so that it cannot overflow: at offset INT64_MAX - 10 a size of 10
    // passes and 11 is refused. The cast relies on the earlier offset >= 0 test.
    return (slot_mode & needed_mode) != 0 && io.has_buffer && io.offset >= 0 &&
           io.size <= 0xFFFFFFFFull &&
           io.size <= static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(io.offset) &&
           io.buffer_size >= io.size;
}

} // namespace

// When the attributes cannot be read, `error` lets callers tell a missing path from another
// failure. The link count stays 1 for directories and for files that cannot be opened to ask for
// it.
PathInfo inspect_path(const std::wstring& path) {
    PathInfo info;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == kNoAttributes) {
        info.error = GetLastError();
        return info;
    }
    info.exists = true;
    info.attributes = attributes;
    info.links = 1;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return info;
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return info;
    BY_HANDLE_FILE_INFORMATION data{};
    if (GetFileInformationByHandle(file, &data)) info.links = data.nNumberOfLinks;
    CloseHandle(file);
    return info;
}

bool is_save_path(const void* data, uint64_t size) {
    static constexpr char kPath[] = "/system_dat";
    if (!data || size < 12) return false;
    // Compares 12 bytes, the 11 characters and the terminating zero, so "/system_data" does not
    // match. The size test above keeps memcmp inside the buffer.
    return std::memcmp(data, kPath, sizeof kPath) == 0;
}

SaveFileSystem::SaveFileSystem(SaveSetup setup) : setup_(std::move(setup)) {}

// Closes the handles without publishing. Changes not yet committed or flushed stay in the working
// copy, which a later run does not reuse.
SaveFileSystem::~SaveFileSystem() {
    for (Slot& slot : slots_)
        if (slot.handle != INVALID_HANDLE_VALUE) CloseHandle(slot.handle);
}

namespace {

// A developer copy may use all 255 characters of the redirect, so a copy
// beside it can pass the classic path limit; an absolute path that long is
// given in its extended form, which has none.
std::wstring beside(const std::wstring& save, const wchar_t* suffix) {
    // A 255-character save path with ".work" has 260 characters, reaches MAX_PATH and gets the
    // prefix; with ".tmp" it has 259 and stays as it is. Only drive paths such as "C:\..." are
    // changed.
    std::wstring path = save + suffix;
    if (path.size() >= MAX_PATH && path.size() > 3 && path[1] == L':' && path[2] == L'\\')
        path.insert(0, L"\\\\?\\");
    return path;
}

} // namespace

std::wstring SaveFileSystem::working_path_for(const std::wstring& save) {
    return beside(save, L".work");
}

std::wstring SaveFileSystem::temporary_path_for(const std::wstring& save) {
    return beside(save, L".tmp");
}

// Asks the redirect anew on each call, so the next command notices a change. Without a redirect
// the save is save.dat in the set folder, or in the working directory when the folder is empty.
std::wstring SaveFileSystem::target_locked(bool* redirected) {
    std::wstring path;
    *redirected = setup_.redirect && setup_.redirect(&path);
    if (*redirected) return path;
    return setup_.folder.empty() ? std::wstring(L"save.dat") : setup_.folder + L"\\save.dat";
}

std::wstring SaveFileSystem::save_path() {
    std::lock_guard guard(lock_);
    bool redirected = false;
    return target_locked(&redirected);
}

// The lock stays held while `work` runs, so no other thread can open a file until it returns.
bool SaveFileSystem::run_while_no_file_open(const std::function<void()>& work) {
    std::lock_guard guard(lock_);
    for (const Slot& slot : slots_)
        if (slot.handle != INVALID_HANDLE_VALUE) return false;
    work();
    return true;
}

uint32_t SaveFileSystem::open_count() {
    std::lock_guard guard(lock_);
    uint32_t n = 0;
    for (const Slot& slot : slots_) n += slot.handle != INVALID_HANDLE_VALUE;
    return n;
}

uint32_t SaveFileSystem::mount() {
    std::lock_guard guard(lock_);
    bool redirected = false;
    const std::wstring target = target_locked(&redirected);
    return mount_locked(target, redirected);
}

PathInfo SaveFileSystem::inspect_locked(const std::wstring& path) {
    return setup_.inspect ? setup_.inspect(path) : inspect_path(path);
}

// Returns 0 for a plain file and also for a save that does not exist yet. Moving a save from the
// older location applies to the default path only, so a redirected save returns before that.
uint32_t SaveFileSystem::mount_locked(const std::wstring& target, bool redirected) {
    const PathInfo save = inspect_locked(target);
    if (save.exists) return not_plain(save.attributes) ? kFsResultNotPlainFile : 0;
    const DWORD error = save.error;
    if (redirected) return missing(error) ? 0 : win32_error_to_fs_result(error);
    if (!missing(error)) return win32_error_to_fs_result(error);

    // An older build kept the save as "save\system_dat".
    const std::wstring folder =
        setup_.folder.empty() ? std::wstring(L"save") : setup_.folder + L"\\save";
    const PathInfo older = inspect_locked(folder);
    if (!older.exists) return 0;
    if ((older.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (older.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return kFsResultNotPlainFile;
    const std::wstring legacy = folder + L"\\system_dat";
    const PathInfo legacy_info = inspect_locked(legacy);
    if (legacy_info.exists) {
        if (not_plain(legacy_info.attributes)) return kFsResultNotPlainFile;
        if (!MoveFileExW(legacy.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
            // The failed move is accepted if a plain save is at the target by now, for instance
            // put there by another process. The error is kept first because inspect_locked makes
            // Windows calls of its own.
            const DWORD move_error = GetLastError();
            const PathInfo now = inspect_locked(target);
            if (!now.exists || not_plain(now.attributes))
                return win32_error_to_fs_result(move_error);
        }
    }
    RemoveDirectoryW(folder.c_str());
    return 0;
}

// Mount check, reparse check and the working copy: what every command on
// "/system_dat" does first.
uint32_t SaveFileSystem::prepare_locked(std::wstring* target, bool* redirected) {
    *target = target_locked(redirected);
    // The mount check also refuses a target that is a reparse point.
    if (const uint32_t r = mount_locked(*target, *redirected)) return r;
    // With an unchanged path the working copy is kept; rebuilding it for each command would lose
    // what the guest wrote since the last commit.
    if (working_.save != *target) return establish_locked(*target);
    return 0;
}

// The working copy starts as the save on disk; a copy left behind by an
// earlier run is never trusted.
uint32_t SaveFileSystem::establish_locked(const std::wstring& target) {
    const std::wstring work = working_path_for(target);
    HANDLE save = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    bool exists = true;
    if (save == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Only a missing file counts as "no save yet". Other failures, such as a sharing
        // violation, are returned, so an unreadable save is not taken for an absent one.
        if (!missing(error)) return win32_error_to_fs_result(error);
        exists = false;
        // Without a save the working file must be absent too, or the CREATE_NEW in create_file
        // would fail on the leftover.
        if (!DeleteFileW(work.c_str()) && !missing(GetLastError())) return last_result();
    } else {
        const DWORD error = copy_whole(save, work);
        CloseHandle(save);
        if (error != 0) return win32_error_to_fs_result(error);
    }
    // The state changes only once the files are in place. After a failure working_.save still
    // differs from the target, so the next command tries again.
    working_.save = target;
    working_.exists = exists;
    working_.dirty = false;
    // Slots opened earlier keep the old number, so their writes do not mark this copy dirty and
    // their flushes do not publish it.
    ++working_.generation;
    return 0;
}

// The working copy becomes the save: written whole to a temporary file in the
// save's folder and moved over the save in one step.
uint32_t SaveFileSystem::publish_locked() {
    // There is nothing to do before the first working copy exists or when nothing changed since
    // the last publish. After a failure below, dirty stays true, so the next commit or flush tries
    // again.
    if (working_.save.empty() || !working_.dirty) return 0;
    const std::wstring& target = working_.save;
    if (!working_.exists) {
        if (!DeleteFileW(target.c_str()) && !missing(GetLastError())) return last_result();
        working_.dirty = false;
        return 0;
    }
    // A read-only save is the user's way of saying "leave it".
    const PathInfo save = inspect_locked(target);
    if (save.exists && (save.attributes & FILE_ATTRIBUTE_READONLY)) return kFsResultInvalid;
    const std::wstring work = working_path_for(target);
    const std::wstring temp = temporary_path_for(target);
    // The guest may still have the working copy open for writing, as during a flush; without
    // FILE_SHARE_WRITE this open would fail with a sharing violation.
    HANDLE from = CreateFileW(work.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (from == INVALID_HANDLE_VALUE) return last_result();
    DWORD error = copy_whole(from, temp);
    CloseHandle(from);
    if (error == 0 && !MoveFileExW(temp.c_str(), target.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = GetLastError();
        DeleteFileW(temp.c_str());
    }
    if (error != 0) return win32_error_to_fs_result(error);
    working_.dirty = false;
    return 0;
}

// Object kFirstSaveFileObject + n is slots_[n]. Null means either a number out of range or a free
// slot, and the callers treat both alike.
SaveFileSystem::Slot* SaveFileSystem::slot_locked(uint32_t object) {
    if (object < kFirstSaveFileObject || object >= kFirstSaveFileObject + kSaveSlotCount)
        return nullptr;
    Slot& slot = slots_[object - kFirstSaveFileObject];
    return slot.handle == INVALID_HANDLE_VALUE ? nullptr : &slot;
}

// Changes through a file of an earlier save path (a redirect changed under
// it) do not make the current working copy differ from its save.
void SaveFileSystem::touched_locked(const Slot& slot) {
    if (slot.generation == working_.generation) working_.dirty = true;
}

uint32_t SaveFileSystem::create_file(int64_t size) {
    std::lock_guard guard(lock_);
    std::wstring target;
    bool redirected = false;
    if (const uint32_t r = prepare_locked(&target, &redirected)) return r;
    if (size < 0) return kFsResultInvalid;
    if (working_.exists) return kFsResultAlreadyExists;
    const std::wstring work = working_path_for(target);
    HANDLE file = CreateFileW(work.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_result();
    uint32_t result = 0;
    if (!seek(file, size) || !SetEndOfFile(file)) result = last_result();
    CloseHandle(file);
    if (result != 0) {
        // A half-made file must go, or the next create would fail on it while working_.exists
        // still says there is none.
        DeleteFileW(work.c_str());
        return result;
    }
    working_.exists = true;
    working_.dirty = true;
    return 0;
}

uint32_t SaveFileSystem::delete_file() {
    std::lock_guard guard(lock_);
    std::wstring target;
    bool redirected = false;
    if (const uint32_t r = prepare_locked(&target, &redirected)) return r;
    if (!working_.exists) return kFsResultNotFound;
    // Only the working copy goes now; the save itself is deleted when publish_locked finds exists
    // false and dirty true. Slots do not share deletion, so with a file open this fails with a
    // sharing violation, which the guest sees as kFsResultInvalid.
    if (!DeleteFileW(working_path_for(target).c_str())) return last_result();
    working_.exists = false;
    working_.dirty = true;
    return 0;
}

uint32_t SaveFileSystem::entry_type(uint32_t* type) {
    std::lock_guard guard(lock_);
    std::wstring target;
    bool redirected = false;
    if (const uint32_t r = prepare_locked(&target, &redirected)) return r;
    if (!working_.exists) return kFsResultNotFound;
    *type = 1;
    return 0;
}

uint32_t SaveFileSystem::open_file(uint32_t mode, uint32_t* object) {
    std::lock_guard guard(lock_);
    std::wstring target;
    bool redirected = false;
    if (const uint32_t r = prepare_locked(&target, &redirected)) return r;
    if (mode > 7 || (mode & (kSaveModeRead | kSaveModeWrite)) == 0) return kFsResultInvalid;
    uint32_t index = kSaveSlotCount;
    for (uint32_t i = 0; i < kSaveSlotCount; ++i)
        if (slots_[i].handle == INVALID_HANDLE_VALUE) {
            index = i;
            break;
        }
    if (index == kSaveSlotCount) return kFsResultHostFailure;
    if (!working_.exists) return kFsResultNotFound;
    const bool writing = (mode & kSaveModeWrite) != 0;
    // Writing through a second name of the save would change another file.
    if (writing) {
        // These tests look at the real save, because the working copy is a new file that does not
        // take over its links or read-only attribute.
        const PathInfo info = inspect_locked(target);
        if (info.exists && info.links > 1) return kFsResultNotPlainFile;
        if (info.exists && (info.attributes & FILE_ATTRIBUTE_READONLY)) return kFsResultInvalid;
    }
    DWORD access = 0;
    if (mode & kSaveModeRead) access |= GENERIC_READ;
    if (writing) access |= GENERIC_WRITE;
    // The backup flag lets even a directory open, and the reparse flag opens a link itself. The
    // checks below can then answer kFsResultNotPlainFile from the handle, for the very file the
    // slot will use.
    HANDLE file = CreateFileW(working_path_for(target).c_str(), access, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_result();
    BY_HANDLE_FILE_INFORMATION data{};
    if (!GetFileInformationByHandle(file, &data)) {
        const uint32_t r = last_result();
        CloseHandle(file);
        return r;
    }
    if (not_plain(data.dwFileAttributes) || (writing && data.nNumberOfLinks > 1)) {
        CloseHandle(file);
        return kFsResultNotPlainFile;
    }
    slots_[index] = {file, mode, working_.generation};
    *object = kFirstSaveFileObject + index;
    if (redirected)
        nx::print(stderr, "DEVFS open mode=%u path=%s\n", mode,
                  nx::os::utf8_from_wide(target).c_str());
    return 0;
}

uint32_t SaveFileSystem::commit() {
    std::lock_guard guard(lock_);
    uint32_t result = 0;
    for (Slot& slot : slots_) {
        if (slot.handle == INVALID_HANDLE_VALUE || (slot.mode & kSaveModeWrite) == 0) continue;
        // The remaining slots are flushed even after one fails, and the first error is the one
        // returned. Any error stops the publish, so the save is not replaced by a copy whose data
        // may not be on disk.
        if (!FlushFileBuffers(slot.handle) && result == 0) result = last_result();
    }
    if (result != 0) return result;
    return publish_locked();
}

uint32_t SaveFileSystem::read(uint32_t object, const SaveIo& io, uint64_t* count) {
    std::lock_guard guard(lock_);
    Slot* slot = slot_locked(object);
    if (!slot) return kFsResultNotFound;
    if (!io_allowed(slot->mode, kSaveModeRead, io)) return kFsResultInvalid;
    DWORD got = 0;
    uint32_t result = 0;
    // Reading across the end succeeds with what is there: at offset 90 of a 100-byte file a
    // request for 20 bytes gives a count of 10, and at offset 100 it gives 0.
    if (!seek(slot->handle, io.offset) ||
        !ReadFile(slot->handle, io.buffer, static_cast<DWORD>(io.size), &got, nullptr))
        result = last_result();
    // Comes after the result is stored, since the trace makes Windows calls that could replace the
    // last error. Failed reads are traced too.
    trace_io_locked(object, false, io);
    if (result != 0) return result;
    *count = got;
    return 0;
}

uint32_t SaveFileSystem::write(uint32_t object, const SaveIo& io) {
    std::lock_guard guard(lock_);
    Slot* slot = slot_locked(object);
    if (!slot) return kFsResultNotFound;
    if (!io_allowed(slot->mode, kSaveModeWrite, io)) return kFsResultInvalid;
    uint64_t length = 0;
    if (!file_length(slot->handle, &length)) return last_result();
    // Without append a write must stay within the file: in a 100-byte file, 10 bytes at offset 90
    // end at 100 and pass, while 11 give kFsResultPastEnd. io_allowed has made sure the sum fits.
    const uint64_t end = static_cast<uint64_t>(io.offset) + io.size;
    if ((slot->mode & kSaveModeAppend) == 0 && length < end) return kFsResultPastEnd;
    uint32_t result = 0;
    DWORD put = 0;
    if (!seek(slot->handle, io.offset) ||
        !WriteFile(slot->handle, io.buffer, static_cast<DWORD>(io.size), &put, nullptr)) {
        result = last_result();
    } else if (put != io.size) {
        result = kFsResultHostFailure;
    }
    // A short write has changed the file too, so it marks the copy dirty although the guest gets
    // an error.
    if (put > 0 || result == 0) touched_locked(*slot);
    // Must follow touched_locked, because publish_locked does nothing while dirty is false.
    if (result == 0 && (io.option & 1)) result = flush_locked(*slot);
    trace_io_locked(object, true, io);
    return result;
}

// A flush is a point where the save must last, as a commit is: the working
// copy is published the way a commit publishes it, so a window closed after a
// flush but before the next commit keeps what was flushed.
uint32_t SaveFileSystem::flush_locked(const Slot& slot) {
    if (!FlushFileBuffers(slot.handle)) return last_result();
    // A file of an earlier save path (a redirect changed under it) has no say
    // over the current save.
    if (slot.generation != working_.generation) return 0;
    return publish_locked();
}

uint32_t SaveFileSystem::flush(uint32_t object) {
    std::lock_guard guard(lock_);
    Slot* slot = slot_locked(object);
    if (!slot) return kFsResultNotFound;
    if ((slot->mode & kSaveModeWrite) == 0) return 0;
    return flush_locked(*slot);
}

uint32_t SaveFileSystem::set_size(uint32_t object, int64_t size, bool has_size) {
    std::lock_guard guard(lock_);
    Slot* slot = slot_locked(object);
    if (!slot) return kFsResultNotFound;
    trace_slot_locked("resize", object);
    if ((slot->mode & kSaveModeWrite) == 0 || !has_size || size < 0) return kFsResultInvalid;
    // Unlike write, this can grow the file without the append mode.
    if (!seek(slot->handle, size) || !SetEndOfFile(slot->handle)) return last_result();
    touched_locked(*slot);
    return 0;
}

uint32_t SaveFileSystem::get_size(uint32_t object, uint64_t* size) {
    std::lock_guard guard(lock_);
    Slot* slot = slot_locked(object);
    if (!slot) return kFsResultNotFound;
    trace_slot_locked("size", object);
    if (!file_length(slot->handle, size)) return last_result();
    return 0;
}

bool SaveFileSystem::redirected_locked() {
    bool redirected = false;
    target_locked(&redirected);
    return redirected;
}

// The developer save's trace of a resize or size query.
void SaveFileSystem::trace_slot_locked(const char* what, uint32_t object) {
    if (!redirected_locked()) return;
    nx::print(stderr, "DEVFS %s slot=%u mode=%u\n", what, object - kFirstSaveFileObject,
              slots_[object - kFirstSaveFileObject].mode);
}

// The developer save's trace of one read or write; actual is the file's
// length afterwards.
void SaveFileSystem::trace_io_locked(uint32_t object, bool writing, const SaveIo& io) {
    if (!redirected_locked()) return;
    const Slot& slot = slots_[object - kFirstSaveFileObject];
    uint64_t length = 0;
    // A failed length query is ignored and traced as 0.
    file_length(slot.handle, &length);
    nx::print(stderr, "DEVFS io slot=%u write=%u mode=%u offset=%lld length=%llu actual=%lld\n",
              object - kFirstSaveFileObject, writing ? 1u : 0u, slot.mode,
              static_cast<long long>(io.offset), static_cast<unsigned long long>(io.size),
              static_cast<long long>(length));
}

bool SaveFileSystem::is_open(uint32_t object) {
    std::lock_guard guard(lock_);
    return slot_locked(object) != nullptr;
}

// Closing neither flushes nor publishes: changes wait in the working copy, still marked dirty, for
// the next commit or flush. A free or out-of-range object is ignored.
void SaveFileSystem::close(uint32_t object) {
    std::lock_guard guard(lock_);
    Slot* slot = slot_locked(object);
    if (!slot) return;
    CloseHandle(slot->handle);
    *slot = Slot{};
}

SaveFileSystem& save_file_system() {
    static SaveFileSystem instance(SaveSetup{L"", redirect_of_the_process});
    return instance;
}

// Takes effect at the next command that asks for the path; files already open keep their handles.
// The release pairs with the acquire in redirect_of_the_process, so the redirect sees what was
// written before it was set.
void set_save_redirect(SaveRedirect redirect) {
    save_redirect.store(redirect, std::memory_order_release);
}

} // namespace nx::hle

namespace nx {

// Checks the path and may move an older save into place; the working copy is built later, by the
// first command that goes through prepare_locked.
uint32_t mount_save_data() {
    return hle::save_file_system().mount();
}

void close_save_file(uint32_t object) {
    hle::save_file_system().close(object);
}

} // namespace nx
