// Texture dumps and frame captures on the software driver, validation checked
// through the layer's log: the files they write into "<data root>/frames",
// byte for byte, and what is skipped. NX_DUMP_TEXTURES and NX_DUMP_RAW are
// set per run (see diag.cmake); the data root is a scratch folder per test.
#include "nx/core/env_switch.h"
#include "nx/nvn/diag/frame_dump_watcher.h"
#include "nx/nvn/diag/frame_dumps.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/texture.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/nx/nvn/resources/host_storage_pool.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace nx::nvn {
namespace {

using namespace nx::test::images;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The addresses the runs name in NX_DUMP_TEXTURES.
constexpr uint64_t kColour = 0x10000a0000; // RGBA8 64 x 32, written
constexpr uint64_t kNever = 0x10000b0000;  // RGBA8, never written: undefined
constexpr uint64_t kWord = 0x10000c0000;   // R32_UINT 64 x 32, written
constexpr uint64_t kHalf = 0x10000d0000;   // R16G16B16A16_SFLOAT 64 x 32, written
constexpr uint64_t kDepth = 0x10000e0000;  // D32_SFLOAT, cleared
// 0x10000f0000 has no texture at all.

std::vector<uint8_t>& storage_of(uint64_t address) {
    static std::vector<uint8_t> bytes[8];
    return bytes[(address >> 16) & 7];
}

// A pitch-linear texture at the address whose texels are the given bytes.
Texture* make_texture(uint64_t address, uint32_t format, uint32_t texel_bytes) {
    Texture* t = initialize_object<Texture>(address);
    t->target = 1;
    t->format = format;
    t->width = 64;
    t->height = 32;
    t->depth = 1;
    t->levels = 1;
    t->stride = 64 * texel_bytes;
    std::vector<uint8_t>& bytes = storage_of(address);
    bytes.resize(size_t{64} * 32 * texel_bytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    t->host_address = reinterpret_cast<uintptr_t>(bytes.data());
    t->storage_size = bytes.size();
    nx::test::place_in_host_pool(*t);
    return t;
}

void upload(uint64_t address) {
    const auto image = texture_image(address);
    ASSERT_TRUE(image);
    OneShot shot;
    upload_texture(shot.cb(), *find_object<Texture, ObjectKind::texture>(address), *image);
    shot.submit();
}

std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class FrameDumps : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(make_context());
        make_texture(kColour, 37, 4);
        make_texture(kNever, 37, 4);
        make_texture(kWord, 11, 4);
        make_texture(kHalf, 41, 8);
        make_texture(kDepth, 51, 4);
        upload(kColour);
        upload(kWord);
        upload(kHalf);
        const auto depth = texture_image(kDepth);
        ASSERT_TRUE(depth);
        OneShot shot;
        clear_image(shot.cb(), *depth, false);
        shot.submit();
    }
    void SetUp() override {
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        root_ = std::make_unique<nx::test::ScratchFolder>(L"dumps");
        SetEnvironmentVariableW(L"NX_DATA_ROOT", root_->path().c_str());
    }
    void TearDown() override {
        const std::vector<std::string> errors = nx::test::take_validation_errors();
        EXPECT_TRUE(errors.empty()) << errors.front();
        SetEnvironmentVariableW(L"NX_DATA_ROOT", nullptr);
    }
    std::filesystem::path frames() const { return std::filesystem::path(root_->path()) / "frames"; }
    std::unique_ptr<nx::test::ScratchFolder> root_;
};

bool raw_run() {
    return nx::env::present("NX_DUMP_RAW");
}

