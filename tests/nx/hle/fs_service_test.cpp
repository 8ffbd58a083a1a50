// fsp-srv through the request path: the service object, the RomFS storage
// over a pack opened for this process, the save file system and its files.
// The process works in a scratch folder, where "save.dat" lands.

#include "nx/assets/pack.h"
#include "nx/hle/fs_romfs.h"
#include "nx/hle/fs_save.h"
#include "nx/hle/fs_service.h"
#include "nx/hle/service_names.h"

#include "fs_test_folder.h"
#include "ipc_test_messages.h"
#include "tests/nx/assets/pack_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace nx::hle {
namespace {

using test::expected_words;
using test::GuardedPages;
using test::reply_of;
using test::Request;
using test::send;
using testing::file_exists;
using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

// 300000 is 73 * 4096 + 992, so the image doesn't end on a page boundary, and it is long enough
// for the 5000-byte read near its end that the trace check needs.
constexpr uint64_t kRomfsSize = 300000;
constexpr uint32_t kSfco = kCmifOutputMagic;

// One scratch folder for the whole process: the working directory, the pack.
class FsEnvironment : public ::testing::Environment {
public:
    // The working directory moves first, because the tests look for "save.dat" by a relative path.
    // If the pack can't be opened, the assertion prints the pack library's last error.
    void SetUp() override {
        folder_ = std::make_unique<ScratchFolder>();
        wchar_t previous[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, previous);
        previous_ = previous;
        ASSERT_TRUE(SetCurrentDirectoryW(folder_->path().c_str()));
        const std::wstring pack = folder_->file(L"test.pak");
        nx::assets::test::write_sample(pack, nx::assets::test::sample_input(kRomfsSize));
        ASSERT_EQ(nx::assets::open_pack_at(pack.c_str()), 1) << nx::assets::last_error();
        install_fs_service();
    }
    // The directory is restored before the folder object goes, because Windows does not delete a
    // folder that is a process's current directory.
    void TearDown() override {
        SetCurrentDirectoryW(previous_.c_str());
        folder_.reset();
    }

private:
    std::unique_ptr<ScratchFolder> folder_;
    std::wstring previous_;
};

// Registered during static initialization, so gtest runs its SetUp before the first test. gtest
// owns the object and deletes it; the pointer only gives the call somewhere to put its result.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new FsEnvironment);

// The tests address fixed domain objects: 1 is the service, 2 the RomFS storage, 3 the save file
// system, and open save files start at 1000. Objects 2 and 3 answer without being opened through
// object 1 first, which most tests rely on.
class Fsp : public ::testing::Test {
protected:
    // The service is installed after the reset and before the session becomes a domain, since
    // requests built by on() carry a domain object id. A missing save.dat is fine here: the
    // delete's result is ignored.
    void SetUp() override {
        reset_ipc_state_for_testing();
        install_fs_service();
        test::make_domain(kFspSrv);
        DeleteFileW(L"save.dat");
    }
    // Tests that open a file expect id 1000, so the whole slot range is closed before the next
    // one. The save is then deleted with command 1 and committed with command 10. Both replies are
    // ignored, because a test may have left no save.
    void TearDown() override {
        for (uint32_t o = kFirstSaveFileObject; o < kFirstSaveFileObject + kSaveSlotCount; ++o)
            close_save_file(o);
        // No save is left for the next test, in the working copy either.
        send(kFspSrv, save(1));
        send(kFspSrv, on(3, 10));
        DeleteFileW(L"save.dat");
    }

    static Request on(uint32_t object, uint32_t command) {
        return Request::cmif(command).domain(object);
    }
    // Expectations on the reply are pairs of word index and value. The result code is in word 10
    // and output data starts at word 12. Word 1 is 12 without output, 13 with one output word and
    // 14 with two.
    static MessageWords ask(const Request& request) { return reply_of(kFspSrv, request); }

    // A save file-system request with the path argument.
    Request save(uint32_t command, const char* path = kSavePath, uint16_t size = 12) {
        // The request holds just the address of the path, so the bytes live in the fixture until
        // it is sent. Another save() call overwrites them, so send one request before building the
        // next.
        path_.assign(path, path + size);
        return on(3, command).x(reinterpret_cast<uint64_t>(path_.data()), size);
    }
    // Eleven characters and a terminator make the 12 bytes that save() sends by default.
    static constexpr const char* kSavePath = "/system_dat\0";

