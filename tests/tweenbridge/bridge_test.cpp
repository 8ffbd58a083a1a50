// The bridge through its four exports, bound by name from tweenbridge.dll as
// the program binds them, over tweenmill and its test plugins.
#include "tests/tweenbridge/bridge_library.h"
#include "tests/tweenmill/plugins/svp_test_plugin.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using tweenbridge_test::bridge;

// Drives the bridge as a client does: open a handle, begin a pair of NV12 pictures with a factor,
// ask for in-between pictures by index, close. Generated pictures go in, and the results are
// compared byte for byte with the blend the test plugins use. A second group of tests reads the
// plugins' log to check which filters were made, with which options, and that they were freed.
// That log is shared by the process, so those tests clear it just before the calls they look at.
// Sizes follow NV12: a full luma plane plus half as much chroma, 6144 bytes for 64x64.
size_t nv12_bytes(uint32_t width, uint32_t height) {
    return size_t{width} * height * 3 / 2;
}

// Busy pictures: every byte differs from its neighbours and between A and B,
// so a row, plane or U/V swap shows in the blend.
std::vector<uint8_t> picture(uint32_t width, uint32_t height, uint32_t seed) {
    std::vector<uint8_t> bytes(nv12_bytes(width, height));
    // Start of a xorshift sequence, with the product wrapping at 32 bits. A state of zero would
    // stay zero and give an all-zero picture; the added 1 lets seed 0 start from 1.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<uint8_t>(x);
    }
    return bytes;
}

// In-between picture index of factor, as the test plugins compute it on each
// plane; NV12 interleaving does not matter to a per-sample blend.
std::vector<uint8_t> expected_in_between(const std::vector<uint8_t>& a,
                                         const std::vector<uint8_t>& b, uint32_t index,
                                         uint32_t factor) {
    std::vector<uint8_t> out(a.size());
    // Runs over the length of `a`, so `b` must be at least as long.
    for (size_t i = 0; i < a.size(); ++i)
        out[i] = static_cast<uint8_t>(svp_test::blend_sample(a[i], b[i], index, factor));
    return out;
}

// Opens a new handle for each test, so neither a pair nor a handle's switch to the CPU options
// carries over to the next one. The library itself is loaded once and shared.
class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bridge().bound()) << "tweenbridge.dll or an export is missing";
        handle = bridge().open();
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override { bridge().close(handle); }

    // Returns 1 if the pair was taken and 0 if it was refused. Both vectors must hold a full
    // picture of the given size, since just their pointers are passed on.
    int32_t begin(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t width,
                  uint32_t height, uint32_t factor) {
        return bridge().begin(handle, a.data(), b.data(), width, height, factor);
    }

    // The frame call into a buffer with guard bytes on both sides, which must
    // come back untouched.
    int32_t frame(uint32_t index, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
        // For 64x64 the picture takes 6144 bytes of a 6656-byte buffer: it starts at 256, and the
        // second guard starts at 6400.
        constexpr size_t guard = 256;
        const size_t size = nv12_bytes(width, height);
        std::vector<uint8_t> buffer(size + 2 * guard, 0xA5);
        const int32_t result = bridge().frame(handle, index, buffer.data() + guard);
        for (size_t i = 0; i < guard; ++i) {
            EXPECT_EQ(buffer[i], 0xA5) << "written before the destination";
            EXPECT_EQ(buffer[guard + size + i], 0xA5) << "written past the destination";
        }
        // Copied even when the call was refused, so `out` always ends up with the picture's size.
        // After a refusal that left the buffer alone it holds the 0xA5 fill.
        out.assign(buffer.begin() + guard, buffer.begin() + guard + size);
        return result;
    }

    TweenbridgeHandle* handle = nullptr;
};

struct PairCase {
    uint32_t width, height, factor;
};

