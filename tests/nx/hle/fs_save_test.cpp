/*
 * Exercises the save file system from the guest's side: result codes, path matching, open rules,
 * migration, commit and flush, and the redirect to another file. Changes go to a working copy
 * beside save.dat and replace the save only on a commit or a flush, so the tests compare what
 * reads through an object return with the bytes of save.dat itself. The fixture gives each test
 * its own scratch folder and builds the file system on first use, so files can be put there
 * beforehand and a reset stands for a restart. The redirect and reparse tests build their own file
 * system and steer it through globals, which they clear at the end.
 */
#include "nx/hle/fs_result.h"
#include "nx/hle/fs_save.h"

#include "fs_test_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace nx::hle {
namespace {

using testing::file_exists;
using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

// The table covers both named errors and the fallback. Errors 2 and 3 share one code, as do 5 and
// 32, so a guest cannot tell access denied from a sharing violation. Anything without an entry of
// its own gives 0x271002, and that includes 0, so the function must not be used to report success.
TEST(FsResult, WindowsErrorsMapToTheGuestCodes) {
    const struct {
        uint32_t error;
        uint32_t result;
    } cases[] = {
        {2, 0x202},    {3, 0x202},     {5, 0x307002},   {32, 0x307002},         {39, 0xE02},
        {112, 0xE02},  {80, 0x402},    {183, 0x402},    {0, 0x271002},          {1, 0x271002},
        {6, 0x271002}, {87, 0x271002}, {998, 0x271002}, {0xFFFFFFFF, 0x271002},
    };
    for (const auto& c : cases)
        EXPECT_EQ(win32_error_to_fs_result(c.error), c.result) << "Windows error " << c.error;
}

// The strings carry explicit lengths because the terminator and the bytes after it are part of the
// case. "/system_dat" has 11 characters, so a size of 12 just takes in the terminator and is
// served, while 11 cuts it off and is refused. Extra zero bytes after the terminator do no harm; a
// different letter case, a missing slash or a shorter name does.
TEST(FsResult, OnlyTheOneSavePathIsServed) {
    const struct {
        std::string bytes;
        uint64_t size;
        bool served;
    } cases[] = {
        {std::string("/system_dat\0", 12), 12, true},
        {std::string("/system_dat\0\0\0\0\0", 16), 16, true},
        {std::string("/system_dat\0", 12), 11, false},
        {std::string("/system_dat/", 12), 12, false},
        {std::string("/System_dat\0", 12), 12, false},
        {std::string("/system_da\0\0", 12), 12, false},
        {std::string("system_dat\0\0", 12), 12, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_save_path(c.bytes.data(), c.size), c.served) << c.bytes;
    // The size is plausible here, so the null pointer alone must lead to the refusal, before a
    // byte is read.
    EXPECT_FALSE(is_save_path(nullptr, 12));
}

class Save : public ::testing::Test {
protected:
    // Building on first use lets a test write files before the file system exists. After
    // fs_.reset() the next call builds a new one over the same folder, which is how the tests
    // imitate a new run of the program.
    SaveFileSystem& fs() {
        if (!fs_)
            fs_ = std::make_unique<SaveFileSystem>(SaveSetup{folder_.path(), nullptr, nullptr});
        return *fs_;
    }
    std::wstring save() const { return folder_.file(L"save.dat"); }

    uint32_t open(uint32_t mode, uint32_t* object) { return fs().open_file(mode, object); }

    // An option of 1 asks for a flush along with the write; the default 0 changes only the working
    // copy. The const_cast is there because SaveIo holds one writable buffer pointer for both
    // directions.
    uint32_t write(uint32_t object, int64_t offset, const std::string& data, uint32_t option = 0) {
        SaveIo io;
        io.option = option;
        io.offset = offset;
        io.size = data.size();
        io.buffer = const_cast<char*>(data.data());
        io.buffer_size = data.size();
        io.has_buffer = true;
        return fs().write(object, io);
    }

    // A buffer_size of ~0 stands for "as large as the request"; any other value lets a test claim
    // a buffer that does not match the size. On success the string shrinks to the count that was
    // read, so a short read shows in its length; on failure it keeps its zero fill.
    uint32_t read(uint32_t object, int64_t offset, uint64_t size, std::string* out,
                  uint64_t buffer_size = ~0ull) {
        if (buffer_size == ~0ull) buffer_size = size;
        // Taking the smaller of the two keeps a huge request with a small buffer from allocating
        // the huge size.
        out->assign(std::min(size, buffer_size), '\0');
        SaveIo io;
        io.offset = offset;
        io.size = size;
        io.buffer = out->data();
        io.buffer_size = buffer_size;
        io.has_buffer = true;
        uint64_t count = 0;
        const uint32_t r = fs().read(object, io, &count);
        if (r == 0) out->resize(count);
        return r;
    }

    // A committed save of the given bytes.
    void make_save(const std::string& bytes) {
        // Creating the file at its final size matters: the open below has no append mode, so a
        // write that reached past that size would be refused.
        ASSERT_EQ(fs().create_file(static_cast<int64_t>(bytes.size())), 0u);
        uint32_t object = 0;
        ASSERT_EQ(open(kSaveModeWrite, &object), 0u);
        ASSERT_EQ(write(object, 0, bytes), 0u);
        fs().close(object);
        ASSERT_EQ(fs().commit(), 0u);
    }

    // Members are destroyed in reverse order, so the file system in fs_ goes away before the
    // folder it works in.
    ScratchFolder folder_;
    std::unique_ptr<SaveFileSystem> fs_;
};

TEST_F(Save, OpeningBeforeCreatingIsNotFound) {
    uint32_t object = 0, type = 0;
    EXPECT_EQ(fs().mount(), 0u);
    EXPECT_EQ(open(kSaveModeRead, &object), 0x202u);
    EXPECT_EQ(fs().entry_type(&type), 0x202u);
    EXPECT_EQ(fs().delete_file(), 0x202u);
}

TEST_F(Save, CreatingAnExistingSaveIsAlreadyExists) {
    write_file(save(), "old");
    EXPECT_EQ(fs().create_file(10), 0x402u);
    // Starts at 7 so that the 1 expected below can only come from the call.
    uint32_t type = 7;
    EXPECT_EQ(fs().entry_type(&type), 0u);
    EXPECT_EQ(type, 1u);
}

TEST_F(Save, ArgumentChecksGiveTheirCodes) {
    EXPECT_EQ(fs().create_file(-1), 0x307002u);
    make_save(std::string(50, 'a'));
    uint32_t object = 0;
    // Each of these fails on the mode alone, since the save exists and nothing else has it open.
    // Mode 4 is append without reading or writing, which is not enough to open a file.
    for (uint32_t mode : {0u, 4u, 8u, 0xFFu}) EXPECT_EQ(open(mode, &object), 0x307002u) << mode;
    ASSERT_EQ(open(kSaveModeRead, &object), 0u);
    std::string out;
    EXPECT_EQ(write(object, 0, "x"), 0x307002u);       // not opened for writing
    EXPECT_EQ(read(object, -1, 4, &out), 0x307002u);   // negative offset
    EXPECT_EQ(read(object, 0, 8, &out, 4), 0x307002u); // buffer too small
    // The size is 2^32, whose low 32 bits are zero. A check that cut it to 32 bits would see a
    // request for nothing and accept the empty buffer.
    EXPECT_EQ(read(object, 0, 0x100000000ull, &out, 0), 0x307002u);
    EXPECT_EQ(fs().set_size(object, 10, true), 0x307002u); // not opened for writing
    SaveIo no_buffer;
    uint64_t count = 0;
    EXPECT_EQ(fs().read(object, no_buffer, &count), 0x307002u);
    fs().close(object);
    ASSERT_EQ(open(kSaveModeWrite, &object), 0u);
    EXPECT_EQ(read(object, 0, 4, &out), 0x307002u); // not opened for reading
    EXPECT_EQ(fs().set_size(object, -1, true), 0x307002u);
    // The size 0 is valid in itself; the false third argument is what gets this call refused.
    EXPECT_EQ(fs().set_size(object, 0, false), 0x307002u);
    fs().close(object);
}

TEST_F(Save, AFreedSlotIsNotFound) {
    make_save("abc");
    uint32_t object = 0;
    ASSERT_EQ(open(kSaveModeRead | kSaveModeWrite, &object), 0u);
    fs().close(object);
    std::string out;
    uint64_t size = 0;
    EXPECT_EQ(read(object, 0, 1, &out), 0x202u);
    EXPECT_EQ(write(object, 0, "x"), 0x202u);
    EXPECT_EQ(fs().flush(object), 0x202u);
    EXPECT_EQ(fs().set_size(object, 1, true), 0x202u);
    EXPECT_EQ(fs().get_size(object, &size), 0x202u);
    // Objects are numbered from 1000 and there are 64 slots, so 1000 to 1063 are the possible
    // numbers. 999 and 1064 lie just outside at either end and must give the same code as a closed
    // slot, not index past the table.
    EXPECT_EQ(fs().get_size(999, &size), 0x202u);
    EXPECT_EQ(fs().get_size(1064, &size), 0x202u);
}

TEST_F(Save, WritesPastTheEndNeedAppend) {
    make_save(std::string(50, 'a'));
    uint32_t object = 0;
    ASSERT_EQ(open(kSaveModeWrite, &object), 0u);
    EXPECT_EQ(write(object, 100, "0123456789"), 0x307202u);
    // This write begins inside the file but ends at 45 + 10 = 55, past its 50 bytes, and is
    // refused whole. The next one ends at exactly 50 and passes.
    EXPECT_EQ(write(object, 45, "0123456789"), 0x307202u);
    EXPECT_EQ(write(object, 40, "0123456789"), 0u);
    fs().close(object);
    ASSERT_EQ(open(kSaveModeWrite | kSaveModeAppend, &object), 0u);
    // With append the file grows to 100 + 10 = 110 bytes, and the gap from 50 to 99 reads as
    // zeros.
    EXPECT_EQ(write(object, 100, "0123456789"), 0u);
    uint64_t size = 0;
    EXPECT_EQ(fs().get_size(object, &size), 0u);
    EXPECT_EQ(size, 110u);
    fs().close(object);
    ASSERT_EQ(open(kSaveModeRead, &object), 0u);
    std::string out;
    // Only 110 - 95 = 15 of the 20 bytes exist: the last five of the gap and the ten digits. A
    // read that starts past the end, as at 200 below, succeeds with no bytes.
    EXPECT_EQ(read(object, 95, 20, &out), 0u);
    EXPECT_EQ(out, std::string(5, '\0') + "0123456789");
    EXPECT_EQ(read(object, 200, 4, &out), 0u);
    EXPECT_EQ(out, "");
}

TEST_F(Save, TheSixtyFifthOpenFileHasNoSlot) {
    make_save("abc");
    std::vector<uint32_t> objects;
    for (int i = 0; i < 64; ++i) {
        uint32_t object = 0;
        ASSERT_EQ(open(kSaveModeRead, &object), 0u) << i;
        EXPECT_EQ(object, 1000u + i);
        objects.push_back(object);
    }
    uint32_t object = 0;
    EXPECT_EQ(open(kSaveModeRead, &object), 0x271002u);
    // Frees a slot in the middle. The next open must take that very number again, so the list of
    // objects still names all the open files and the loop below closes every one.
    fs().close(1017);
    EXPECT_EQ(open(kSaveModeRead, &object), 0u);
    EXPECT_EQ(object, 1017u);
    for (uint32_t o : objects) fs().close(o);
    EXPECT_EQ(fs().open_count(), 0u);
}

// Readers share with one another, but a writer needs the file to itself: it is refused while a
// reader is open, and it keeps out later readers and a delete. The code is the one a Windows
// sharing violation maps to.
TEST_F(Save, WritersShareOnlyWithReaders) {
    make_save("abc");
    uint32_t reader = 0, writer = 0, second = 0;
    ASSERT_EQ(open(kSaveModeRead, &reader), 0u);
    ASSERT_EQ(open(kSaveModeRead, &second), 0u);
    fs().close(second);
    EXPECT_EQ(open(kSaveModeWrite, &writer), 0x307002u); // sharing violation
    fs().close(reader);
    ASSERT_EQ(open(kSaveModeWrite, &writer), 0u);
    EXPECT_EQ(open(kSaveModeRead, &second), 0x307002u);
    EXPECT_EQ(fs().delete_file(), 0x307002u);
    fs().close(writer);
}

TEST_F(Save, AHardLinkedSaveIsNotWritten) {
    make_save("abc");
    const std::wstring other = folder_.file(L"other.dat");
    // The link is made after the file system has already created and committed the save, so the
    // refusal has to come from a check at the time of opening. Reading stays allowed because it
    // cannot change the file under its other name.
    ASSERT_TRUE(CreateHardLinkW(other.c_str(), save().c_str(), nullptr));
    uint32_t object = 0;
    EXPECT_EQ(open(kSaveModeWrite, &object), 0x2EE402u);
    EXPECT_EQ(open(kSaveModeRead | kSaveModeWrite, &object), 0x2EE402u);
    ASSERT_EQ(open(kSaveModeRead, &object), 0u);
    std::string out;
    EXPECT_EQ(read(object, 0, 3, &out), 0u);
    EXPECT_EQ(out, "abc");
    fs().close(object);
    EXPECT_EQ(read_file(other), "abc");
}

TEST_F(Save, DirectoriesInPlaceOfTheSaveAreRefused) {
    ASSERT_TRUE(CreateDirectoryW(save().c_str(), nullptr));
    uint32_t object = 0, type = 0;
    EXPECT_EQ(fs().mount(), 0x2EE402u);
    EXPECT_EQ(fs().create_file(1), 0x2EE402u);
    EXPECT_EQ(fs().entry_type(&type), 0x2EE402u);
    EXPECT_EQ(open(kSaveModeRead, &object), 0x2EE402u);
}

// This file system cannot hold reparse points, so the inspection marks one.
std::wstring g_reparse_path;
// Stands in for the file system's own path inspection and adds the reparse attribute to one path.
// The comparison is exact, so g_reparse_path must be spelled just as the file system asks for it.
PathInfo inspect_with_reparse_point(const std::wstring& path) {
    PathInfo info = inspect_path(path);
    if (path == g_reparse_path) {
        info.exists = true;
        info.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    }
    return info;
}

TEST_F(Save, ReparsePointsAreRefused) {
    write_file(save(), "abc");
    const std::wstring folder = folder_.file(L"save");
    const struct {
        std::wstring path;
        uint32_t mount;
    } cases[] = {
        {save(), 0x2EE402},
    };
    for (const auto& c : cases) {
        g_reparse_path = c.path;
        SaveFileSystem fs(SaveSetup{folder_.path(), nullptr, inspect_with_reparse_point});
        uint32_t object = 0, type = 0;
        EXPECT_EQ(fs.mount(), c.mount);
        EXPECT_EQ(fs.open_file(kSaveModeRead, &object), 0x2EE402u);
        EXPECT_EQ(fs.entry_type(&type), 0x2EE402u);
        EXPECT_EQ(fs.delete_file(), 0x2EE402u);
    }
    // The older save folder, or the file in it, as a reparse point.
    DeleteFileW(save().c_str());
    // save.dat has to be gone by now, because a mount looks at the older save only when there is
    // no save.dat.
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    write_file(folder + L"\\system_dat", "older");
    for (const std::wstring& path : {folder, folder + L"\\system_dat"}) {
        g_reparse_path = path;
        SaveFileSystem fs(SaveSetup{folder_.path(), nullptr, inspect_with_reparse_point});
        EXPECT_EQ(fs.mount(), 0x2EE402u);
        // A refused migration must not leave a save.dat behind, or the next mount would accept it
        // as the real save.
        EXPECT_FALSE(file_exists(save()));
    }
    g_reparse_path.clear();
}

TEST_F(Save, AnOlderSaveMovesToSaveDat) {
    const std::wstring folder = folder_.file(L"save");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    write_file(folder + L"\\system_dat", "older progress");
    // The mount does the migration: it moves save\system_dat to save.dat and removes the folder,
    // which is empty by then.
    EXPECT_EQ(fs().mount(), 0u);
    EXPECT_EQ(read_file(save()), "older progress");
    EXPECT_FALSE(file_exists(folder));
    uint32_t object = 0;
    ASSERT_EQ(open(kSaveModeRead, &object), 0u);
    std::string out;
    EXPECT_EQ(read(object, 0, 64, &out), 0u);
    EXPECT_EQ(out, "older progress");
    fs().close(object);
}

TEST_F(Save, MigrationCases) {
    const std::wstring folder = folder_.file(L"save");
    // The folder keeps other files; only an empty one is removed.
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    write_file(folder + L"\\system_dat", "older");
    write_file(folder + L"\\notes.txt", "keep");
    EXPECT_EQ(fs().mount(), 0u);
    EXPECT_EQ(read_file(save()), "older");
    EXPECT_EQ(read_file(folder + L"\\notes.txt"), "keep");
    // With save.dat present the older file is left alone.
    write_file(folder + L"\\system_dat", "stale");
    EXPECT_EQ(fs().mount(), 0u);
    EXPECT_EQ(read_file(save()), "older");
    EXPECT_EQ(read_file(folder + L"\\system_dat"), "stale");
    // A file named "save" or a directory named system_dat is not a save.
    DeleteFileW(save().c_str());
    DeleteFileW((folder + L"\\system_dat").c_str());
    ASSERT_TRUE(CreateDirectoryW((folder + L"\\system_dat").c_str(), nullptr));
    // With save.dat deleted the mount looks at the older place again, and now finds a directory
    // under the file's name.
    EXPECT_EQ(fs().mount(), 0x2EE402u);
    // The contents go first because RemoveDirectoryW fails on a folder that is not empty.
    RemoveDirectoryW((folder + L"\\system_dat").c_str());
    DeleteFileW((folder + L"\\notes.txt").c_str());
    RemoveDirectoryW(folder.c_str());
    write_file(folder, "not a folder");
    EXPECT_EQ(fs().mount(), 0x2EE402u);
    DeleteFileW(folder.c_str());
    // With neither an older nor a current save the mount succeeds and creates nothing.
    EXPECT_EQ(fs().mount(), 0u);
    EXPECT_FALSE(file_exists(save()));
}

TEST_F(Save, ChangesReachTheSaveOnCommitAndOnFlushes) {
    ASSERT_EQ(fs().create_file(4), 0u);
    EXPECT_FALSE(file_exists(save()));
    uint32_t object = 0;
    ASSERT_EQ(open(kSaveModeWrite, &object), 0u);
    ASSERT_EQ(write(object, 0, "v1v1"), 0u);
    EXPECT_FALSE(file_exists(save()));
    // The object is still open for writing; a commit does not need it closed.
    ASSERT_EQ(fs().commit(), 0u);
    EXPECT_EQ(read_file(save()), "v1v1");

    // A write that asks for a flush: the save is the working copy as it
    // stands, the earlier unflushed write included.
    ASSERT_EQ(fs().set_size(object, 6, true), 0u);
    // The resize to 6 came first because this object was opened without append: the write at
    // offset 2 with 4 bytes ends at 6 and would not fit the old 4.
    ASSERT_EQ(write(object, 0, "v2"), 0u);
    EXPECT_EQ(read_file(save()), "v1v1");
    ASSERT_EQ(write(object, 2, "v2v2", 1), 0u);
    EXPECT_EQ(read_file(save()), "v2v2v2");

    // The flush command.
    ASSERT_EQ(write(object, 0, "v3v3v3"), 0u);
    EXPECT_EQ(read_file(save()), "v2v2v2");
    ASSERT_EQ(fs().flush(object), 0u);
    EXPECT_EQ(read_file(save()), "v3v3v3");

    // A file open only for reading flushes nothing.
    ASSERT_EQ(write(object, 0, "v4v4v4"), 0u);
    fs().close(object);
    ASSERT_EQ(open(kSaveModeRead, &object), 0u);
    std::string out;
    EXPECT_EQ(read(object, 0, 6, &out), 0u); // reads see the working copy
    EXPECT_EQ(out, "v4v4v4");
    // Succeeds although nothing is saved. The v4 bytes stay pending in the working copy until the
    // commit below.
    ASSERT_EQ(fs().flush(object), 0u);
    EXPECT_EQ(read_file(save()), "v3v3v3");
    fs().close(object);
    ASSERT_EQ(fs().commit(), 0u);
    EXPECT_EQ(read_file(save()), "v4v4v4");

    // A delete is a change like any other: it removes the working copy at once, and save.dat only
    // goes with the commit.
    ASSERT_EQ(fs().delete_file(), 0u);
    EXPECT_EQ(read_file(save()), "v4v4v4");
    ASSERT_EQ(fs().commit(), 0u);
    EXPECT_FALSE(file_exists(save()));
    EXPECT_FALSE(file_exists(SaveFileSystem::temporary_path_for(save())));
}

TEST_F(Save, UnsavedChangesAreGoneAfterARestart) {
    make_save("committed");
    uint32_t object = 0;
    ASSERT_EQ(open(kSaveModeWrite, &object), 0u);
    ASSERT_EQ(write(object, 0, "CHANGED"), 0u);
    fs_.reset(); // the process ends without a commit or a flush
    // This open builds a new file system, which must start from save.dat and not from the working
    // copy of the one before. It also shows that a file can be opened without a call to mount.
    ASSERT_EQ(open(kSaveModeRead, &object), 0u);
    std::string out;
    EXPECT_EQ(read(object, 0, 64, &out), 0u);
    EXPECT_EQ(out, "committed");
    fs().close(object);
    // A working copy left without a save is not taken for one.
    fs_.reset();
    DeleteFileW(save().c_str());
    write_file(SaveFileSystem::working_path_for(save()), "left behind");
    EXPECT_EQ(open(kSaveModeRead, &object), 0x202u);
    EXPECT_FALSE(file_exists(SaveFileSystem::working_path_for(save())));
}

TEST_F(Save, ACommitOrFlushThatCannotReplaceTheSaveKeepsIt) {
    make_save("first");
    uint32_t object = 0;
    ASSERT_EQ(open(kSaveModeWrite, &object), 0u);
    ASSERT_EQ(write(object, 0, "SECON"), 0u);
    SetFileAttributesW(save().c_str(), FILE_ATTRIBUTE_READONLY);
    // Writes an "S" over the "S" already there, so the working copy reads "SECON" whether or not a
    // write with a failed flush keeps its bytes.
    EXPECT_EQ(write(object, 0, "S", 1), 0x307002u);
    EXPECT_EQ(fs().flush(object), 0x307002u);
    fs().close(object);
    EXPECT_EQ(fs().commit(), 0x307002u);
    EXPECT_EQ(read_file(save()), "first");
    EXPECT_FALSE(file_exists(SaveFileSystem::temporary_path_for(save())));
    EXPECT_EQ(open(kSaveModeWrite, &object), 0x307002u);
    SetFileAttributesW(save().c_str(), FILE_ATTRIBUTE_NORMAL);
    // No write came in between, so this commit can only save "SECON" if the failed attempts left
    // the change marked as unsaved.
    EXPECT_EQ(fs().commit(), 0u);
    EXPECT_EQ(read_file(save()), "SECON");
}

std::wstring g_redirect;
// Reads the global on each call, so a test can move the redirect while the file system is alive.
// The path is optional: a null pointer just asks whether a redirect is set.
bool test_redirect(std::wstring* path) {
    if (g_redirect.empty()) return false;
    if (path) *path = g_redirect;
    return true;
}

TEST_F(Save, TheRedirectReplacesSaveDatAndTraces) {
    write_file(save(), "player's own");
    g_redirect = folder_.file(L"dev-copy.dat");
    SaveFileSystem fs(SaveSetup{folder_.path(), test_redirect, nullptr});
    EXPECT_EQ(fs.mount(), 0u);
    uint32_t object = 0;
    EXPECT_EQ(fs.open_file(kSaveModeRead, &object), 0x202u);
    ASSERT_EQ(fs.create_file(3), 0u);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(fs.open_file(kSaveModeWrite | kSaveModeAppend, &object), 0u);
    SaveIo io;
    std::string data = "abcd";
    io.offset = 2;
    io.size = 4;
    io.buffer = data.data();
    io.buffer_size = 4;
    io.has_buffer = true;
    ASSERT_EQ(fs.write(object, io), 0u);
    uint64_t size = 0;
    ASSERT_EQ(fs.get_size(object, &size), 0u);
    ASSERT_EQ(fs.set_size(object, 6, true), 0u);
    // The write starts at offset 2 and has 4 bytes, so the file grows from 3 to 6, which the io
    // line reports as its actual size. Mode 6 is write with append. The first check stops at the
    // word "path" because the rest of that line depends on the scratch folder.
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(trace.substr(0, 22), "DEVFS open mode=6 path");
    EXPECT_NE(trace.find("\nDEVFS io slot=0 write=1 mode=6 offset=2 length=4 actual=6\n"
                         "DEVFS size slot=0 mode=6\nDEVFS resize slot=0 mode=6\n"),
              std::string::npos)
        << trace;
    fs.close(object);
    ASSERT_EQ(fs.commit(), 0u);
    // The length is given because the expected bytes begin with zeros, which would otherwise end
    // the string at once. They are the two bytes before the write's offset, untouched since the
    // file was created.
    EXPECT_EQ(read_file(g_redirect), std::string("\0\0abcd", 6));
    EXPECT_EQ(read_file(save()), "player's own");
    // A redirect that is a folder is refused.
    g_redirect = folder_.file(L"dev-folder");
    CreateDirectoryW(g_redirect.c_str(), nullptr);
    EXPECT_EQ(fs.mount(), 0x2EE402u);
    g_redirect.clear();
}

TEST_F(Save, ASwitchedRedirectServesItsOwnCopyAndLeavesTheSaveAlone) {
    SaveFileSystem fs(SaveSetup{folder_.path(), test_redirect, nullptr});
    std::string out;
    // Asks for 64 bytes, more than any file here holds, and cuts the string to the count returned.
    const auto read_all = [&](uint32_t* object) {
        out.assign(64, '\0');
        SaveIo io;
        io.size = out.size();
        io.buffer = out.data();
        io.buffer_size = out.size();
        io.has_buffer = true;
        uint64_t count = 0;
        const uint32_t r = fs.read(*object, io, &count);
        out.resize(count);
        return r;
    };
    const auto write_at_start = [&](uint32_t object, std::string data) {
        SaveIo io;
        io.size = data.size();
        io.buffer = data.data();
        io.buffer_size = data.size();
        io.has_buffer = true;
        return fs.write(object, io);
    };
    write_file(save(), "player");
    uint32_t object = 0;
    // Uncommitted changes to the player's save when the developer copy takes over.
    ASSERT_EQ(fs.open_file(kSaveModeWrite, &object), 0u);
    ASSERT_EQ(write_at_start(object, "PLAYER"), 0u);
    fs.close(object);
    const std::wstring first = folder_.file(L"dev-1.dat");
    const std::wstring second = folder_.file(L"dev-2.dat");
    write_file(first, "copy 1");
    write_file(second, "copy 2");
    // From here the pending "PLAYER" must be dropped: neither commit below may carry it into
    // save.dat or into a developer copy.
    g_redirect = first;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(fs.open_file(kSaveModeRead | kSaveModeWrite, &object), 0u);
    EXPECT_EQ(read_all(&object), 0u);
    EXPECT_EQ(out, "copy 1");
    // Replaces four of the six bytes, so the first copy ends up as "COPY 1".
    ASSERT_EQ(write_at_start(object, "COPY"), 0u);
    fs.close(object);
    ASSERT_EQ(fs.commit(), 0u);
    // A checkpoint restore moves the redirect to a fresh copy.
    g_redirect = second;
    // There is no mount after the switch, so the open itself has to notice the new path and stop
    // serving the first copy.
    ASSERT_EQ(fs.open_file(kSaveModeRead, &object), 0u);
    EXPECT_EQ(read_all(&object), 0u);
    EXPECT_EQ(out, "copy 2");
    fs.close(object);
    EXPECT_EQ(fs.commit(), 0u);
    ::testing::internal::GetCapturedStderr();
    g_redirect.clear();
    EXPECT_EQ(read_file(save()), "player");
    EXPECT_EQ(read_file(first), "COPY 1");
    EXPECT_EQ(read_file(second), "copy 2");
}

// The developer copy's path may take all 255 characters the redirect holds;
// the working and temporary copies beside it are longer still.
TEST_F(Save, ARedirectOfTheLongestPathIsServed) {
    std::wstring folder = folder_.path();
    while (folder.size() < 246) {
        // Each pass adds a separator and up to 60 letters, and the last pass lands on 246 exactly:
        // from 200, for example, it adds 1 + 45. That stays under the 248 characters at which
        // CreateDirectoryW refuses a plain path.
        folder += L"\\" + std::wstring(std::min<size_t>(60, 245 - folder.size()), L'd');
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
    }
    ASSERT_EQ(folder.size(), 246u);
    g_redirect = folder + L"\\save.dat";
    ASSERT_EQ(g_redirect.size(), 255u);
    write_file(g_redirect, "developer copy");
    SaveFileSystem fs(SaveSetup{folder_.path(), test_redirect, nullptr});
    ::testing::internal::CaptureStderr();
    uint32_t object = 0;
    ASSERT_EQ(fs.open_file(kSaveModeWrite, &object), 0u);
    std::string data = "DEVELOPER";
    SaveIo io;
    io.size = data.size();
    io.buffer = data.data();
    io.buffer_size = data.size();
    io.has_buffer = true;
    EXPECT_EQ(fs.write(object, io), 0u);
    fs.close(object);
    EXPECT_EQ(fs.commit(), 0u);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(g_redirect), "DEVELOPER copy");
    EXPECT_EQ(SaveFileSystem::working_path_for(g_redirect), L"\\\\?\\" + g_redirect + L".work");
    EXPECT_TRUE(file_exists(SaveFileSystem::working_path_for(g_redirect)));
    g_redirect.clear();
}

// Gives the number by which the volume knows the file. Writing in place keeps it, while putting
// another file under the same name changes it, so it shows whether a save was replaced even when
// the bytes are equal.
uint64_t file_index(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION data{};
    GetFileInformationByHandle(file, &data);
    CloseHandle(file);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (uint64_t{data.nFileIndexHigh} << 32) | data.nFileIndexLow;
}

TEST_F(Save, OnlyACommitOrFlushWithChangesReplacesTheFile) {
    make_save("same");
    const uint64_t first = file_index(save());
    EXPECT_EQ(fs().commit(), 0u);
    EXPECT_EQ(file_index(save()), first);
    uint32_t object = 0;
    ASSERT_EQ(open(kSaveModeWrite, &object), 0u);
    // The object is open for writing but has written nothing, so the flush has no reason to
    // replace the file.
    EXPECT_EQ(fs().flush(object), 0u);
    EXPECT_EQ(file_index(save()), first);
    ASSERT_EQ(write(object, 0, "SAME"), 0u);
    fs().close(object);
    EXPECT_EQ(fs().commit(), 0u);
    EXPECT_NE(file_index(save()), first);
}

} // namespace
} // namespace nx::hle