TEST_F(FrameDumps, EachListedTextureIsLoggedAndTheUsableOnesWritten) {
    CaptureStderr();
    {
        VulkanLock lock;
        dump_textures(42);
    }
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("nvn: dump 10000a0000 at 42: ok"), std::string::npos) << err;
    EXPECT_NE(err.find("nvn: dump 10000b0000 at 42: undefined"), std::string::npos) << err;
    EXPECT_NE(err.find("nvn: dump 10000f0000 at 42: no image"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(frames() / "00042_10000b0000.ppm"));
    EXPECT_FALSE(std::filesystem::exists(frames() / "00042_10000e0000.ppm")); // depth
    EXPECT_FALSE(std::filesystem::exists(frames() / "00042_10000e0000.raw"));

    // RGBA8: raw with NX_DUMP_RAW (12 + 8,192 bytes), else a PPM of its R, G, B.
    const std::vector<uint8_t>& texels = storage_of(kColour);
    if (raw_run()) {
        const std::vector<uint8_t> raw = file_bytes(frames() / "00042_10000a0000.raw");
        ASSERT_EQ(raw.size(), 12u + 8192u);
        const uint32_t header[3] = {64, 32, 37};
        EXPECT_EQ(std::memcmp(raw.data(), header, 12), 0);
        EXPECT_EQ(std::memcmp(raw.data() + 12, texels.data(), 8192), 0);
        // R32_UINT is raw too; a format of 8 bytes per texel stays a PPM.
        EXPECT_EQ(file_bytes(frames() / "00042_10000c0000.raw").size(), 12u + 8192u);
        EXPECT_FALSE(std::filesystem::exists(frames() / "00042_10000d0000.raw"));
        EXPECT_TRUE(std::filesystem::exists(frames() / "00042_10000d0000.ppm"));
        return;
    }
    const std::vector<uint8_t> ppm = file_bytes(frames() / "00042_10000a0000.ppm");
    const std::string header = "P6\n64 32\n255\n";
    ASSERT_EQ(ppm.size(), header.size() + 6144u);
    EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + header.size()), header);
    for (size_t p = 0; p < 64 * 32; ++p)
        for (int c = 0; c < 3; ++c)
            ASSERT_EQ(ppm[header.size() + 3 * p + c], texels[4 * p + c]) << p;
    EXPECT_TRUE(std::filesystem::exists(frames() / "00042_10000d0000.ppm"));
    // An integer format cannot be blitted into RGBA8: skipped, and said so.
    EXPECT_FALSE(std::filesystem::exists(frames() / "00042_10000c0000.ppm"));
    EXPECT_NE(err.find("nvn: dump 10000c0000: format 98 cannot be converted: skipped"),
              std::string::npos)
        << err;
}

TEST_F(FrameDumps, NamesCarryFiveDigitsOrMoreAndQueuedTexturesDumpOnce) {
    add_dump_image(kColour);
    add_dump_image(kColour);
    CaptureStderr();
    {
        VulkanLock lock;
        dump_textures(123456);
    }
    const std::string err = GetCapturedStderr();
    // Listed and queued: dumped twice, queued once.
    size_t lines = 0;
    for (size_t at = err.find("nvn: dump 10000a0000 at 123456: ok"); at != std::string::npos;
         at = err.find("nvn: dump 10000a0000 at 123456: ok", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u);
    EXPECT_TRUE(std::filesystem::exists(
        frames() / (raw_run() ? "123456_10000a0000.raw" : "123456_10000a0000.ppm")));
}

// A second run into the same data root: its first dump removes the dumps of
// the earlier run, whose numbers and names would otherwise mix with its own,
// and leaves every other file; later dumps of the same run remove nothing.
TEST_F(FrameDumps, ARunsFirstDumpRemovesAnEarlierRunsDumps) {
    std::filesystem::create_directories(frames());
    const char* earlier[] = {"00003.ppm", "00003_10000a0000.ppm", "00042_abc.raw", "123456.ppm"};
    const char* others[] = {"notes.txt", "123.ppm", "00004_XYZ.ppm", "00005.ppm.txt"};
    for (const char* name : earlier) std::ofstream(frames() / name) << "old";
    for (const char* name : others) std::ofstream(frames() / name) << "keep";
    std::filesystem::create_directories(frames() / "00009.ppm");
    CaptureStderr();
    {
        VulkanLock lock;
        dump_textures(8);
    }
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("frames: removed 4 dump files of an earlier run"), std::string::npos) << err;
    for (const char* name : earlier) EXPECT_FALSE(std::filesystem::exists(frames() / name)) << name;
    for (const char* name : others) EXPECT_TRUE(std::filesystem::exists(frames() / name)) << name;
    EXPECT_TRUE(std::filesystem::is_directory(frames() / "00009.ppm")) << "not a file";
    const std::filesystem::path mine =
        frames() / (raw_run() ? "00008_10000a0000.raw" : "00008_10000a0000.ppm");
    EXPECT_TRUE(std::filesystem::exists(mine));

    std::ofstream(frames() / "00001.ppm") << "made meanwhile";
    CaptureStderr();
    {
        VulkanLock lock;
        dump_textures(9);
    }
    err = GetCapturedStderr();
    EXPECT_EQ(err.find("frames: removed"), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::exists(mine));
    EXPECT_TRUE(std::filesystem::exists(frames() / "00001.ppm"));
}