TEST_F(Bridge, InBetweenPicturesAreTheBlendOfThePairByteForByte) {
    // Some sizes give odd chroma planes: 66 rows halve to 33, and a width of 130 halves to 65. The
    // factors run from 2 to the largest accepted one, 16.
    const PairCase cases[] = {{64, 64, 2}, {96, 66, 3}, {130, 72, 5}, {64, 80, 16}, {200, 64, 7}};
    for (const PairCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " factor " +
                     std::to_string(c.factor));
        const auto a = picture(c.width, c.height, c.width);
        const auto b = picture(c.width, c.height, c.height + 7);
        ASSERT_EQ(begin(a, b, c.width, c.height, c.factor), 1);
        // A factor of 5 gives the in-between pictures 1 to 4. Indexes 0 and 5 would be the ends of
        // the pair and are not served.
        for (uint32_t index = 1; index < c.factor; ++index) {
            std::vector<uint8_t> out;
            ASSERT_EQ(frame(index, c.width, c.height, out), 1) << index;
            ASSERT_EQ(out, expected_in_between(a, b, index, c.factor)) << "index " << index;
        }
    }
}

TEST_F(Bridge, APairIsCopiedDuringBegin) {
    auto a = picture(64, 64, 1), b = picture(64, 64, 2);
    // Worked out before the sources are overwritten below. If the bridge kept pointers to them
    // instead of copying, the frame would blend the zeros and 255s.
    const auto expected = expected_in_between(a, b, 1, 2);
    ASSERT_EQ(begin(a, b, 64, 64, 2), 1);
    std::fill(a.begin(), a.end(), 0);
    std::fill(b.begin(), b.end(), 255);
    std::vector<uint8_t> out;
    ASSERT_EQ(frame(1, 64, 64, out), 1);
    EXPECT_EQ(out, expected);
}

TEST_F(Bridge, ANewBeginReplacesThePair) {
    const auto a1 = picture(64, 64, 1), b1 = picture(64, 64, 2);
    const auto a2 = picture(128, 96, 3), b2 = picture(128, 96, 4);
    std::vector<uint8_t> out;
    ASSERT_EQ(begin(a1, b1, 64, 64, 4), 1);
    ASSERT_EQ(frame(3, 64, 64, out), 1);
    EXPECT_EQ(out, expected_in_between(a1, b1, 3, 4));
    ASSERT_EQ(begin(a2, b2, 128, 96, 2), 1);
    // Index 3 was good for the first pair's factor of 4, but a factor of 2 leaves index 1 alone.
    // The refusal must not harm the new pair, which the next call shows.
    EXPECT_EQ(frame(3, 128, 96, out), 0) << "index 3 is past the new factor";
    ASSERT_EQ(frame(1, 128, 96, out), 1);
    EXPECT_EQ(out, expected_in_between(a2, b2, 1, 2));
}

struct Rejected {
    const char* what;
    uint32_t width, height, factor;
};

