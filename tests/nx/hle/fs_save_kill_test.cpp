// A save that is cut off at any moment (the window closed, the process
// killed) must leave "save.dat" as one of the versions that were committed or
// flushed, whole. A child copy of this executable writes and saves versions
// of a save without end; the parent ends it at a random moment and checks the
// file.

#include "nx/hle/fs_save.h"

#include "nx/core/os.h"

#include "fs_test_folder.h"
#include "tests/support/child_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace nx::hle {
namespace {

using testing::file_exists;
using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

// Version v of the save: a header naming v, then a pattern of v; about the
// size of the game's own save, so that replacing it takes many writes.
uint32_t version_size(uint32_t v) {
    return 800000 + (v * 7919u) % 60000u;
}

// The child writes each version in pieces of this size.
constexpr size_t kPiece = 48 * 1024;

std::string version_bytes(uint32_t v) {
    std::string bytes(version_size(v), '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((v * 31u + i * 7u + (i >> 9)) & 0xFF);
    std::memcpy(bytes.data(), "SAVE", 4);
    std::memcpy(bytes.data() + 4, &v, 4);
    return bytes;
}

// 0 when the bytes are no whole version, else the version.
uint32_t whole_version(const std::string& bytes) {
    if (bytes.size() < 8 || bytes.compare(0, 4, "SAVE") != 0) return 0;
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + 4, 4);
    return v != 0 && bytes == version_bytes(v) ? v : 0;
}

// How the child saves a version: by a commit, by a write that asks for a
// flush (the version's last piece) or by the flush command.
enum class SaveBy { commit, flushed_write, flush_command };

TEST(SaveChild, DISABLED_WriteAndSaveWithoutEnd) {
    SaveFileSystem fs(SaveSetup{L"", nullptr, nullptr});
    ASSERT_EQ(fs.mount(), 0u);
    write_file(L"started", "");
    for (uint32_t v = 1; v < 1000000; ++v) {
        const std::string bytes = version_bytes(v);
        const SaveBy by = static_cast<SaveBy>(v % 3);
        if (v == 1) {
            ASSERT_EQ(fs.create_file(0), 0u);
        }
        uint32_t object = 0;
        ASSERT_EQ(fs.open_file(kSaveModeWrite | kSaveModeAppend, &object), 0u);
        // Shrinking first, then writing in pieces, so an unfinished version is
        // visibly torn.
        ASSERT_EQ(fs.set_size(object, 16, true), 0u);
        for (size_t at = 0; at < bytes.size(); at += kPiece) {
            SaveIo io;
            io.offset = static_cast<int64_t>(at);
            io.size = std::min<size_t>(kPiece, bytes.size() - at);
            io.buffer = const_cast<char*>(bytes.data() + at);
            io.buffer_size = io.size;
            io.has_buffer = true;
            if (by == SaveBy::flushed_write && at + io.size == bytes.size()) io.option = 1;
            ASSERT_EQ(fs.write(object, io), 0u);
        }
        if (by == SaveBy::flush_command) {
            ASSERT_EQ(fs.flush(object), 0u);
        }
        fs.close(object);
        if (by == SaveBy::commit) {
            ASSERT_EQ(fs.commit(), 0u);
        }
    }
}

// Saves kFlushed by a flush alone, then changes the working copy once more
// without saving, tells the parent and waits to be killed.
constexpr char kFlushed[] = "flushed, never committed";

void flush_and_wait(SaveBy by) {
    SaveFileSystem fs(SaveSetup{L"", nullptr, nullptr});
    ASSERT_EQ(fs.create_file(0), 0u);
    uint32_t object = 0;
    ASSERT_EQ(fs.open_file(kSaveModeWrite | kSaveModeAppend, &object), 0u);
    std::string bytes = kFlushed;
    SaveIo io;
    io.option = by == SaveBy::flushed_write ? 1 : 0;
    io.size = bytes.size();
    io.buffer = bytes.data();
    io.buffer_size = bytes.size();
    io.has_buffer = true;
    ASSERT_EQ(fs.write(object, io), 0u);
    if (by == SaveBy::flush_command) {
        ASSERT_EQ(fs.flush(object), 0u);
    }
    std::string unsaved = "UNSAVED CHANGE";
    io.option = 0;
    io.offset = 4;
    io.size = unsaved.size();
    io.buffer = unsaved.data();
    io.buffer_size = unsaved.size();
    ASSERT_EQ(fs.write(object, io), 0u);
    write_file(L"flushed", "");
    Sleep(60000); // the parent kills it long before
}

TEST(SaveChild, DISABLED_FlushedWriteThenWait) {
    flush_and_wait(SaveBy::flushed_write);
}

TEST(SaveChild, DISABLED_FlushCommandThenWait) {
    flush_and_wait(SaveBy::flush_command);
}

// Starts the named child scenario in `folder` (the shared runner retries a
// start a loaded Wine refuses).
void start_child(nx::test::ChildProcess& child, const std::wstring& folder,
                 const wchar_t* scenario) {
    nx::test::ChildOptions options;
    options.folder = folder;
    ASSERT_TRUE(child.start(nx::test::executable_path(), nx::test::gtest_child_arguments(scenario),
                            options))
        << "Windows error " << child.start_error();
}

// What the next run of the program reads from the save in `folder`.
std::string read_as_next_run(const std::wstring& folder, uint64_t most) {
    SaveFileSystem fs(SaveSetup{folder, nullptr, nullptr});
    uint32_t object = 0;
    EXPECT_EQ(fs.open_file(kSaveModeRead, &object), 0u);
    std::string bytes(most, '\0');
    SaveIo io;
    io.size = bytes.size();
    io.buffer = bytes.data();
    io.buffer_size = bytes.size();
    io.has_buffer = true;
    uint64_t count = 0;
    EXPECT_EQ(fs.read(object, io, &count), 0u);
    fs.close(object);
    bytes.resize(count);
    return bytes;
}

TEST(SaveKill, AFlushIsSavedWithoutACommit) {
    for (const wchar_t* scenario :
         {L"SaveChild.DISABLED_FlushedWriteThenWait", L"SaveChild.DISABLED_FlushCommandThenWait"}) {
        SCOPED_TRACE(nx::os::utf8_from_wide(scenario));
        ScratchFolder folder;
        nx::test::ChildProcess child;
        ASSERT_NO_FATAL_FAILURE(start_child(child, folder.path(), scenario));
        const ULONGLONG deadline = GetTickCount64() + 60000;
        while (!file_exists(folder.file(L"flushed")) && GetTickCount64() < deadline &&
               WaitForSingleObject(child.handle(), 5) == WAIT_TIMEOUT) {
        }
        ASSERT_TRUE(file_exists(folder.file(L"flushed"))) << "the child did not get to its flush";
        child.kill(99);
        WaitForSingleObject(child.handle(), 10000);
        EXPECT_EQ(read_file(folder.file(L"save.dat")), kFlushed);
        EXPECT_EQ(read_as_next_run(folder.path(), 256), kFlushed);
    }
}

TEST(SaveKill, AKilledSaveIsAlwaysASavedVersion) {
    std::mt19937 random(20261218);
    std::uniform_int_distribution<int> delay_ms(0, 120);
    int versions_seen = 0;
    // Runs cut before a first save do not count. A loaded machine gets fewer
    // runs within the time budget, never a longer test.
    const ULONGLONG budget_end = GetTickCount64() + 120000;
    for (int run = 0; run < 64 && versions_seen < 24 && GetTickCount64() < budget_end; ++run) {
        ScratchFolder folder;
        nx::test::ChildProcess child;
        ASSERT_NO_FATAL_FAILURE(
            start_child(child, folder.path(), L"SaveChild.DISABLED_WriteAndSaveWithoutEnd"));
        const HANDLE process = child.handle();
        // Wait (bounded) for the child to begin; every other run also for its
        // first save, so that a slow machine still cuts many saves in the
        // middle. Then let it run a random while.
        const std::wstring save = folder.file(L"save.dat");
        const std::wstring awaited = run % 2 ? save : folder.file(L"started");
        const ULONGLONG deadline = GetTickCount64() + 60000;
        while (!file_exists(awaited) && GetTickCount64() < deadline &&
               WaitForSingleObject(process, 5) == WAIT_TIMEOUT) {
        }
        Sleep(static_cast<DWORD>(delay_ms(random)));
        DWORD code = 0;
        const bool still_running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
        child.kill(99);
        ASSERT_TRUE(still_running) << "the child ended by itself with " << code;

        if (!file_exists(save)) continue; // killed before its first save
        const std::string bytes = read_file(save);
        const uint32_t v = whole_version(bytes);
        ASSERT_NE(v, 0u) << "run " << run << ": a torn save of " << bytes.size() << " bytes";
        ++versions_seen;
        // The next run of the program serves that version.
        EXPECT_EQ(whole_version(read_as_next_run(folder.path(), bytes.size() + 16)), v);
        SaveFileSystem fs(SaveSetup{folder.path(), nullptr, nullptr});
        uint32_t object = 0;
        // Whatever the cut left beside the save does not stand in the way of
        // the next commit.
        const std::string next = version_bytes(v + 1);
        ASSERT_EQ(fs.open_file(kSaveModeWrite | kSaveModeAppend, &object), 0u);
        SaveIo put;
        put.size = next.size();
        put.buffer = const_cast<char*>(next.data());
        put.buffer_size = next.size();
        put.has_buffer = true;
        ASSERT_EQ(fs.set_size(object, 0, true), 0u);
        ASSERT_EQ(fs.write(object, put), 0u);
        fs.close(object);
        ASSERT_EQ(fs.commit(), 0u);
        EXPECT_EQ(whole_version(read_file(save)), v + 1);
    }
    // The random moments must have fallen after some saves.
    EXPECT_GE(versions_seen, 4);
}

} // namespace
} // namespace nx::hle
