// The renderer tour's soak: a child (this executable, copied beside the
// sample's loose assets) boots the sample with the renderer tour linked and
// runs it for 3,000 frames (NX_SAMPLE_TICKS, at 30 presents a second, one
// tick a frame), in one of the three submit modes (and once more with
// render-pass objects). Before every present it finishes the queue, reads the
// tour's two targets back and measures the live Vulkan objects (through the
// object ledger), the process's private bytes, the graphics objects the
// registry holds or has retired and the pending write-backs. The parent
// checks that the validation layer reported nothing, that the first frame
// shows what the tour's cells must show, that every frame's readback equals
// the first, that the target made again at another size reads back at that
// size with its left half drawn (each of its images forgotten once it is left
// behind), and that every count is flat after the first 300 frames.
#include "guest/renderer_tour.h"
#include "nx/app/default_switches.h"
#include "nx/core/boot.h"
#include "nx/core/console.h"
#include "nx/core/process_exit.h"
#include "nx/nvn/diag/frame_dumps.h"
#include "nx/nvn/draw/submit_hooks.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/queue/queue.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/image_purge.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/queue_lock.h"
#include "nx/plat/audio_link.h"
#include "nx/plat/controller_sources.h"
#include "nx/plat/input_link.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/validation_log.h"
#include "tests/support/vulkan_ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr int kChildPassed = 0x5A;
constexpr uint32_t kSize = nx::tour::kTargetSize;

// The run, and the bounds of flat: the least a count is over the last 300
// frames may pass the most it was over frames 301 to 600 by no more than its
// bound (over 3,000 frames, a leak of one object every 250 frames fails).
constexpr uint64_t kFrames = 3000;
constexpr uint64_t kWindow = 300;
constexpr int64_t kObjectBound = 8; // per Vulkan object type
// Images (with their views and memory) also hold the cube maps' images that
// slot copies borrow for 2 s, as many as frames in 2 s: fewer while the
// machine is slow, up to 60 at 30 frames a second.
constexpr int64_t kBorrowedImages = 64;
constexpr int64_t kPrivateBytesBound = int64_t{16} << 20;
constexpr int64_t kRegistryBound = 8; // graphics objects, held or retired
constexpr int64_t kWriteBackBound = 8;