    std::vector<char> path_;
};

TEST_F(Fsp, ServiceObjectAnswers) {
    EXPECT_EQ(ask(on(1, 1)), expected_words({{1, 12}, {8, kSfco}}));
    EXPECT_EQ(ask(on(1, 1005)), expected_words({{1, 13}, {8, kSfco}}));
    ::testing::internal::CaptureStdout();
    // Word 12 carries the id of the opened object, 2 here and 3 for the save file system below.
    // Word 4 is 1 in the replies that hand out an object.
    EXPECT_EQ(ask(on(1, 200)), expected_words({{1, 13}, {4, 1}, {8, kSfco}, {12, 2}}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Opened game RomFS\n");
    EXPECT_EQ(ask(on(1, 51)), expected_words({{1, 13}, {4, 1}, {8, kSfco}, {12, 3}}));
    // An unknown command on the service and an unknown object id both end in a fatal outcome, not
    // in a reply with an error code.
    EXPECT_EQ(send(kFspSrv, on(1, 52)).outcome.kind, IpcOutcome::Fatal);
    EXPECT_EQ(send(kFspSrv, on(9, 0)).outcome.kind, IpcOutcome::Fatal);
}

TEST_F(Fsp, AMountOverAFolderFails) {
    ASSERT_TRUE(CreateDirectoryW(L"save.dat", nullptr));
    const MessageWords reply = ask(on(1, 51));
    // Removed by hand and before the check, since the DeleteFileW calls of the fixture can't
    // remove a directory.
    RemoveDirectoryW(L"save.dat");
    EXPECT_EQ(reply, expected_words({{1, 12}, {8, kSfco}, {10, 0x2EE402}}));
}

TEST_F(Fsp, RomfsSizeAndReadsUpToTheEnd) {
    EXPECT_EQ(ask(on(2, 4)), expected_words({{1, 14}, {8, kSfco}, {12, kRomfsSize}}));
    struct Case {
        uint64_t offset, length;
    };
    // 262140 + 8 runs across 262144 (2^18), 299984 + 16 ends exactly at the last byte, and an
    // empty read at offset 300000 still succeeds.
    for (const Case c : {Case{0, 64}, Case{262140, 8}, Case{kRomfsSize - 16, 16},
                         Case{kRomfsSize, 0}, Case{kRomfsSize - 5000, 5000}}) {
        // The extra byte keeps its 0xEE unless a read writes past the requested length. It also
        // gives the empty read a real address.
        std::vector<uint8_t> out(c.length + 1, 0xEE);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ask(on(2, 0)
                          .b(reinterpret_cast<uint64_t>(out.data()), c.length)
                          .u64(c.offset)
                          .u64(c.length)),
                  expected_words({{1, 12}, {8, kSfco}}));
        // The capture ends before the ASSERT in the loop, which could otherwise leave the test
        // with stderr still redirected.
        const std::string trace = ::testing::internal::GetCapturedStderr();
        for (uint64_t i = 0; i < c.length; ++i)
            ASSERT_EQ(out[i], nx::assets::test::romfs_byte(c.offset + i)) << c.offset + i;
        EXPECT_EQ(out[c.length], 0xEE);
        // Of these cases just the 5000-byte read is over 4096, and it starts at 300000 - 5000 =
        // 295000.
        EXPECT_EQ(trace, c.length > 4096 ? "RomFS read offset=295000 length=5000\n" : "");
    }
}

TEST_F(Fsp, RomfsReadsPastTheEndAreFatal) {
    std::vector<uint8_t> out(64);
    const uint64_t address = reinterpret_cast<uint64_t>(out.data());
    struct Case {
        int64_t offset, length;
        uint64_t buffer;
    };
    // In order: an empty read starting one past the end, a read ending at 299985 + 16 = 300001, a
    // negative offset, a negative length, and a length of 32 for a buffer of 16. The signed fields
    // keep the failure messages readable; u64() sends -1 as 2^64 - 1.
    for (const Case c : {Case{kRomfsSize + 1, 0, 64}, Case{kRomfsSize - 15, 16, 64},
                         Case{-1, 4, 64}, Case{0, -1, 64}, Case{0, 32, 16}}) {
        const test::Sent sent =
            send(kFspSrv, on(2, 0).b(address, c.buffer).u64(c.offset).u64(c.length));
        EXPECT_EQ(sent.outcome.kind, IpcOutcome::Fatal) << c.offset << " " << c.length;
        // rfind from position 0 is a prefix test, so the text after the colon is left open.
        EXPECT_EQ(sent.outcome.fatal_line.rfind("RomFS read failed: ", 0), 0u)
            << sent.outcome.fatal_line;
    }
    // A read without a buffer, with two buffers or without its length is reported as an unhandled
    // command 0, not as a failed read.
    EXPECT_EQ(send(kFspSrv, on(2, 0).u64(0).u64(4)).outcome.fatal_line,
              "Unhandled storage command 0\n");
    EXPECT_EQ(send(kFspSrv, on(2, 0).b(address, 8).b(address, 8).u64(0).u64(4)).outcome.fatal_line,
              "Unhandled storage command 0\n");
    EXPECT_EQ(send(kFspSrv, on(2, 0).b(address, 8).u64(0)).outcome.fatal_line,
              "Unhandled storage command 0\n");
    EXPECT_EQ(send(kFspSrv, on(2, 7)).outcome.fatal_line, "Unhandled storage command 7\n");
}

TEST(LooseRomfs, ReadsFromTheLooseImage) {
    ScratchFolder folder;
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(folder.path().c_str()));
    std::string fatal;
    uint64_t size = 0;
    // The first argument is 0 instead of an open pack, which selects the loose file under the
    // working directory. Without that file the call fails with a message, and the failure doesn't
    // stick: the same call succeeds once the file exists.
    EXPECT_FALSE(romfs_image_size(0, &size, &fatal));
    EXPECT_FALSE(fatal.empty());
    CreateDirectoryW(L"assets", nullptr);
    CreateDirectoryW(L"assets\\romfs", nullptr);
    write_file(L"assets\\romfs\\romfs.bin", "0123456789");
    ASSERT_TRUE(romfs_image_size(0, &size, &fatal)) << fatal;
    EXPECT_EQ(size, 10u);
    char out[16] = {};
    EXPECT_TRUE(romfs_image_read(0, out, sizeof out, 6, 4, &fatal));
    EXPECT_EQ(std::string(out, 4), "6789");
    // With 10 bytes in the image, offset 10 with length 0 is accepted and offset 11 is not. Below,
    // 7 + 4 = 11 passes the end, and 4 bytes don't fit a buffer of 2.
    EXPECT_TRUE(romfs_image_read(0, out, sizeof out, 10, 0, &fatal));
    EXPECT_FALSE(romfs_image_read(0, out, sizeof out, 11, 0, &fatal));
    EXPECT_EQ(fatal, "RomFS read failed\n");
    EXPECT_FALSE(romfs_image_read(0, out, sizeof out, 7, 4, &fatal));
    EXPECT_FALSE(romfs_image_read(0, out, 2, 0, 4, &fatal));
    SetCurrentDirectoryW(previous);
}

TEST_F(Fsp, SaveFileSystemCommands) {
    const uint32_t none = 0x202;
    // Before the create, opening the file and asking for its type both give 0x202. A second create
    // of the same path gives 0x402.
    EXPECT_EQ(ask(save(8).u32(1)), expected_words({{1, 12}, {8, kSfco}, {10, none}}));
    EXPECT_EQ(ask(save(7)), expected_words({{1, 12}, {8, kSfco}, {10, none}}));
    EXPECT_EQ(ask(save(0).u32(0).u32(0).u64(50)), expected_words({{1, 12}, {8, kSfco}}));
    EXPECT_EQ(ask(save(0).u32(0).u32(0).u64(50)),
              expected_words({{1, 12}, {8, kSfco}, {10, 0x402}}));
    EXPECT_EQ(ask(save(7)), expected_words({{1, 13}, {8, kSfco}, {12, 1}}));
    EXPECT_EQ(ask(save(8).u32(3)), expected_words({{1, 13}, {4, 1}, {8, kSfco}, {12, 1000}}));

    const std::string data = "0123456789";
    const uint64_t in = reinterpret_cast<uint64_t>(data.data());
    // The file has 50 bytes, so a write at 100 is refused, while 40 + 10 = 50 below just fits.
    // That second write has 1 in its first word, and save.dat is checked before any flush or
    // commit command.
    EXPECT_EQ(ask(on(1000, 1).a(in, 10).u32(0).u32(0).u64(100).u64(10)),
              expected_words({{1, 12}, {8, kSfco}, {10, 0x307202}}));
    EXPECT_EQ(ask(on(1000, 1).a(in, 10).u32(1).u32(0).u64(40).u64(10)),
              expected_words({{1, 12}, {8, kSfco}}));
    EXPECT_EQ(read_file(L"save.dat"), std::string(40, '\0') + data); // the write's flush saves
    char out[16] = {};
    // Sixteen bytes are asked for at offset 38, but 50 - 38 leaves 12, and the reply gives that
    // count. The first two are the zeros before the written data.
    EXPECT_EQ(ask(on(1000, 0).b(reinterpret_cast<uint64_t>(out), 16).u32(0).u32(0).u64(38).u64(16)),
              expected_words({{1, 14}, {8, kSfco}, {12, 12}}));
    EXPECT_EQ(std::string(out, 12), std::string(2, '\0') + data);
    EXPECT_EQ(ask(on(1000, 4)), expected_words({{1, 14}, {8, kSfco}, {12, 50}}));
    // A resize changes the working copy: save.dat stays at 50 bytes until command 2 writes it out
    // at 60.
    EXPECT_EQ(ask(on(1000, 3).u64(60)), expected_words({{1, 12}, {8, kSfco}}));
    EXPECT_EQ(read_file(L"save.dat").size(), 50u);
    EXPECT_EQ(ask(on(1000, 2)), expected_words({{1, 12}, {8, kSfco}}));
    EXPECT_EQ(read_file(L"save.dat").size(), 60u); // so does the flush command
    // On an open file an unknown command gives 0x307002. After the close the same command gives
    // 0x202, so the slot is checked before the command.
    EXPECT_EQ(ask(on(1000, 9)), expected_words({{1, 12}, {8, kSfco}, {10, 0x307002}}));
    EXPECT_EQ(ask(on(1000, 3).u64(55)), expected_words({{1, 12}, {8, kSfco}}));
    EXPECT_EQ(ask(on(3, 10)), expected_words({{1, 12}, {8, kSfco}}));
    EXPECT_EQ(read_file(L"save.dat").size(), 55u); // and the commit

    // The domain close frees the slot.
    EXPECT_EQ(send(kFspSrv, Request::cmif(0).domain(1000, kDomainCloseObject)).outcome.kind,
              IpcOutcome::Replied);
    EXPECT_EQ(ask(on(1000, 4)), expected_words({{1, 12}, {8, kSfco}, {10, none}}));
    EXPECT_EQ(ask(on(1000, 9)), expected_words({{1, 12}, {8, kSfco}, {10, none}}));
    EXPECT_EQ(ask(on(1063, 0)), expected_words({{1, 12}, {8, kSfco}, {10, none}}));

    // The delete is followed by a commit before the disk is checked.
    EXPECT_EQ(ask(save(1)), expected_words({{1, 12}, {8, kSfco}}));
    EXPECT_EQ(ask(on(3, 10)), expected_words({{1, 12}, {8, kSfco}}));
    EXPECT_FALSE(file_exists(L"save.dat"));
}

TEST_F(Fsp, OnlyTheSavePathIsServed) {
    const uint32_t refused = 0x2EE402;
    EXPECT_EQ(ask(save(7, "/other_dat\0\0")), expected_words({{1, 12}, {8, kSfco}, {10, refused}}));
    // Eleven bytes cut off the terminator, so even the right path is refused. A request without a
    // path gets the same code.
    EXPECT_EQ(ask(save(7, "/system_dat\0", 11)),
              expected_words({{1, 12}, {8, kSfco}, {10, refused}}));
    EXPECT_EQ(ask(on(3, 7)), expected_words({{1, 12}, {8, kSfco}, {10, refused}}));
    ::testing::internal::CaptureStderr();
    // Command 5 has no handler, and commands 8 and 0 lack arguments here. These get an error reply
    // and a line on stderr, and the process goes on.
    EXPECT_EQ(ask(save(5)), expected_words({{1, 12}, {8, kSfco}, {10, 0x307002}}));
    EXPECT_EQ(ask(save(8)), expected_words({{1, 12}, {8, kSfco}, {10, 0x307002}}));
    EXPECT_EQ(ask(save(0).u32(0)), expected_words({{1, 12}, {8, kSfco}, {10, 0x307002}}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Unhandled save filesystem command 5\nUnhandled save filesystem command 8\n"
              "Unhandled save filesystem command 0\n");
}

TEST_F(Fsp, ReadsAndWritesNeedTheirBuffers) {
    ASSERT_EQ(ask(save(0).u32(0).u32(0).u64(8))[10], 0u);
    const MessageWords opened = ask(save(8).u32(3));
    ASSERT_EQ(opened[12], 1000u);
    char buffer[8] = {};
    const uint64_t at = reinterpret_cast<uint64_t>(buffer);
    const uint32_t invalid = 0x307002;
    // Reads need a B buffer and writes an A buffer, each at least as long as the transfer. The
    // refused cases are no buffer, the wrong kind, 4 bytes for 8, and a missing length.
    EXPECT_EQ(ask(on(1000, 0).u32(0).u32(0).u64(0).u64(8))[10], invalid);
    EXPECT_EQ(ask(on(1000, 0).a(at, 8).u32(0).u32(0).u64(0).u64(8))[10], invalid);
    EXPECT_EQ(ask(on(1000, 0).b(at, 4).u32(0).u32(0).u64(0).u64(8))[10], invalid);
    EXPECT_EQ(ask(on(1000, 0).b(at, 8).u32(0).u32(0).u64(0))[10], invalid);
    EXPECT_EQ(ask(on(1000, 1).b(at, 8).u32(0).u32(0).u64(0).u64(8))[10], invalid);
    EXPECT_EQ(ask(on(1000, 1).a(at, 8).u32(0).u32(0).u64(0).u64(8))[10], 0u);
    EXPECT_EQ(ask(on(1000, 3))[10], invalid);
}

TEST_F(Fsp, BuffersOutsideGuestMemoryAreRefusedWhole) {
    GuardedPages pages;
    // The last 8 writable bytes are marked, so a transfer of 16 from there has 8 good bytes and 8
    // bad ones. Had a refused read copied the good part, the marks would be gone.
    std::memset(pages.boundary() - 8, 0xEE, 8);
    // A RomFS read that would run into the page the guest cannot write.
    const uint64_t tail = reinterpret_cast<uint64_t>(pages.boundary() - 8);
    EXPECT_EQ(send(kFspSrv, on(2, 0).b(tail, 16).u64(0).u64(16)).outcome.fatal_line,
              "Malformed RomFS descriptor\n");
    EXPECT_EQ(send(kFspSrv, on(2, 0).b(0, 16).u64(0).u64(16)).outcome.fatal_line,
              "Malformed RomFS descriptor\n");
    for (int i = 0; i < 8; ++i) EXPECT_EQ(pages.boundary()[i - 8], 0xEE);

    ASSERT_EQ(ask(save(0).u32(0).u32(0).u64(16))[10], 0u);
    ASSERT_EQ(ask(save(8).u32(3))[12], 1000u);
    // Filled with 'w' so that file data can't be mistaken for the 0xEE marks.
    const std::string data(16, 'w');
    ASSERT_EQ(ask(on(1000, 1)
                      .a(reinterpret_cast<uint64_t>(data.data()), 16)
                      .u32(0)
                      .u32(0)
                      .u64(0)
                      .u64(16))[10],
              0u);
    const uint32_t invalid = 0x307002;
    EXPECT_EQ(ask(on(1000, 0).b(tail, 16).u32(0).u32(0).u64(0).u64(16))[10], invalid);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(pages.boundary()[i - 8], 0xEE);
    EXPECT_EQ(ask(on(1000, 1).a(tail, 16).u32(0).u32(0).u64(0).u64(16))[10], invalid);
    // Nothing of the refused write reached the file; the part that fits is read back.
    EXPECT_EQ(ask(on(1000, 0).b(tail, 8).u32(0).u32(0).u64(8).u64(8)),
              expected_words({{1, 14}, {8, kSfco}, {12, 8}}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pages.boundary() - 8), 8), "wwwwwwww");
}

} // namespace
} // namespace nx::hle