TEST_F(Bridge, BadPairsAreRefusedAndLeaveTheCurrentPair) {
    const auto a = picture(64, 64, 11), b = picture(64, 64, 12);
    ASSERT_EQ(begin(a, b, 64, 64, 4), 1);
    const auto expected = expected_in_between(a, b, 2, 4);
    // Pictures as large as the largest size asked for, so no refusal can be
    // mistaken for a short buffer.
    const auto big = picture(4098, 2306, 5);
    // Most cases differ from a good 64x64 pair of factor 2 in one value, just outside a limit:
    // sizes from 64x64 to 4096x2304, both even, and factors from 2 to 16. Width 62 is even, so it
    // tests the lower limit alone, while 101 is large enough to test oddness alone.
    const Rejected cases[] = {
        {"width 63", 63, 64, 2},     {"width 62", 62, 64, 2},
        {"height 65", 64, 65, 2},    {"height 62", 64, 62, 2},
        {"width 4098", 4098, 64, 2}, {"height 2306", 64, 2306, 2},
        {"odd width", 101, 64, 2},   {"odd height", 64, 101, 2},
        {"factor 0", 64, 64, 0},     {"factor 1", 64, 64, 1},
        {"factor 17", 64, 64, 17},   {"factor max", 64, 64, UINT32_MAX},
        {"width 0", 0, 64, 2},       {"huge width", 0x80000000u, 64, 2},
    };
    for (const Rejected& c : cases) {
        EXPECT_EQ(bridge().begin(handle, big.data(), big.data(), c.width, c.height, c.factor), 0)
            << c.what;
        std::vector<uint8_t> out;
        // Index 2 fits the current factor of 4 but not the factor of 2 most cases ask for, so this
        // fails if such a case replaced the pair as well as if the pair was dropped.
        ASSERT_EQ(frame(2, 64, 64, out), 1) << c.what << ": the current pair was dropped";
        EXPECT_EQ(out, expected) << c.what;
    }
    EXPECT_EQ(bridge().begin(handle, nullptr, b.data(), 64, 64, 2), 0);
    EXPECT_EQ(bridge().begin(handle, a.data(), nullptr, 64, 64, 2), 0);
    EXPECT_EQ(bridge().begin(nullptr, a.data(), b.data(), 64, 64, 2), 0);
    std::vector<uint8_t> out;
    ASSERT_EQ(frame(2, 64, 64, out), 1);
    EXPECT_EQ(out, expected);
}

TEST_F(Bridge, TheSmallestAndLargestPairsPass) {
    const PairCase cases[] = {{64, 64, 2}, {4096, 2304, 16}};
    for (const PairCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto a = picture(c.width, c.height, 21), b = picture(c.width, c.height, 22);
        ASSERT_EQ(begin(a, b, c.width, c.height, c.factor), 1);
        // First and last in-between picture. For factor 2 both are index 1, so the same picture is
        // asked for twice and must come out the same.
        for (uint32_t index : {1u, c.factor - 1}) {
            std::vector<uint8_t> out;
            ASSERT_EQ(frame(index, c.width, c.height, out), 1) << index;
            ASSERT_EQ(out, expected_in_between(a, b, index, c.factor)) << index;
        }
    }
}

TEST_F(Bridge, FrameRefusesBadIndexesAndDestinations) {
    std::vector<uint8_t> out;
    // Refused for want of a pair, but the helper still gives `out` its full size. The null-handle
    // call further down therefore gets a real destination.
    EXPECT_EQ(frame(1, 64, 64, out), 0) << "no pair begun yet";
    const auto a = picture(64, 64, 31), b = picture(64, 64, 32);
    ASSERT_EQ(begin(a, b, 64, 64, 3), 1);
    // With a factor of 3 the good indexes are 1 and 2, so 0 and 3 are the nearest bad ones on
    // either side. The large values must not wrap round into the good range.
    for (uint32_t index : {0u, 3u, 4u, 16u, 0x80000000u, UINT32_MAX})
        EXPECT_EQ(frame(index, 64, 64, out), 0) << index;
    EXPECT_EQ(bridge().frame(handle, 1, nullptr), 0);
    EXPECT_EQ(bridge().frame(nullptr, 1, out.data()), 0);
    EXPECT_EQ(frame(2, 64, 64, out), 1);
}

TEST_F(Bridge, HandlesAreIndependent) {
    TweenbridgeHandle* second = bridge().open();
    ASSERT_NE(second, nullptr);
    const auto a = picture(64, 64, 41), b = picture(64, 64, 42);
    const auto c = picture(96, 64, 43), d = picture(96, 64, 44);
    // The two handles get different sizes and factors. Index 3 is good for the second alone, so a
    // pair shared between them would show as a refusal or wrong bytes.
    ASSERT_EQ(begin(a, b, 64, 64, 2), 1);
    ASSERT_EQ(bridge().begin(second, c.data(), d.data(), 96, 64, 4), 1);
    std::vector<uint8_t> out;
    ASSERT_EQ(frame(1, 64, 64, out), 1);
    EXPECT_EQ(out, expected_in_between(a, b, 1, 2));
    std::vector<uint8_t> other(nv12_bytes(96, 64));
    ASSERT_EQ(bridge().frame(second, 3, other.data()), 1);
    EXPECT_EQ(other, expected_in_between(c, d, 3, 4));
    bridge().close(second);
    ASSERT_EQ(frame(1, 64, 64, out), 1) << "closing one handle left the other working";
}

