// Hostile shader modules in the pack, through the program as a user runs it:
// the built-in sample with one of its SPIR-V files replaced, windowed on the
// software driver with the validation layer, its tenth presented frame dumped.
// Every module is refused with a line naming its key before it reaches the
// driver, the draws that need it are skipped and counted, the process ends 0,
// and what else the frame holds is still drawn. Only the text of the
// renderer's lines is looked for, without their ends: in the one capture of
// both streams another thread's line can come between a line and its end.
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/validation_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nx::test::executable_folder;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPictureFragment = "06cb666797bea18f";
constexpr const char* kSolidFragment = "acf1f75a28c13b74";
constexpr uint32_t kWidth = 1280, kHeight = 720;
using Rgb = std::array<uint8_t, 3>;
constexpr Rgb kClear{64, 128, 192};

fs::path sample_assets() {
    return executable_folder().parent_path() / "sample" / "assets";
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

uint32_t word(const std::string& m, size_t i) {
    uint32_t v = 0;
    std::memcpy(&v, m.data() + 4 * i, 4);
    return v;
}

std::string with_word(std::string m, size_t i, uint32_t v) {
    std::memcpy(m.data() + 4 * i, &v, 4);
    return m;
}

// The sample's picture: the clear colour, and the rectangle x 320..959,
// y 180..539 showing the 2x2 texture by quarter (red, green above blue,
// white) when its draw is made.
Rgb expected_pixel(uint32_t x, uint32_t y, bool picture_drawn) {
    if (!picture_drawn || x < 320 || x >= 960 || y < 180 || y >= 540) return kClear;
    if (y < 360) return x < 640 ? Rgb{255, 0, 0} : Rgb{0, 255, 0};
    return x < 640 ? Rgb{0, 0, 255} : Rgb{255, 255, 255};
}

// The first pixel of a P6 picture that is not the expected one, or "".
std::string compare_frame(const std::string& ppm, bool picture_drawn) {
    const std::string header =
        "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
    if (ppm.compare(0, header.size(), header) != 0) return "not a 1280x720 picture";
    if (ppm.size() != header.size() + size_t{kWidth} * kHeight * 3) return "a short picture";
    const auto* rgb = reinterpret_cast<const uint8_t*>(ppm.data() + header.size());
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const Rgb want = expected_pixel(x, y, picture_drawn);
            const uint8_t* got = rgb + (size_t{y} * kWidth + x) * 3;
            for (int c = 0; c < 3; ++c)
                if (std::abs(int(got[c]) - int(want[c])) > 1)
                    return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is (" +
                           std::to_string(got[0]) + ", " + std::to_string(got[1]) + ", " +
                           std::to_string(got[2]) + "), not (" + std::to_string(want[0]) + ", " +
                           std::to_string(want[1]) + ", " + std::to_string(want[2]) + ")";
        }
    return "";
}

// The dumped frame wherever the run's dumps went under frames/.
std::string frame_dump(const fs::path& game, const char* name) {
    std::error_code ignored;
    if (fs::exists(game / "frames", ignored))
        for (const auto& entry : fs::recursive_directory_iterator(game / "frames", ignored))
            if (entry.path().filename() == name) return read_bytes(entry.path());
    return "";
}

struct DrawCounts {
    bool found = false;
    unsigned long long total = 0, done = 0, no_pipeline = 0;
};

// The run's last draw statistics line.
DrawCounts last_draw_counts(const std::string& output) {
    static const std::regex line("nvn draws: ([0-9]+) total, ([0-9]+) done, [0-9]+ no program, "
                                 "[0-9]+ no vertex shader, ([0-9]+) no pipeline");
    DrawCounts counts;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line);
         it != std::sregex_iterator(); ++it) {
        counts = {true, std::stoull((*it)[1]), std::stoull((*it)[2]), std::stoull((*it)[3])};
    }
    return counts;
}

struct Hostile {
    const char* name;
    std::string (*make)(const std::string& module);
    const char* line; // K stands for the key
    const char* rest; // what the line also says, or ""
};

const Hostile kHostile[] = {
    {"bound 0xFFFFFFFF", [](const std::string& m) { return with_word(m, 3, 0xFFFFFFFF); },
     "nvn: shader K: id bound 4294967295 outside 1 to 4194303", ""},
    {"bound 100 million", [](const std::string& m) { return with_word(m, 3, 100'000'000); },
     "nvn: shader K: id bound 100000000 outside 1 to 4194303", ""},
    // The first instruction after the header claims the largest count.
    {"word count past the end",
     [](const std::string& m) { return with_word(m, 5, 0xFFFF0000 | (word(m, 5) & 0xFFFF)); },
     "nvn: shader K: truncated instruction", ""},
    // The compiler's bound is one past its largest id.
    {"an id at the bound", [](const std::string& m) { return with_word(m, 3, word(m, 3) - 1); },
     "nvn: shader K: instruction at word ", " not below the bound "},
    {"length not a multiple of 4", [](const std::string& m) { return m + std::string(2, '\0'); },
     "/assets/spirv/K.spv has ", " bytes, not a whole number of 32-bit words"},
    {"empty record", [](const std::string&) { return std::string(); },
     "/assets/spirv/K.spv is empty", ""},
};

