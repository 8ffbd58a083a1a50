// The built-in sample's first picture, read back inside the process that runs
// it: a child (this executable, copied beside the sample's loose assets and a
// settings file) boots the sample guest as the program does, and when the
// guest's first nvnQueueFinish returns it copies the window texture's image
// into a staging readback and writes it as a PPM. The parent compares every
// pixel with the picture the sample describes and checks the validation
// layer's log, single-sampled and at AntiAliasing 4 (through the multisampled
// companion and its resolve).
#include "nx/app/default_switches.h"
#include "nx/core/boot.h"
#include "nx/core/process_exit.h"
#include "nx/nvn/diag/frame_dumps.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/queue/queue.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/queue_lock.h"
#include "nx/plat/audio_link.h"
#include "nx/plat/controller_sources.h"
#include "nx/plat/input_link.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_programs.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/validation_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr uint64_t kWindowTexture = 0x1000290000; // guest/sample_nvn.h
constexpr uint32_t kWidth = 1280, kHeight = 720;
constexpr int kChildPassed = 0x5A;

// ---- the picture the sample describes -----------------------------------------------

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

// What the rectangle shows: the texture, the solid shader's yellow, or
// nothing (the draw skipped).
enum class Fill { texels, yellow, none };

// The clear colour outside the rectangle x 320..959, y 180..539; inside, the
// 2×2 texture's texels by quarter, texel (0,0) at the top left.
Rgb expected_pixel(uint32_t x, uint32_t y, Fill fill = Fill::texels) {
    const Rgb clear{64, 128, 192};
    if (x < 320 || x >= 960 || y < 180 || y >= 540) return clear;
    if (fill != Fill::texels) return fill == Fill::yellow ? Rgb{255, 255, 0} : clear;
    const bool right = x >= 640, lower = y >= 360;
    if (!lower) return right ? Rgb{0, 255, 0} : Rgb{255, 0, 0};
    return right ? Rgb{255, 255, 255} : Rgb{0, 0, 255};
}

// ---- the child: the sample, and the readback at its first queue finish -----------------

std::atomic<int> g_finishes{0};
std::atomic<bool> g_read_back{false};
// The CPU skins done by the first finish, the one the picture is read at:
// the periodic statistics lines reset the dispatch counters later on.
std::atomic<unsigned long long> g_skins_by_read_back{0};