// The export table holds the four names undecorated and nothing else; the
// import table names tweenmill.dll, so the loader, not the bridge, finds it.
TEST(BridgeLibrary, ExportsTheFourNamesAndImportsTweenmill) {
    ASSERT_TRUE(bridge().bound());
    // A loaded module's handle is the address its image is mapped at, so the relative addresses in
    // the headers can be added to it directly.
    const auto* base = reinterpret_cast<const uint8_t*>(bridge().module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& exports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(exports.VirtualAddress, 0u);
    const auto* directory =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + exports.VirtualAddress);
    // The name table is an array of 32-bit offsets from the image base, each leading to a
    // zero-terminated name.
    const auto* names = reinterpret_cast<const DWORD*>(base + directory->AddressOfNames);
    std::vector<std::string> exported;
    for (DWORD i = 0; i < directory->NumberOfNames; ++i)
        exported.emplace_back(reinterpret_cast<const char*>(base + names[i]));
    std::sort(exported.begin(), exported.end());
    // Comparing the whole list makes an extra export fail as well as a missing or decorated one.
    // It is sorted first, so the order in the table does not matter.
    EXPECT_EQ(exported, (std::vector<std::string>{"tweenbridge_begin_nv12", "tweenbridge_close",
                                                  "tweenbridge_frame_nv12", "tweenbridge_open"}));

    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    ASSERT_NE(imports.VirtualAddress, 0u);
    bool tweenmill = false;
    // The descriptors have no count; the array ends with an entry of zeros, seen here by its Name.
    // Letter case is ignored in the comparison, as Windows does for module names.
    for (const auto* d =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         d->Name != 0; ++d)
        tweenmill |= _stricmp(reinterpret_cast<const char*>(base + d->Name), "tweenmill.dll") == 0;
    EXPECT_TRUE(tweenmill);
}

// The plugin calls of the log, as "Name(arguments)", without the plugin
// number and outcome; frees are left out.
std::vector<std::string> logged_calls() {
    std::vector<std::string> calls;
    for (const std::string& line : svp_test::read_log()) {
        // The first colon ends the plugin number, and later ones belong to option texts.
        // "1:Halve(clip=64x64x2) => clip" has its colon at 1 and its arrow at 21, which leaves the
        // 19 characters "Halve(clip=64x64x2)". Lines without an arrow, such as "1:threads(4)", are
        // skipped.
        const size_t colon = line.find(':');
        const size_t arrow = line.rfind(" => ");
        if (colon == std::string::npos || arrow == std::string::npos) continue;
        calls.push_back(line.substr(colon + 1, arrow - colon - 1));
    }
    return calls;
}

std::string option_text(const std::string& call) {
    // Expects the options as the last argument: the 5 taken off are "opt=" and the closing
    // bracket. In "Super(clip=c,opt={gpu:1})" the match is at 13 of 25 characters, so 7 are kept:
    // "{gpu:1}". A call without options gives an empty string.
    const size_t opt = call.find("opt=");
    return opt == std::string::npos ? std::string() : call.substr(opt + 4, call.size() - opt - 5);
}

std::string function_name(const std::string& call) {
    return call.substr(0, call.find('('));
}