TEST_F(FrameDumps, ACaptureCopiesOnlyEightBitColourAndWritesThePresentNumber) {
    const auto colour = texture_image(kColour);
    const auto half = texture_image(kHalf);
    ASSERT_TRUE(colour && half);
    {
        VulkanLock lock;
        OneShot shot;
        transition_image(shot.cb(), *half, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        EXPECT_FALSE(copy_to_capture_buffer(shot.cb(), *half));
        transition_image(shot.cb(), *colour, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        EXPECT_TRUE(copy_to_capture_buffer(shot.cb(), *colour));
        shot.submit();
        write_capture_frame(*colour, 7);
    }
    const std::vector<uint8_t> ppm = file_bytes(frames() / "00007.ppm");
    const std::string header = "P6\n64 32\n255\n";
    ASSERT_EQ(ppm.size(), header.size() + 6144u);
    const std::vector<uint8_t>& texels = storage_of(kColour);
    EXPECT_EQ(ppm[header.size() + 3 * 100 + 2], texels[4 * 100 + 2]);
}

// Run with NX_DUMP_TARGET_EVERY=4: the listed textures are dumped after a
// submit whose dump-on-target count is a multiple of 4, named after it.
TEST_F(FrameDumps, TargetDumpsComeAtMultiplesOfTheirPeriodAfterASubmit) {
    if (dump_target_period() != 4) GTEST_SKIP() << "needs NX_DUMP_TARGET_EVERY=4";
    const char* suffix = raw_run() ? "_10000a0000.raw" : "_10000a0000.ppm";
    {
        VulkanLock lock;
        for (const uint64_t count : {0, 3, 4, 8}) dump_target_every(count);
    }
    for (const char* frame : {"00000", "00003"})
        EXPECT_FALSE(std::filesystem::exists(frames() / (std::string(frame) + suffix))) << frame;
    for (const char* frame : {"00004", "00008"})
        EXPECT_TRUE(std::filesystem::exists(frames() / (std::string(frame) + suffix))) << frame;

    // The submission asks for the count after its submit; the next one finds 0.
    static uint64_t counted = 12;
    SubmissionStageHooks stages{};
    stages.take_dump_on_target_count = [] { return std::exchange(counted, uint64_t{0}); };
    add_submission_stage_hooks(stages);
    replay_submission({});
    replay_submission({});
    EXPECT_TRUE(std::filesystem::exists(frames() / (std::string("00012") + suffix)));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(frames()), {}),
              raw_run() ? 9 : 6); // the usable textures, three times
}

// Run with NX_DUMP_FRAMES=2: a headless present (numbered from 1 in the
// process) dumps the listed textures when it is a dump frame.
TEST_F(FrameDumps, HeadlessPresentsDumpTheListedTexturesAtDumpFrames) {
    if (dump_frames_period() != 2) GTEST_SKIP() << "needs NX_DUMP_FRAMES=2";
    for (int present = 1; present <= 4; ++present) count_presented_frame(0);
    const char* suffix = raw_run() ? "_10000a0000.raw" : "_10000a0000.ppm";
    for (const char* frame : {"00001", "00003"})
        EXPECT_FALSE(std::filesystem::exists(frames() / (std::string(frame) + suffix))) << frame;
    for (const char* frame : {"00002", "00004"})
        EXPECT_TRUE(std::filesystem::exists(frames() / (std::string(frame) + suffix))) << frame;
}

// The same run: a headless present of a written texture captures it at the
// dump frames as "<present>.ppm", as a windowed present captures its frame;
// a texture never written is not captured.
TEST_F(FrameDumps, HeadlessPresentsCaptureThePresentedTextureAtDumpFrames) {
    if (dump_frames_period() != 2) GTEST_SKIP() << "needs NX_DUMP_FRAMES=2";
    const uint64_t first = frame_statistics().frames + 1;
    for (uint64_t present = first; present < first + 4; ++present)
        count_presented_frame(present == first + 3 ? kNever : kColour);
    const std::vector<uint8_t>& texels = storage_of(kColour);
    const std::string header = "P6\n64 32\n255\n";
    for (uint64_t present = first; present < first + 4; ++present) {
        char name[32];
        std::snprintf(name, sizeof name, "%05llu.ppm", static_cast<unsigned long long>(present));
        SCOPED_TRACE(name);
        if (present % 2 != 0 || present == first + 3) {
            EXPECT_FALSE(std::filesystem::exists(frames() / name));
            continue;
        }
        const std::vector<uint8_t> ppm = file_bytes(frames() / name);
        ASSERT_EQ(ppm.size(), header.size() + 6144u);
        EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + header.size()), header);
        for (size_t p = 0; p < 64 * 32; ++p)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(ppm[header.size() + 3 * p + c], texels[4 * p + c]) << p;
    }
}

} // namespace
} // namespace nx::nvn
