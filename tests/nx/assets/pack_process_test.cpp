// The process-wide pack interface. Its open happens once per process, so each
// scenario runs in a child: a copy of this executable started in a scratch
// folder (the folder it looks for "assets.pak" in), running one disabled test.

#include "nx/assets/pack.h"
#include "tests/nx/assets/pack_test_support.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace nx::assets {
namespace {

using packwriter::PackOptions;
using packwriter::ZipEntry;

constexpr uint64_t big_romfs = 140 * 262144 + 1234;
// A child's status when its scenario ran and passed; a filter that matches no
// scenario leaves gtest's 0.
constexpr DWORD child_passed = 42;

// Runs the disabled test Child.<scenario> in a copy of this executable inside
// `folder`; returns its exit status (child_passed when it passed).
DWORD run_child(const test::ScratchFolder& folder, const std::string& scenario) {
    const std::wstring self = (test::executable_folder() / "nx_assets_pack_process_test.exe");
    const std::wstring copy = folder.file("pack-child.exe");
    if (!CopyFileW(self.c_str(), copy.c_str(), FALSE)) return 1000;
    nx::test::ChildOptions options;
    options.folder = folder.path().wstring();
    const std::wstring filter = L"Child.DISABLED_" + std::wstring(scenario.begin(), scenario.end());
    return nx::test::run_child(copy, nx::test::gtest_child_arguments(filter), options).exit_code;
}

void write_bad(const std::wstring& path) {
    PackOptions options;
    ZipEntry bad;
    bad.name = "a/../b";
    bad.data = test::bytes_of("x");
    options.faults.extra_entries.push_back(bad);
    test::write_sample(path, test::sample_input(), options);
}

TEST(ProcessPack, WithoutAPackTheStateIsAbsent) {
    test::ScratchFolder folder("process-absent");
    test::write_sample(folder.file("elsewhere.pak"), test::sample_input());
    EXPECT_EQ(run_child(folder, "NoPackBesideTheExecutable"), child_passed);
}

TEST(ProcessPack, DefaultPackServesEveryThread) {
    test::ScratchFolder folder("process-default");
    PackOptions options;
    options.block_method = packwriter::zip_stored;
    test::write_sample(folder.file("assets.pak"), test::sample_input(big_romfs), options);
    EXPECT_EQ(run_child(folder, "DefaultPackBesideTheExecutable"), child_passed);
}

TEST(ProcessPack, AFailedOpenIsKeptForTheProcess) {
    test::ScratchFolder folder("process-failed");
    write_bad(folder.file("bad.pak"));
    test::write_sample(folder.file("good.pak"), test::sample_input());
    test::write_sample(folder.file("assets.pak"), test::sample_input());
    EXPECT_EQ(run_child(folder, "FailedOpenIsKept"), child_passed);
    const std::string log = test::read_text_file(folder.path() / "assets-errors.log");
    EXPECT_EQ(log.rfind("assets.pak: Invalid package entry path\n", 0), 0u) << log;
}

TEST(ProcessPack, AMissingGivenPathIsKeptForTheProcess) {
    test::ScratchFolder folder("process-missing");
    test::write_sample(folder.file("assets.pak"), test::sample_input());
    EXPECT_EQ(run_child(folder, "GivenPathMissing"), child_passed);
    EXPECT_EQ(run_child(folder, "EmptyGivenPath"), child_passed);
}

// ---- the children ----

class Child : public ::testing::Test {
protected:
    void TearDown() override {
        if (!HasFailure()) std::exit(static_cast<int>(child_passed));
    }
};

std::wstring beside(const wchar_t* name) {
    return (test::executable_folder() / name).wstring();
}

TEST_F(Child, DISABLED_NoPackBesideTheExecutable) {
    EXPECT_EQ(open_default_pack(), 0);
    EXPECT_STREQ(last_error(), "");
    EXPECT_EQ(has_entry("main.image"), 0);
    EXPECT_STREQ(last_error(), "assets.pak is absent");
    // The first result holds for any later path, even one naming a good pack.
    EXPECT_EQ(open_pack_at(beside(L"elsewhere.pak").c_str()), 0);
    EXPECT_EQ(romfs_size(), 0u);
    uint8_t byte = 0;
    EXPECT_EQ(read_romfs(&byte, 0, 1), 0);
    EXPECT_STREQ(last_error(), "assets.pak is absent");
    uint8_t* buffer = reinterpret_cast<uint8_t*>(1);
    uint64_t size = 5;
    EXPECT_EQ(read_entry_alloc("main.image", &buffer, &size), 0);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(read_entry_alloc("main.image", nullptr, &size), 0);
    EXPECT_EQ(read_entry_alloc("main.image", &buffer, nullptr), 0);
}

TEST_F(Child, DISABLED_DefaultPackBesideTheExecutable) {
    // Concurrent first callers all wait for the one open.
    std::vector<std::thread> openers;
    std::atomic<int> opened{0};
    for (int i = 0; i < 8; ++i) {
        openers.emplace_back([&] {
            if (open_default_pack() == 1) ++opened;
        });
    }
    for (std::thread& t : openers) t.join();
    EXPECT_EQ(opened.load(), 8);
    EXPECT_EQ(open_pack_at(beside(L"not-there.pak").c_str()), 1);
    EXPECT_EQ(romfs_size(), big_romfs);
    EXPECT_EQ(has_entry("spirv/results.tsv"), 1);
    EXPECT_EQ(has_entry("spirv/none.spv"), 0);

    // A failure sets the text; a success and a null name leave it alone.
    char small[4];
    EXPECT_EQ(read_entry("main.image", small, sizeof small), 0);
    EXPECT_STREQ(last_error(), "Package output size mismatch");
    EXPECT_EQ(has_entry(nullptr), 0);
    EXPECT_EQ(has_entry("main.image"), 1);
    EXPECT_STREQ(last_error(), "Package output size mismatch");

    uint8_t* buffer = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(read_entry_alloc("spirv/empty.resources", &buffer, &size), 1);
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    free_buffer(buffer);
    ASSERT_EQ(read_entry_alloc("sdk.image", &buffer, &size), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), std::string(5000, 's'));
    free_buffer(buffer);