// The smoothing text for a one- and a two-digit factor; the second begin of
// each shows that a handle keeps asking for the GPU while it works.
TEST_F(Bridge, BeginRunsTheHalvedChainWithTheGpuOptionTexts) {
    const struct {
        uint32_t factor;
        const char* smoothing;
    } cases[] = {
        {5, "{rate:{num:5,den:1},algo:13,scene:{mode:0,limits:{zero:0,blocks:15}}}"},
        {16, "{rate:{num:16,den:1},algo:13,scene:{mode:0,limits:{zero:0,blocks:15}}}"},
    };
    const auto a = picture(64, 64, 51), b = picture(64, 64, 52);
    for (const auto& c : cases) {
        for (int pair = 0; pair < 2; ++pair) {
            SCOPED_TRACE("factor " + std::to_string(c.factor) + " pair " + std::to_string(pair));
            // Cleared before each begin, so the six calls counted below belong to this pair alone.
            svp_test::clear_log();
            ASSERT_EQ(begin(a, b, 64, 64, c.factor), 1);
            const std::vector<std::string> calls = logged_calls();
            // Has to stop the test on a mismatch, because the name table and the indexes below
            // rely on exactly six calls.
            ASSERT_EQ(calls.size(), 6u);
            const char* const names[] = {"Halve",         "Super", "Analyse",
                                         "DoubleVectors", "Super", "SmoothFps"};
            for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(function_name(calls[i]), names[i]);
            // The texts are compared character by character, so the order of the keys counts. The
            // first Super has gpu before pel, the second one pel before gpu.
            EXPECT_EQ(option_text(calls[1]), "{gpu:1,pel:1,lean:true}");
            EXPECT_EQ(option_text(calls[2]), "{gpu:1,exact:false}");
            EXPECT_EQ(option_text(calls[4]), "{pel:1,gpu:1}");
            EXPECT_EQ(option_text(calls[5]), c.smoothing);
            // A source of the pair's size, 2 frames, smoothed at full size.
            EXPECT_EQ(calls[0], "Halve(clip=64x64x2)");
            // Searching backwards from position 0 can match at the start alone, so this asks
            // whether the call begins with that text.
            EXPECT_EQ(calls[5].rfind("SmoothFps(clip=64x64x2,", 0), 0u) << calls[5];
        }
    }
}

// Makes the test plugin's Super refuse the options of the processors in the
// mask (bit 1: gpu:1, bit 0: gpu:0) while it lives, as on a machine where
// that path does not work.
constexpr int32_t refuse_gpu = 1 << 1;
// Both bits together make a mask of 3, which leaves the bridge no options that work.
constexpr int32_t refuse_cpu = 1 << 0;

// The destructor lifts the refusal even when a failed assertion leaves the test early. It sets the
// mask to 0 and not back to an earlier value, so two of these must not overlap. `engaged` holds
// what the plugin answered and is checked by the tests before they rely on the refusal.
struct SuperRefusal {
    explicit SuperRefusal(int32_t mask) : engaged(svp_test::refuse_super(mask)) {}
    ~SuperRefusal() { svp_test::refuse_super(0); }
    const bool engaged;
};

// The six calls of a pair made on the CPU, written as chain_of writes them, since the two are
// compared as text.
constexpr char cpu_chain[][32] = {"Halve",         "Super{gpu:0,pel:1}", "Analyse{gpu:0}",
                                  "DoubleVectors", "Super{pel:1,gpu:0}", "SmoothFps"};

// "Name" or "Name{options}" for each logged call but the smoothing options.
std::vector<std::string> chain_of(const std::vector<std::string>& calls) {
    std::vector<std::string> chain;
    for (const std::string& call : calls) {
        const std::string name = function_name(call);
        // The option text is added for Super and Analyse, where it shows the processor asked for.
        // SmoothFps stays a bare name because its options change with the factor.
        chain.push_back(name == "Super" || name == "Analyse" ? name + option_text(call) : name);
    }
    return chain;
}