std::wstring environment(const wchar_t* name) {
    wchar_t buffer[1024];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
    return n && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

// ---- the child ---------------------------------------------------------------------

// What one frame measured, by name: "VkImage", ..., "private bytes",
// "registry objects", "retired objects", "pending write-backs".
using Counts = std::map<std::string, int64_t>;

// Every frame's counts, one row of numbers each, a column per name in the
// order the names were first measured. A map per frame would itself grow the
// commit charge by about 2 KB a frame: over a longer soak, past the bound the
// renderer is held to.
class CountTable {
public:
    void add(const Counts& counts) {
        std::vector<int64_t> row(names_.size(), kAbsent);
        for (const auto& [name, n] : counts) {
            const size_t column = column_of(name);
            if (column >= row.size()) row.resize(column + 1, kAbsent);
            row[column] = n;
        }
        rows_.push_back(std::move(row));
    }
    size_t size() const { return rows_.size(); }
    Counts frame(size_t f) const {
        Counts counts;
        const std::vector<int64_t>& row = rows_[f];
        for (size_t column = 0; column < row.size(); ++column)
            if (row[column] != kAbsent) counts[names_[column]] = row[column];
        return counts;
    }

private:
    static constexpr int64_t kAbsent = INT64_MIN;
    size_t column_of(const std::string& name) {
        const auto at = std::find(names_.begin(), names_.end(), name);
        if (at != names_.end()) return static_cast<size_t>(at - names_.begin());
        names_.push_back(name);
        return names_.size() - 1;
    }
    std::vector<std::string> names_;
    std::vector<std::vector<int64_t>> rows_;
};

// The resized target's images: those seen and not yet forgotten, and how
// many were made and forgotten. A handle is taken off before its image is
// destroyed, so a later image may have the same one.
struct ResizedImages {
    std::mutex mutex;
    std::set<VkImage> live;
    uint64_t made = 0, forgotten = 0;
};

struct Soak {
    uint64_t frames = 0;
    ResizedImages resized;
    std::string resized_problem;
    std::vector<uint8_t> first;
    uint64_t differing = 0;
    std::string first_difference;
    std::string cell_problems;
    std::string readback_problem;
    CountTable counts; // one row per frame
    uint64_t ledger_anomalies = 0;
};
Soak& soak() {
    static Soak* const s = new Soak; // guest threads may outlive main's return
    return *s;
}

// A target's image as RGBA8 texels, copied on a command buffer of its own
// under the Vulkan lock (the replay is idle: the queue was finished).
bool read_target(uint64_t target, uint32_t width, uint32_t height, std::vector<uint8_t>& rgba,
                 std::string& problem, VkImage* handle = nullptr) {
    using namespace nx::nvn;
    VulkanLock lock;
    const std::shared_ptr<GpuImage> image = texture_image(target);
    if (!image || !image->image || image->layout == VK_IMAGE_LAYOUT_UNDEFINED) {
        problem = "the target has no written image";
        return false;
    }
    if (handle) *handle = image->image;
    if (image->width != width || image->height != height ||
        image->format != VK_FORMAT_R8G8B8A8_UNORM) {
        problem = "the target's image is " + std::to_string(image->width) + "x" +
                  std::to_string(image->height) + " of format " +
                  std::to_string(static_cast<int>(image->format));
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
    bool ok = create_staging_readback(staging, width, height) &&
              vkCreateCommandPool(c.device, &pool_info, nullptr, &pool) == VK_SUCCESS;
    alloc.commandPool = pool;
    ok = ok && vkAllocateCommandBuffers(c.device, &alloc, &cb) == VK_SUCCESS &&
         vkCreateFence(c.device, &fence_info, nullptr, &fence) == VK_SUCCESS &&
         vkBeginCommandBuffer(cb, &begin) == VK_SUCCESS;
    if (ok) {
        const auto remembered = static_cast<VkImageLayout>(image->layout);
        transition_image(cb, *image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        record_readback(cb, image->image, {0, 0}, staging, true);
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
        rgba.assign(bytes, bytes + size_t{width} * height * 4);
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

std::string rgba_text(const uint8_t* p) {
    char text[48];
    std::snprintf(text, sizeof text, "(%u, %u, %u, %u)", p[0], p[1], p[2], p[3]);
    return text;
}

// The first texel of the cell that is not the cell's colour, or "".
std::string wrong_texel(const nx::tour::Cell& cell, const std::vector<uint8_t>& rgba) {
    const uint32_t size = nx::tour::kCellSize;
    for (uint32_t y = cell.row * size; y < (cell.row + 1) * size; ++y) {
        for (uint32_t x = cell.column * size; x < (cell.column + 1) * size; ++x) {
            const uint8_t* p = &rgba[(size_t{y} * kSize + x) * 4];
            if (std::memcmp(p, cell.rgba, 4) != 0)
                return "(" + std::to_string(x) + ", " + std::to_string(y) + ") is " + rgba_text(p) +
                       ", not " + rgba_text(cell.rgba);
        }
    }
    return {};
}

// Every checked cell's first wrong texel.
std::string check_cells(const std::vector<uint8_t>& rgba) {
    std::string problems;
    for (const nx::tour::Cell& cell : nx::tour::kCells) {
        if (!cell.checked) continue;
        const std::string wrong = wrong_texel(cell, rgba);
        if (!wrong.empty()) problems += std::string("; ") + cell.name + ": " + wrong;
    }
    return problems.empty() ? "" : problems.substr(2);
}

Counts measure() {
    Counts counts;
    const nx::test::VulkanLedgerCounts ledger = nx::test::vulkan_ledger_counts();
    for (const auto& [type, n] : ledger.live) counts[type] = n;
    soak().ledger_anomalies = ledger.unknown_releases + ledger.duplicate_creations;
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof memory;
    if (GetProcessMemoryInfo(GetCurrentProcess(),
                             reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory))
        // The commit charge: Wine fills it, but leaves PrivateUsage 0.
        counts["private bytes"] = static_cast<int64_t>(memory.PagefileUsage);
    {
        nx::nvn::SharedRegistryLock lock;
        counts["registry objects"] = static_cast<int64_t>(nx::nvn::object_registry().size());
    }
    counts["retired objects"] = static_cast<int64_t>(nx::nvn::retired_object_count());
    counts["pending write-backs"] = static_cast<int64_t>(nx::nvn::pending_write_back_count());
    return counts;
}

// The first texel of the resized target's picture that is not the clear with
// its left half drawn, or "".
std::string half_split_problem(const std::vector<uint8_t>& rgba, nx::tour::TargetSize size) {
    for (uint32_t y = 0; y < size.height; ++y)
        for (uint32_t x = 0; x < size.width; ++x) {
            const uint8_t* p = &rgba[(size_t{y} * size.width + x) * 4];
            const uint8_t* want =
                x < size.width / 2 ? nx::tour::kResizedDrawn : nx::tour::kResizedClear;
            if (std::memcmp(p, want, 4) != 0)
                return "(" + std::to_string(x) + ", " + std::to_string(y) + ") is " + rgba_text(p) +
                       ", not " + rgba_text(want);
        }
    return {};
}

void note_forgotten(VkImage image, VkImageView) {
    ResizedImages& r = soak().resized;
    std::lock_guard lock(r.mutex);
    r.forgotten += r.live.erase(image);
}

// The resized target after the tour's frame `frame` (from 0): its size, its
// picture, and whether its image is one not seen before.
void check_resized(uint64_t frame) {
    Soak& s = soak();
    const nx::tour::TargetSize size = nx::tour::resized_size(frame);
    std::vector<uint8_t> rgba;
    std::string problem;
    VkImage handle = VK_NULL_HANDLE;
    if (read_target(nx::tour::kResizedTarget, size.width, size.height, rgba, problem, &handle))
        problem = half_split_problem(rgba, size);
    if (handle) {
        std::lock_guard lock(s.resized.mutex);
        s.resized.made += s.resized.live.insert(handle).second;
    }
    if (!problem.empty() && s.resized_problem.empty())
        s.resized_problem = "tour frame " + std::to_string(frame) + " at " +
                            std::to_string(size.width) + "x" + std::to_string(size.height) + ": " +
                            problem;
}

// The guest's nvnQueuePresentTexture: the frame finished, read back and
// measured, then the real entry.
void measure_then_present(nx::CPU& cpu) {
    Soak& s = soak();
    const uint64_t frame = ++s.frames;
    nx::CPU finish = cpu; // X0 is the queue
    nx::nvn::QueueFinish(finish);
    std::vector<uint8_t> rgba;
    std::string problem;
    if (!read_target(nx::tour::kTarget, kSize, kSize, rgba, problem)) {
        if (s.readback_problem.empty())
            s.readback_problem = "frame " + std::to_string(frame) + ": " + problem;
    } else if (s.first.empty()) {
        s.first = rgba;
        s.cell_problems = check_cells(rgba);
    } else if (rgba != s.first && s.differing++ == 0) {
        for (size_t i = 0; i < rgba.size(); i += 4) {
            if (std::memcmp(&rgba[i], &s.first[i], 4) == 0) continue;
            const size_t texel = i / 4;
            s.first_difference = "frame " + std::to_string(frame) + " at (" +
                                 std::to_string(texel % kSize) + ", " +
                                 std::to_string(texel / kSize) + "): " + rgba_text(&rgba[i]) +
                                 " where the first frame has " + rgba_text(&s.first[i]);
            break;
        }
    }
    if (const uint64_t tour_frames = nx::tour::tour_frames()) check_resized(tour_frames - 1);
    s.counts.add(measure());
    nx::nvn::QueuePresentTexture(cpu);
}

int64_t bound_of(const std::string& name) {
    if (name == "private bytes") return kPrivateBytesBound;
    if (name == "registry objects" || name == "retired objects") return kRegistryBound;
    if (name == "pending write-backs") return kWriteBackBound;
    if (name == "VkImage" || name == "VkImageView" || name == "VkDeviceMemory")
        return kObjectBound + kBorrowedImages;
    return kObjectBound;
}

// A count is flat when its floor over the last `window` frames is not above
// its ceiling over frames window+1 .. 2*window by more than its bound: what
// frames in flight hold comes and goes, a leak raises the floor.
std::string flatness(const CountTable& counts, uint64_t window) {
    if (counts.size() < 3 * window)
        return "only " + std::to_string(counts.size()) + " frames measured";
    Counts ceiling, floor;
    for (uint64_t f = window; f < 2 * window; ++f)
        for (const auto& [name, n] : counts.frame(f)) ceiling[name] = std::max(ceiling[name], n);
    for (uint64_t f = counts.size() - window; f < counts.size(); ++f)
        for (const auto& [name, n] : counts.frame(f)) {
            const auto seen = floor.find(name);
            floor[name] = seen == floor.end() ? n : std::min(seen->second, n);
        }
    std::string problems;
    for (const auto& [name, low] : floor) {
        const auto c = ceiling.find(name);
        const int64_t top = c == ceiling.end() ? 0 : c->second;
        if (low <= top + bound_of(name)) continue;
        problems += "; " + name + " at least " + std::to_string(low) + " in the last " +
                    std::to_string(window) + " frames, at most " + std::to_string(top) +
                    " in frames " + std::to_string(window + 1) + " to " +
                    std::to_string(2 * window);
    }
    return problems.empty() ? "flat" : problems.substr(2);
}

TEST(RendererTourChild, DISABLED_Run) {
    // Before the renderer makes its device, and before the guest asks for
    // its first entry: the stub is made then.
    nx::test::install_vulkan_ledger();
    nx::nvn::add_image_purge(&note_forgotten);
    nx::nvn::graphics_entry_registry().register_entry("nvnQueuePresentTexture",
                                                      &measure_then_present);
    nx::apply_default_switches();
    nx::plat::connect_audio_output();
    nx::plat::install_controller_sources();
    nx::plat::connect_input_feeder();
    const int status = nx::boot_guest();
    Soak& s = soak();
    nx::print(stdout,
              "Tour boot status %d, %llu frames, %llu tour frames, %llu failed tour calls\n",
              status, static_cast<unsigned long long>(s.frames),
              static_cast<unsigned long long>(nx::tour::tour_frames()),
              static_cast<unsigned long long>(nx::tour::tour_failures()));
    nx::print(stdout, "Tour readback: %s\n",
              s.readback_problem.empty() ? "every frame" : s.readback_problem.c_str());
    nx::print(stdout, "Tour cells: %s\n",
              s.cell_problems.empty() ? "as they must be" : s.cell_problems.c_str());
    nx::print(stdout, "Tour frames: %llu differ from the first%s%s\n",
              static_cast<unsigned long long>(s.differing), s.differing ? ", the first " : "",
              s.first_difference.c_str());
    nx::print(stdout, "Tour resized target: %s\n",
              s.resized_problem.empty() ? "every frame at its size, its left half drawn"
                                        : s.resized_problem.c_str());
    {
        std::lock_guard lock(s.resized.mutex);
        nx::print(stdout, "Tour resized images: %llu made, %llu forgotten, %zu kept\n",
                  static_cast<unsigned long long>(s.resized.made),
                  static_cast<unsigned long long>(s.resized.forgotten), s.resized.live.size());
    }
    nx::print(stdout, "Tour counts: %s\n", flatness(s.counts, kWindow).c_str());
    nx::print(stdout, "Tour ledger anomalies: %llu\n",
              static_cast<unsigned long long>(s.ledger_anomalies));
    if (s.counts.size() != 0) {
        std::string last;
        for (const auto& [name, n] : s.counts.frame(s.counts.size() - 1))
            last += name + " " + std::to_string(n) + ", ";
        nx::print(stdout, "Tour last frame's counts: %s\n",
                  last.substr(0, last.size() - 2).c_str());
    }
    // Guest threads may still run, as when the program ends.
    nx::finish_process(status == 0 ? kChildPassed : 1);
}

// ---- the parent -------------------------------------------------------------------

fs::path sample_assets() {
    return nx::test::executable_folder().parent_path() / "sample" / "assets";
}

std::string line_starting(const std::string& output, const std::string& start) {
    const std::string text = "\n" + output;
    const size_t at = text.find("\n" + start);
    if (at == std::string::npos) return {};
    const size_t end = text.find('\n', at + 1);
    std::string line =
        text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

struct SubmitMode {
    const char* name;
    std::vector<std::pair<std::wstring, std::wstring>> switches;
};

class RendererTour : public ::testing::TestWithParam<SubmitMode> {};

TEST_P(RendererTour, HoldsFrameAfterFrame) {
    const SubmitMode& mode = GetParam();
    ASSERT_TRUE(fs::exists(sample_assets() / "main.image")) << sample_assets();
    nx::test::ScratchFolder folder(L"renderer-tour");
    const fs::path root = folder.path();
    fs::copy(sample_assets(), root / "assets", fs::copy_options::recursive);
    const fs::path child = root / "renderer-tour.exe";
    ASSERT_TRUE(CopyFileW(nx::test::executable_path().c_str(), child.c_str(), FALSE));
    // 30 presents a second: one logic tick a frame.
    nx::test::write_file((root / "vorelin-settings.ini").wstring(),
                         "[Vorelin]\nVersion=7\nFps=30\nAntiAliasing=0\n");
    fs::create_directories(root / "local");

    // A longer soak: NX_SAMPLE_TICKS in the test's environment.
    const std::wstring ticks = environment(L"NX_SAMPLE_TICKS");
    const uint64_t frames = ticks.empty() ? kFrames : std::wcstoull(ticks.c_str(), nullptr, 10);
    ASSERT_GE(frames, 3 * kWindow)
        << "NX_SAMPLE_TICKS must give the warm-up, a ceiling and a floor";

    nx::test::ChildOptions options;
    options.folder = root.wstring();
    options.output = nx::test::ChildOutput::capture;
    // Bounded only against a hang: 3,000 frames at 30 a second take 100 s
    // when the machine keeps up.
    options.timeout_ms = static_cast<DWORD>(std::min<uint64_t>(600000 + frames * 200, 0xFFFFFFF0));
    options.environment = {{L"NX_HEADLESS", L"1"},
                           {L"LOCALAPPDATA", (root / "local").wstring()},
                           {L"NX_DATA_ROOT", root.wstring()},
                           {L"NX_SAMPLE_TICKS", std::to_wstring(frames)},
                           // Every uniform staging is listed for write-back.
                           {L"NX_DRAW_SLOW", L"u"}};
    for (const auto& s : mode.switches) options.environment.push_back(s);
    nx::test::remove_validation_log(); // the child's lines only
    const nx::test::ChildResult r = nx::test::run_child(
        child.wstring(), nx::test::gtest_child_arguments(L"RendererTourChild.DISABLED_Run"),
        options);
    // A fault in the driver ends the whole process, often with status 0:
    // what the layer logged up to then is the clue.
    // The sample names a failed step long before it ends, so that line is
    // kept beside the tail.
    const bool ended = r.exit_code == DWORD{kChildPassed};
    EXPECT_TRUE(ended) << "the child ended with status " << r.exit_code << "; "
                       << line_starting(r.output, "Sample step failed: ") << "\n"
                       << line_starting(r.output, "Sample sound: ") << "\nthe end of its output:\n"
                       << r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0);
    ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
    const std::vector<std::string> errors = nx::test::take_validation_errors();
    EXPECT_TRUE(errors.empty()) << errors.size() << " validation errors, the first:\n"
                                << (errors.empty() ? "" : errors[0]);
    if (!ended) return;
    const std::string n = std::to_string(frames);
    EXPECT_THAT(r.output, HasSubstr("Sample present: " + n + " presents, " + n + " ticks"));
    EXPECT_EQ(line_starting(r.output, "Tour boot status"),
              "Tour boot status 0, " + n + " frames, " + n + " tour frames, 0 failed tour calls");
    EXPECT_EQ(line_starting(r.output, "Tour readback: "), "Tour readback: every frame");
    EXPECT_EQ(line_starting(r.output, "Tour cells: "), "Tour cells: as they must be");
    EXPECT_EQ(line_starting(r.output, "Tour frames: "), "Tour frames: 0 differ from the first");
    EXPECT_EQ(line_starting(r.output, "Tour resized target: "),
              "Tour resized target: every frame at its size, its left half drawn");
    // Each change of size makes a new image: the one of the other size, left
    // behind the change before, was parked and aged out meanwhile. Only the
    // newest two may still be kept.
    unsigned long long made = 0, forgotten = 0, kept = 0;
    const std::string images = line_starting(r.output, "Tour resized images: ");
    ASSERT_EQ(std::sscanf(images.c_str(),
                          "Tour resized images: %llu made, %llu forgotten, %llu kept", &made,
                          &forgotten, &kept),
              3)
        << images;
    EXPECT_EQ(made, (frames + nx::tour::kResizePeriod - 1) / nx::tour::kResizePeriod) << images;
    EXPECT_EQ(forgotten + kept, made) << images;
    EXPECT_GE(kept, 1u) << images;
    EXPECT_LE(kept, 2u) << images;
    EXPECT_EQ(line_starting(r.output, "Tour counts: "), "Tour counts: flat")
        << line_starting(r.output, "Tour last frame's counts: ");
    EXPECT_EQ(line_starting(r.output, "Tour ledger anomalies: "), "Tour ledger anomalies: 0");
}

INSTANTIATE_TEST_SUITE_P(
    SubmitModes, RendererTour,
    ::testing::Values(SubmitMode{"Synchronous", {{L"NX_ASYNC_GPU", L"0"}}},
                      SubmitMode{"Default", {}},
                      SubmitMode{"ChunkedDraws", {{L"NX_SUBMIT_CHUNK_DRAWS", L"1"}}},
                      // Passes through cached render-pass and framebuffer
                      // objects: those of a forgotten image must go with it.
                      SubmitMode{"RenderPassObjects", {{L"NX_RENDER_PASS_OBJECTS", L"1"}}}),
    [](const ::testing::TestParamInfo<SubmitMode>& info) { return std::string(info.param.name); });

} // namespace