class HostileShaders : public ::testing::Test {
protected:
    fs::path root;
    void SetUp() override {
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        root = fs::temp_directory_path() /
               ("vorelin-hostile-shader-test-" + std::to_string(GetCurrentProcessId()));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // A game folder beside the sample's assets, the module of `key` replaced.
    fs::path game_with(const std::string& name, const char* key, const std::string& module) {
        const fs::path game = root / name;
        fs::create_directories(game / "local");
        fs::copy_file(executable_folder() / "Vorelin.exe", game / "Vorelin.exe");
        fs::copy(sample_assets(), game / "assets", fs::copy_options::recursive);
        write_bytes(game / "assets" / "spirv" / (std::string(key) + ".spv"), module);
        return game;
    }

    // Windowed, so that presents go through the swapchain and are dumped.
    nx::test::ChildResult run(const fs::path& game) {
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture;
        options.environment = {{L"NX_HEADLESS", L""},
                               {L"NX_DUMP_FRAMES", L"10"},
                               {L"LOCALAPPDATA", (game / "local").wstring()}};
        options.timeout_ms = 240000;
        nx::test::remove_validation_log();
        return nx::test::run_child((game / L"Vorelin.exe").wstring(), L"", options);
    }
};

TEST_F(HostileShaders, AreRefusedBeforeTheDriverAndOnlyTheirDrawsAreSkipped) {
    const std::string original =
        read_bytes(sample_assets() / "spirv" / (std::string(kPictureFragment) + ".spv"));
    ASSERT_GT(original.size(), 20u);
    int n = 0;
    for (const Hostile& h : kHostile) {
        SCOPED_TRACE(h.name);
        const fs::path game =
            game_with("case" + std::to_string(++n), kPictureFragment, h.make(original));
        const nx::test::ChildResult r = run(game);
        EXPECT_EQ(r.exit_code, 0u) << r.output;
        std::string line = h.line;
        line.replace(line.find('K'), 1, kPictureFragment);
        EXPECT_THAT(r.output, HasSubstr(line));
        EXPECT_THAT(r.output, HasSubstr(h.rest));
        EXPECT_THAT(r.output, HasSubstr("skipped: a stage it was given did not resolve"));
        EXPECT_THAT(r.output, Not(HasSubstr("nvn/vk: shader")));
        // Every replayed draw of the picture counted as having no pipeline.
        const DrawCounts counts = last_draw_counts(r.output);
        EXPECT_TRUE(counts.found) << r.output;
        if (counts.found) {
            EXPECT_GT(counts.total, 0u);
            EXPECT_EQ(counts.done, 0u);
            EXPECT_EQ(counts.no_pipeline, counts.total);
        }
        // The clear is still made, and nothing stands where the draw was.
        const std::string frame = frame_dump(game, "00010.ppm");
        EXPECT_FALSE(frame.empty()) << "no frames/00010.ppm";
        if (!frame.empty()) {
            EXPECT_EQ(compare_frame(frame, false), "");
        }
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }
}

// A hostile module that only an unused program loads: refused with its line,
// and the picture drawn whole.
TEST_F(HostileShaders, LeaveTheDrawsThatDoNotNeedThemAlone) {
    const std::string original =
        read_bytes(sample_assets() / "spirv" / (std::string(kSolidFragment) + ".spv"));
    ASSERT_GT(original.size(), 20u);
    const fs::path game = game_with("solid", kSolidFragment, with_word(original, 3, 0xFFFFFFFF));
    const nx::test::ChildResult r = run(game);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_THAT(r.output, HasSubstr(std::string("nvn: shader ") + kSolidFragment +
                                    ": id bound 4294967295 outside 1 to 4194303"));
    EXPECT_THAT(r.output, Not(HasSubstr("did not resolve")));
    const DrawCounts counts = last_draw_counts(r.output);
    ASSERT_TRUE(counts.found) << r.output;
    EXPECT_GT(counts.total, 0u);
    EXPECT_EQ(counts.done, counts.total);
    EXPECT_EQ(counts.no_pipeline, 0u);
    const std::string frame = frame_dump(game, "00010.ppm");
    ASSERT_FALSE(frame.empty()) << "no frames/00010.ppm\n" << r.output;
    EXPECT_EQ(compare_frame(frame, true), "");
    for (const std::string& error : nx::test::take_validation_errors())
        ADD_FAILURE() << "validation: " << error;
}

} // namespace