// Turns the literals into strings, so the comparison is by text and not by address.
std::vector<std::string> expected_chain(std::initializer_list<const char*> names) {
    return std::vector<std::string>(names.begin(), names.end());
}

TEST_F(Bridge, AfterTheGpuOptionsFailOnlyTheCpuOptionsAreUsed) {
    const auto a = picture(64, 64, 71), b = picture(64, 64, 72);
    std::vector<uint8_t> out;
    {
        // Lives to the end of this block. The begins after it run with both kinds of options
        // accepted again.
        SuperRefusal refusal(refuse_gpu);
        ASSERT_TRUE(refusal.engaged);
        svp_test::clear_log();
        ASSERT_EQ(begin(a, b, 64, 64, 3), 1);
        // Eight calls, not six: the GPU attempt gets through Halve and stops at its first Super,
        // then the CPU attempt starts over with a Halve of its own and runs to the end.
        EXPECT_EQ(chain_of(logged_calls()),
                  expected_chain({"Halve", "Super{gpu:1,pel:1,lean:true}", "Halve", cpu_chain[1],
                                  cpu_chain[2], cpu_chain[3], cpu_chain[4], cpu_chain[5]}));
        for (uint32_t index : {1u, 2u}) {
            ASSERT_EQ(frame(index, 64, 64, out), 1);
            EXPECT_EQ(out, expected_in_between(a, b, index, 3));
        }
    }
    // The GPU would work again, but this handle no longer asks for it.
    for (int pair = 0; pair < 2; ++pair) {
        svp_test::clear_log();
        // The pictures are swapped, so a result left over from the earlier pair would not pass.
        // The log must show the six CPU calls with no GPU attempt before them.
        ASSERT_EQ(begin(b, a, 64, 64, 2), 1);
        EXPECT_EQ(chain_of(logged_calls()),
                  expected_chain({cpu_chain[0], cpu_chain[1], cpu_chain[2], cpu_chain[3],
                                  cpu_chain[4], cpu_chain[5]}));
        ASSERT_EQ(frame(1, 64, 64, out), 1);
        EXPECT_EQ(out, expected_in_between(b, a, 1, 2));
    }
    // Another handle starts with the GPU allowed.
    TweenbridgeHandle* other = bridge().open();
    ASSERT_NE(other, nullptr);
    svp_test::clear_log();
    ASSERT_EQ(bridge().begin(other, a.data(), b.data(), 64, 64, 2), 1);
    const std::vector<std::string> calls = logged_calls();
    ASSERT_GE(calls.size(), 2u);
    // Call 1 is the first Super, the first call whose options name a processor. It shows that the
    // switch to the CPU belongs to the handle and not to the process.
    EXPECT_EQ(option_text(calls[1]), "{gpu:1,pel:1,lean:true}");
    bridge().close(other);
}

TEST_F(Bridge, AFailedBeginLeavesNoPairUntilTheNextOneSucceeds) {
    const auto a = picture(64, 64, 81), b = picture(64, 64, 82);
    std::vector<uint8_t> out;
    ASSERT_EQ(begin(a, b, 64, 64, 2), 1);
    {
        SuperRefusal refusal(refuse_gpu | refuse_cpu);
        ASSERT_TRUE(refusal.engaged);
        EXPECT_EQ(begin(a, b, 64, 64, 4), 0);
        // Index 1 would be good for the earlier pair, so its refusal shows that this pair is gone.
        // That differs from a begin refused for bad arguments, which keeps the current pair.
        EXPECT_EQ(frame(1, 64, 64, out), 0);
        EXPECT_EQ(frame(3, 64, 64, out), 0);
    }
    // The same handle must recover once the options work again, with no need to open a new one.
    ASSERT_EQ(begin(a, b, 64, 64, 4), 1);
    ASSERT_EQ(frame(3, 64, 64, out), 1);
    EXPECT_EQ(out, expected_in_between(a, b, 3, 4));
}