std::wstring environment(const wchar_t* name) {
    wchar_t buffer[1024];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
    return n && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

// The window texture's image as RGBA8 texels, copied on a command buffer of
// its own under the Vulkan lock (the replay is idle: the queue was finished).
bool read_window_texture(std::vector<uint8_t>& rgba, std::string& problem) {
    using namespace nx::nvn;
    VulkanLock lock;
    const std::shared_ptr<GpuImage> image = texture_image(kWindowTexture);
    if (!image || !image->image || image->layout == VK_IMAGE_LAYOUT_UNDEFINED) {
        problem = "the window texture has no written image";
        return false;
    }
    if (image->width != kWidth || image->height != kHeight) {
        problem = "the window texture's image is " + std::to_string(image->width) + "x" +
                  std::to_string(image->height);
        return false;
    }
    std::printf("Window texture image: format %d, companion samples %u, lazy resolves pending "
                "%zu\n",
                static_cast<int>(image->format),
                image->multisampled_companion ? image->multisampled_companion->sample_count : 1,
                pending_lazy_records());
    const bool raw = image->format == VK_FORMAT_R8G8B8A8_UNORM;
    if (!raw && !readback_convertible(image->format)) {
        problem = "the window texture's format cannot be read back";
        return false;
    }

    const VulkanContext& c = vulkan_context();
    StagingReadback staging;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool_info.queueFamilyIndex = c.queue_family;
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    bool ok = create_staging_readback(staging, kWidth, kHeight) &&
              vkCreateCommandPool(c.device, &pool_info, nullptr, &pool) == VK_SUCCESS;
    alloc.commandPool = pool;
    ok = ok && vkAllocateCommandBuffers(c.device, &alloc, &cb) == VK_SUCCESS &&
         vkCreateFence(c.device, &fence_info, nullptr, &fence) == VK_SUCCESS &&
         vkBeginCommandBuffer(cb, &begin) == VK_SUCCESS;
    if (ok) {
        const auto remembered = static_cast<VkImageLayout>(image->layout);
        transition_image(cb, *image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        record_readback(cb, image->image, {0, 0}, staging, raw);
        transition_image(cb, *image, remembered);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        ok = vkEndCommandBuffer(cb) == VK_SUCCESS &&
             queue_submit(c.queue, 1, &submit, fence) == VK_SUCCESS &&
             vkWaitForFences(c.device, 1, &fence, VK_TRUE, 10'000'000'000ull) == VK_SUCCESS;
    }
    void* mapped = nullptr;
    if (ok &&
        vkMapMemory(c.device, staging.buffer_memory, 0, VK_WHOLE_SIZE, 0, &mapped) == VK_SUCCESS) {
        const auto* bytes = static_cast<const uint8_t*>(mapped);
        rgba.assign(bytes, bytes + size_t{kWidth} * kHeight * 4);
        vkUnmapMemory(c.device, staging.buffer_memory);
    } else {
        ok = false;
        problem = "the readback failed";
    }
    if (fence) vkDestroyFence(c.device, fence, nullptr);
    if (pool) vkDestroyCommandPool(c.device, pool, nullptr);
    destroy_staging_readback(staging);
    return ok;
}

bool write_ppm(const std::wstring& path, const std::vector<uint8_t>& rgba) {
    std::FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f) return false;
    std::fprintf(f, "P6\n%u %u\n255\n", kWidth, kHeight);
    std::vector<uint8_t> rgb(size_t{kWidth} * kHeight * 3);
    for (size_t i = 0; i < size_t{kWidth} * kHeight; ++i) std::memcpy(&rgb[3 * i], &rgba[4 * i], 3);
    const bool written = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
    return std::fclose(f) == 0 && written;
}

// The guest's nvnQueueFinish: the real entry, then at the first one the
// readback.
void finish_then_read_back(nx::CPU& cpu) {
    nx::nvn::QueueFinish(cpu);
    if (g_finishes.fetch_add(1) != 0) return;
    g_skins_by_read_back = nx::nvn::replay::skin_dispatch_counters().done;
    std::vector<uint8_t> rgba;
    std::string problem;
    if (!read_window_texture(rgba, problem)) {
        std::printf("Window texture readback: %s\n", problem.c_str());
    } else if (!write_ppm(environment(L"NX_SAMPLE_PICTURE_PPM"), rgba)) {
        std::printf("Window texture readback: the PPM could not be written\n");
    } else {
        g_read_back = true;
    }
    std::fflush(stdout);
}

// With NX_SAMPLE_PICTURE_CPU_SKIN: the sample's skinning program as a
// recognised row (its key and digest from the loose assets: the compute
// record whose resources name the written binding 2) and the CPU gate open,
// as on the reference GPU.
void open_cpu_skinning_for_the_sample() {
    static std::string key;
    const std::string table = nx::test::read_file(L"assets\\spirv\\results.tsv");
    size_t at = 0;
    while (at < table.size() && key.empty()) {
        const size_t end = std::min(table.find('\n', at), table.size());
        const std::string line = table.substr(at, end - at);
        if (line.find("\tcompute\t") != std::string::npos &&
            line.find("=s1b2") != std::string::npos)
            key = line.substr(0, line.find('\t'));
        at = end + 1;
    }
    ASSERT_EQ(key.size(), 16u) << table;
    const std::string spirv =
        nx::test::read_file(L"assets\\spirv\\" + std::wstring(key.begin(), key.end()) + L".spv");
    ASSERT_FALSE(spirv.empty());
    std::vector<uint32_t> words(spirv.size() / 4);
    std::memcpy(words.data(), spirv.data(), words.size() * 4);
    static nx::nvn::replay::RecognisedSkinProgram row{
        key.c_str(),
        nx::nvn::replay::spirv_word_digest(words.data(), words.size()),
        false,
        "NX_CPU_SKIN_NAN_POSITIONS",
        {}};
    nx::nvn::replay::set_recognised_skin_programs_for_testing({&row, 1});
    nx::nvn::replay::SkinDispatchSwitches switches;
    switches.skin = true;
    switches.fuse_validation = true;
    switches.nan_positions = true;
    nx::nvn::replay::set_skin_dispatch_switches_for_testing(switches, {0x10de, 0x2b85, true, true});
}

TEST(SamplePictureChild, DISABLED_Run) {
    const bool cpu_skin = !environment(L"NX_SAMPLE_PICTURE_CPU_SKIN").empty();
    if (cpu_skin) open_cpu_skinning_for_the_sample();
    // Before the guest asks for its first entry: the stub is made then.
    nx::nvn::graphics_entry_registry().register_entry("nvnQueueFinish", &finish_then_read_back);
    nx::apply_default_switches();
    nx::plat::connect_audio_output();
    nx::plat::install_controller_sources();
    nx::plat::connect_input_feeder();
    const int status = nx::boot_guest();
    std::printf("Sample boot status %d, %d queue finishes, read back %s\n", status,
                g_finishes.load(), g_read_back ? "yes" : "no");
    if (cpu_skin) std::printf("Sample CPU skins: %llu done\n", g_skins_by_read_back.load());
    std::fflush(stdout);
    // Guest threads may still run, as when the program ends.
    nx::finish_process(status == 0 && g_read_back ? kChildPassed : 1);
}

// ---- the parent -------------------------------------------------------------------

fs::path sample_assets() {
    return nx::test::executable_folder().parent_path() / "sample" / "assets";
}

// The first line of the output that starts with `start`, or "".
std::string line_starting(const std::string& output, const std::string& start) {
    const std::string text = "\n" + output;
    const size_t at = text.find("\n" + start);
    if (at == std::string::npos) return {};
    const size_t end = text.find('\n', at + 1);
    return text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// The sample's fragment shaders (README): the picture's and the solid one.
constexpr const wchar_t* kPictureFragment = L"06cb666797bea18f";
constexpr const wchar_t* kSolidFragment = L"acf1f75a28c13b74";

struct PictureCase {
    const char* name;
    const char* anti_aliasing;
    const wchar_t* file;
    unsigned companion_samples;
    Fill fill = Fill::texels;
    const wchar_t* switch_name = nullptr; // with its value, for the child only
    std::wstring switch_value;
    // The first present dumped as well (NX_DUMP_FRAMES 1): the same picture.
    bool frame_dump = false;
};

// The run's dump of the first present, wherever under frames/ it went; "" when
// there is none.
std::string first_frame_dump(const fs::path& root) {
    std::error_code ignored;
    if (fs::exists(root / "frames", ignored))
        for (const auto& entry : fs::recursive_directory_iterator(root / "frames", ignored))
            if (entry.path().filename() == "00001.ppm")
                return nx::test::read_file(entry.path().wstring());
    return "";
}

class SamplePicture : public ::testing::TestWithParam<PictureCase> {};

TEST_P(SamplePicture, TheFirstFinishedFrameIsThePicture) {
    const PictureCase& c = GetParam();
    ASSERT_TRUE(fs::exists(sample_assets() / "main.image")) << sample_assets();
    const std::wstring out_folder = environment(L"NX_SAMPLE_PICTURE_DIR");
    ASSERT_FALSE(out_folder.empty()) << "NX_SAMPLE_PICTURE_DIR names where the pictures go";
    fs::create_directories(out_folder);
    const std::wstring ppm = (fs::path(out_folder) / c.file).wstring();
    fs::remove(ppm);

    nx::test::ScratchFolder folder(L"sample-picture");
    const fs::path root = folder.path();
    fs::copy(sample_assets(), root / "assets", fs::copy_options::recursive);
    const fs::path child = root / "sample-picture.exe";
    ASSERT_TRUE(CopyFileW(nx::test::executable_path().c_str(), child.c_str(), FALSE));
    nx::test::write_file((root / "vorelin-settings.ini").wstring(),
                         std::string("[Vorelin]\nVersion=7\nAntiAliasing=") + c.anti_aliasing +
                             "\n");
    fs::create_directories(root / "local");

    nx::test::ChildOptions options;
    options.folder = root.wstring();
    options.output = nx::test::ChildOutput::capture;
    options.timeout_ms = 180000;
    options.environment = {{L"NX_HEADLESS", L"1"},
                           {L"LOCALAPPDATA", (root / "local").wstring()},
                           {L"NX_DATA_ROOT", root.wstring()},
                           {L"NX_SAMPLE_PICTURE_PPM", ppm}};
    if (c.switch_name) options.environment.emplace_back(c.switch_name, c.switch_value);
    if (c.frame_dump) options.environment.push_back({L"NX_DUMP_FRAMES", L"1"});
    nx::test::remove_validation_log(); // the child's lines only
    const nx::test::ChildResult r = nx::test::run_child(
        child.wstring(), nx::test::gtest_child_arguments(L"SamplePictureChild.DISABLED_Run"),
        options);
    ASSERT_EQ(r.exit_code, DWORD{kChildPassed}) << r.output;
    EXPECT_THAT(r.output, HasSubstr("Sample present: "));
    // Multisampled, the picture came through the companion and its resolve.
    EXPECT_EQ(line_starting(r.output, "Window texture image: "),
              "Window texture image: format 37, companion samples " +
                  std::to_string(c.companion_samples) + ", lazy resolves pending 0");
    if (nx::test::validation_log_configured()) {
        const std::vector<std::string> errors = nx::test::take_validation_errors();
        EXPECT_TRUE(errors.empty()) << errors.size() << " validation errors, the first:\n"
                                    << (errors.empty() ? "" : errors[0]);
    }

    const std::string data = nx::test::read_file(ppm);
    const std::string header = "P6\n1280 720\n255\n";
    ASSERT_EQ(data.size(), header.size() + size_t{kWidth} * kHeight * 3) << c.name;
    ASSERT_EQ(data.substr(0, header.size()), header);
    const auto* pixels = reinterpret_cast<const uint8_t*>(data.data() + header.size());
    uint64_t wrong = 0;
    std::string first;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint8_t* p = pixels + (size_t{y} * kWidth + x) * 3;
            const Rgb got{p[0], p[1], p[2]}, want = expected_pixel(x, y, c.fill);
            if (got == want) continue;
            if (!wrong++) {
                char text[128];
                std::snprintf(text, sizeof text, "(%u, %u) is (%u, %u, %u), not (%u, %u, %u)", x, y,
                              got.r, got.g, got.b, want.r, want.g, want.b);
                first = text;
            }
        }
    }
    EXPECT_EQ(wrong, 0u) << c.name << ": the first wrong pixel " << first;
    if (c.frame_dump) {
        const std::string dump = first_frame_dump(root);
        EXPECT_FALSE(dump.empty()) << "no frames/00001.ppm\n" << r.output;
        EXPECT_TRUE(dump == data) << "the first present's dump is the picture";
    }
    // Whichever side skinned the corners, they came back to guest memory.
    EXPECT_THAT(r.output, HasSubstr("sample: skinned positions written back: 4 of 4\n"));
    if (c.switch_name && std::wstring(c.switch_name) == L"NX_SAMPLE_PICTURE_CPU_SKIN") {
        const std::string done = line_starting(r.output, "Sample CPU skins: ");
        EXPECT_NE(done, "Sample CPU skins: 0 done") << r.output;
        EXPECT_FALSE(done.empty()) << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sample, SamplePicture,
    ::testing::Values(
        PictureCase{"SingleSampled", "0", L"sample-picture.ppm", 1, Fill::texels, nullptr, L""},
        PictureCase{"AntiAliasing4", "4", L"sample-picture-aa4.ppm", 4, Fill::texels, nullptr, L""},
        // The corners skinned on the CPU, the gate open and the sample's
        // program in a recognised row.
        PictureCase{"SkinnedOnTheCpu", "0", L"sample-picture-cpu-skin.ppm", 1, Fill::texels,
                    L"NX_SAMPLE_PICTURE_CPU_SKIN", L"1", true},
        // The solid shader in the picture shader's place, and the draw skipped.
        PictureCase{"SolidSwappedIn", "0", L"sample-picture-swapped.ppm", 1, Fill::yellow,
                    L"NX_SWAP_FS", std::wstring(kPictureFragment) + L"=" + kSolidFragment},
        PictureCase{"PictureSkipped", "0", L"sample-picture-skipped.ppm", 1, Fill::none,
                    L"NX_SKIP_FS", kPictureFragment},
        // A frame of clears alone, multisampled: resolved by the submit's end too.
        PictureCase{"PictureSkippedAntiAliasing4", "4", L"sample-picture-skipped-aa4.ppm", 4,
                    Fill::none, L"NX_SKIP_FS", kPictureFragment}),
    [](const ::testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

} // namespace