    uint8_t byte = 0;
    EXPECT_EQ(read_romfs(&byte, big_romfs, 0), 1);
    EXPECT_EQ(read_romfs(&byte, big_romfs + 1, 0), 0);
    EXPECT_STREQ(last_error(), "ROMFS read outside package image");

    // Reads from many threads over more blocks than the cache holds.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937_64 random(1234 + t);
            std::vector<uint8_t> out(600000);
            for (int i = 0; i < 150; ++i) {
                const uint64_t length = random() % out.size();
                const uint64_t offset = random() % (big_romfs - length + 1);
                if (read_romfs(out.data(), offset, length) != 1) {
                    ++wrong;
                    continue;
                }
                for (uint64_t k = 0; k < length; k += 997) {
                    if (out[k] != test::romfs_byte(offset + k)) {
                        ++wrong;
                        break;
                    }
                }
            }
            if (*last_error() != 0) ++wrong; // no failure, so no text on this thread
        });
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Child, DISABLED_FailedOpenIsKept) {
    EXPECT_EQ(open_pack_at(beside(L"bad.pak").c_str()), -1);
    EXPECT_STREQ(last_error(), "Invalid package entry path");
    std::string other_before = "unset", other_after;
    int other_result = 0;
    std::thread other([&] {
        other_before = last_error();
        other_result = open_pack_at(beside(L"good.pak").c_str());
        other_after = last_error();
    });
    other.join();
    EXPECT_EQ(other_before, "");
    EXPECT_EQ(other_result, -1);
    EXPECT_EQ(other_after, "Invalid package entry path");
    EXPECT_EQ(open_default_pack(), -1);
    uint8_t byte = 0;
    EXPECT_EQ(read_romfs(&byte, 0, 1), 0);
    EXPECT_STREQ(last_error(), "Invalid package entry path");
    EXPECT_EQ(romfs_size(), 0u);
}

TEST_F(Child, DISABLED_GivenPathMissing) {
    EXPECT_EQ(open_pack_at(beside(L"missing.pak").c_str()), -1);
    EXPECT_STREQ(last_error(), "The specified assets.pak does not exist");
    // A good pack beside the executable does not change the process's result.
    EXPECT_EQ(open_default_pack(), -1);
    EXPECT_EQ(open_pack_at(beside(L"assets.pak").c_str()), -1);
    EXPECT_STREQ(last_error(), "The specified assets.pak does not exist");
    EXPECT_EQ(has_entry("main.image"), 0);
}

TEST_F(Child, DISABLED_EmptyGivenPath) {
    // An empty path is a given path that names no file, not a request for the default.
    EXPECT_EQ(open_pack_at(L""), -1);
    EXPECT_STRNE(last_error(), "");
    EXPECT_EQ(open_default_pack(), -1);
}

} // namespace
} // namespace nx::assets