// A handle whose last begin failed closes cleanly (only its core is left).
TEST(BridgeClose, AfterAFailedBegin) {
    ASSERT_TRUE(bridge().bound());
    TweenbridgeHandle* handle = bridge().open();
    ASSERT_NE(handle, nullptr);
    const auto a = picture(64, 64, 91);
    {
        SuperRefusal refusal(refuse_gpu | refuse_cpu);
        EXPECT_TRUE(refusal.engaged);
        // Closed straight after this failure, with no good pair before or after it. This is why
        // the test opens a handle of its own instead of using the fixture.
        EXPECT_EQ(bridge().begin(handle, a.data(), a.data(), 64, 64, 2), 0);
    }
    bridge().close(handle);
}

TEST(BridgeOpen, SetsFourThreadsForThePlugins) {
    ASSERT_TRUE(bridge().bound());
    // Cleared before the open, so the thread lines found below come from this handle. One line is
    // expected from each of the two plugins, numbered 1 and 2.
    svp_test::clear_log();
    TweenbridgeHandle* handle = bridge().open();
    ASSERT_NE(handle, nullptr);
    const std::vector<std::string> log = svp_test::read_log();
    EXPECT_NE(std::find(log.begin(), log.end(), "1:threads(4)"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "2:threads(4)"), log.end());
    bridge().close(handle);
}

// Every filter the plugins made for the pairs of a handle is gone once the
// handle is closed (prefetch work may keep a replaced pair a little longer).
TEST(BridgeClose, FreesEveryFilterOfEveryPair) {
    ASSERT_TRUE(bridge().bound());
    TweenbridgeHandle* handle = bridge().open();
    ASSERT_NE(handle, nullptr);
    const auto a = picture(64, 64, 61), b = picture(64, 64, 62);
    std::vector<uint8_t> out(nv12_bytes(64, 64));
    svp_test::clear_log();
    ASSERT_EQ(bridge().begin(handle, a.data(), b.data(), 64, 64, 3), 1);
    ASSERT_EQ(bridge().frame(handle, 2, out.data()), 1);
    // Replaces the first pair, so the log covers filters of a replaced pair as well as those of
    // the pair current at the close.
    ASSERT_EQ(bridge().begin(handle, b.data(), a.data(), 64, 64, 2), 1);
    ASSERT_EQ(bridge().frame(handle, 1, out.data()), 1);
    bridge().close(handle);

    // Balance for each plugin and function: a creation adds one, a free takes one off. It is read
    // after the close, when each must be back at 0.
    std::map<std::string, int> open_filters;
    for (const std::string& line : svp_test::read_log()) {
        const size_t free_at = line.find(":free(");
        if (free_at != std::string::npos) {
            // "1:free(Halve)" gives "1" and, from position 7, the 5 characters "Halve", joined to
            // the key "1:Halve". That is the same key the creation line gives below.
            --open_filters[line.substr(0, free_at) + ":" +
                           line.substr(free_at + 6, line.size() - free_at - 7)];
        } else if (line.size() > 8 && line.compare(line.size() - 8, 8, " => clip") == 0) {
            // Reached for lines ending in " => clip", 8 characters, which are the calls that made
            // a filter. Calls with another outcome are not counted, so they need no free.
            ++open_filters[line.substr(0, line.find('('))];
        }
    }
    for (const auto& [filter, count] : open_filters) EXPECT_EQ(count, 0) << filter;
    // Super runs twice in the chain of six, which leaves five names. This also keeps the test from
    // passing on an empty log, where the loop above would check nothing.
    EXPECT_EQ(open_filters.size(), 5u) << "the five functions of the chain";
}

TEST(BridgeClose, NullDoesNothing) {
    ASSERT_TRUE(bridge().bound());
    // Passes if the call simply returns; there is no result to compare.
    bridge().close(nullptr);
}

} // namespace
