// tweenmill through its exported interface, with the test plugins of
// tmx_plugins/hooks loaded the way tweenbridge loads the vendor's.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "tests/tweenmill/interface_support.h"
#include "tests/tweenmill/plugins/svp_test_plugin.h"
#include "tweenmill/tmx.h"

namespace {

using tmx_test::PatternSource;
using tmx_test::sample_at;

// The text may match anywhere in a line, and case counts. Callers who want one plugin's lines put
// its number in the needle, as in "2:Layer". Log order is kept.
std::vector<std::string> log_with_prefix(const std::vector<std::string>& lines,
                                         const std::string& needle) {
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
}

// Log lines of registered-function calls, without filter frees and hooks.
std::vector<std::string> calls_in_log() {
    // Lines marked (decoy) are kept too, so a test that compares the whole list fails if one turns
    // up.
    std::vector<std::string> calls;
    for (const std::string& line : svp_test::read_log())
        if (line.find("=>") != std::string::npos || line.find("(decoy)") != std::string::npos)
            calls.push_back(line);
    return calls;
}

// Gives each test a core with the test plugins loaded and an empty log. Clips passed to keep are
// freed in TearDown, before the core goes; a clip that a test frees itself must not be passed to
// keep. The sources are members, so they are destroyed only after TearDown has ended the core and
// its queued jobs. A test that destroys the core has to put a new one, or null, in its place.
class Interface : public ::testing::Test {
protected:
    void SetUp() override {
        core = tmx_create(tmx_test::plugin_folder(L"hooks").c_str());
        ASSERT_NE(core, nullptr) << tmx_error();
        // Cleared after the core exists, so that lines written while loading do not mix with those
        // the test causes.
        svp_test::clear_log();
    }
    void TearDown() override {
        for (TmxClip* clip : clips) tmx_clip_free(clip);
        tmx_destroy(core); // the last core: the pool drains, so sources may go
    }
    // Null passes straight through without being stored, so a call that is expected to fail can be
    // wrapped as well.
    TmxClip* keep(TmxClip* clip) {
        if (clip) clips.push_back(clip);
        return clip;
    }
    // A further source that lives as long as the fixture.
    PatternSource& new_source(uint32_t code, int32_t width, int32_t height, int32_t frames) {
        // A deque keeps references to its elements valid when it grows at the end. That matters
        // because clips hold the source's address, and a PatternSource, with its mutex and
        // atomics, cannot be moved.
        return sources.emplace_back(code, width, height, frames);
    }
    // Destroys the only core, which drains the pool's queue, and makes a new one.
    void drain() {
        // Clips in the list survive this, since they do not depend on the core that made them;
        // TearDown still frees them.
        tmx_destroy(core);
        core = tmx_create(nullptr);
    }
    // The analyse options are passed as null here; tests that need them call tmx_smooth_fps
    // directly.
    TmxClip* smooth(TmxClip* input, const char* super_options, const char* smooth_options,
                    int32_t halve) {
        return keep(tmx_smooth_fps(core, input, super_options, nullptr, smooth_options, halve));
    }

    TmxCore* core = nullptr;
    std::vector<TmxClip*> clips;
    // Sources outlive the core, so queued jobs never reach a dead source.
    PatternSource source;
    std::deque<PatternSource> sources;
};

TEST(InterfaceErrors, TheSlotStartsEmptyOnEveryThread) {
    std::string text = "unset";
    int32_t flag = -1;
    // A new thread is needed because the error slot belongs to the thread and this one may hold
    // text from earlier tests. The text is copied into a string before the thread, and its slot,
    // are gone.
    std::thread([&] {
        text = tmx_error();
        flag = tmx_error_callback();
    }).join();
    EXPECT_EQ(text, "");
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(tmx_cl_context_v1(0x1234), 0u);
}

TEST_F(Interface, ClipDescriptionsAreChecked) {
    struct Case {
        uint32_t format;
        int32_t width, height, frames;
        int64_t num, den;
        const char* error;
    };
    const char* positive = "the size, the frame rate and the frame count must be positive";
    // Formats 0 to 4 exist, so 5 is the first unknown one. The other rows break one of size, rate
    // or frame count, and all of those share one message.
    const Case cases[] = {
        {5, 64, 32, 2, 30, 1, "unknown format"},
        {5, 0, 32, 0, 30, 0, "unknown format"}, // the format is checked first
        {0xFFFFFFFF, 64, 32, 2, 30, 1, "unknown format"},
        {0, 64, 32, 0, 30, 1, positive},
        {0, 64, 32, 2, 30, 0, positive},
        {0, 0, 32, 2, 30, 1, positive},
        {1, 64, -1, 2, 30, 1, positive},
        {4, 64, 32, 2, -30, 1, positive},
    };
    TmxClip* input = keep(source.make(core));
    for (const Case& c : cases) {
        TmxClipInfo info{c.format, c.width, c.height, 0, c.num, c.den, c.frames, 0};
        EXPECT_EQ(tmx_source(core, &info, &PatternSource::fill, nullptr, &source), nullptr);
        EXPECT_STREQ(tmx_error(), c.error);
        // The map is given no callbacks at all and still reports the description's error, so the
        // description is checked before the callbacks matter.
        EXPECT_EQ(tmx_map(core, &info, input, nullptr, nullptr, nullptr, nullptr), nullptr);
        EXPECT_STREQ(tmx_error(), c.error);
    }
    // A success leaves the slot alone.
    ASSERT_NE(keep(source.make(core)), nullptr);
    // The text is still that of the last refused case. Callers must therefore judge a call by its
    // return value and read the text only after a failure.
    EXPECT_STREQ(tmx_error(), positive);
}

TEST_F(Interface, SourceFramesComeBackWithTheirPlanesAndClampedNumbers) {
    for (uint32_t code = 0; code <= 4; ++code) {
        SCOPED_TRACE(code);
        // 66x34 is chosen to be awkward: a 66-byte row is no multiple of 64, so rows carry
        // padding, and halved chroma is 33x17, odd both ways.
        TmxClip* clip = keep(new_source(code, 66, 34, 3).make(core));
        ASSERT_NE(clip, nullptr);
        TmxClipInfo info{};
        tmx_clip_info(clip, &info);
        EXPECT_EQ(info.format, code);
        EXPECT_EQ(info.width, 66);
        EXPECT_EQ(info.height, 34);
        EXPECT_EQ(info.fps_num, 30);
        EXPECT_EQ(info.fps_den, 1);
        EXPECT_EQ(info.frames, 3);

        // With three frames the valid numbers are 0 to 2: anything below becomes 0 and anything
        // above becomes 2, without an error.
        const struct { int32_t asked, served; } numbers[] = {{-1, 0}, {1, 1}, {3, 2}, {1000, 2}};
        for (auto [asked, served] : numbers) {
            TmxFrame* frame = tmx_get_frame(clip, asked);
            ASSERT_NE(frame, nullptr) << tmx_error();
            const tmx_test::FormatShape shape = tmx_test::format_shape(code);
            for (int32_t p = 0; p < 3; ++p) {
                const int32_t w = p ? 66 >> shape.sub_w : 66;
                const int32_t h = p ? 34 >> shape.sub_h : 34;
                EXPECT_EQ(tmx_frame_stride(frame, p) % 64, 0);
                EXPECT_GE(tmx_frame_stride(frame, p), int64_t(w) * shape.bytes);
                // The last sample of the last row is reached through the whole stride, so a wrong
                // stride, plane or frame number is likely to change it.
                EXPECT_EQ(sample_at(frame, code, p, w - 1, h - 1),
                          tmx_test::pattern(code, served, p, w - 1, h - 1));
            }
            EXPECT_EQ(tmx_frame_data(frame, 3), nullptr);
            EXPECT_EQ(tmx_frame_data(frame, -1), nullptr);
            EXPECT_EQ(tmx_frame_stride(frame, -1), 0);
            EXPECT_EQ(tmx_frame_stride(frame, 3), 0);
            tmx_frame_free(frame);
        }
    }
    // Null is accepted by all three release functions, so cleanup code need not test for it.
    tmx_frame_free(nullptr);
    tmx_clip_free(nullptr);
    tmx_destroy(nullptr);
}

TEST_F(Interface, AFailingSourceIsReportedAndAskedAgain) {
    source.fail_frame = 1;
    TmxClip* clip = keep(source.make(core));
    tmx_clip_set_end(clip, 0); // no prefetching: every call below is our own request
    EXPECT_EQ(tmx_get_frame(clip, 1), nullptr);
    EXPECT_STREQ(tmx_error(), "the source callback failed");
    EXPECT_EQ(tmx_error_callback(), 1);
    EXPECT_EQ(tmx_get_frame(clip, 1), nullptr);
    EXPECT_EQ(source.calls_for(1), 2); // failed frames are not cached

    // Several stages downstream the flag still names the caller's callback.
    TmxClip* smoothed = smooth(clip, nullptr, "{rate:{num:4,den:1}}", 1);
    ASSERT_NE(smoothed, nullptr) << tmx_error();
    EXPECT_EQ(tmx_get_frame(smoothed, 2), nullptr);
    EXPECT_STREQ(tmx_error(), "the source callback failed");
    EXPECT_EQ(tmx_error_callback(), 1);

    // A plugin's failure is not the caller's.
    TmxClip* failing = smooth(clip, nullptr, "{framefail:0}", 0);
    ASSERT_NE(failing, nullptr);
    EXPECT_EQ(tmx_get_frame(failing, 0), nullptr);
    EXPECT_STREQ(tmx_error(), "the test blend failed at frame 0");
    EXPECT_EQ(tmx_error_callback(), 0);
}

TEST_F(Interface, ThePrefetchEndIsClampedToTheClip) {
    PatternSource& ten = new_source(0, 64, 32, 10);
    PatternSource& ten_again = new_source(0, 64, 32, 10);
    TmxClip* none = keep(ten.make(core));
    TmxClip* all = keep(ten_again.make(core));
    tmx_clip_set_end(none, -5);  // 0: nothing past frame 0
    tmx_clip_set_end(all, 1000); // the last frame
    for (TmxClip* clip : {none, all}) {
        TmxFrame* frame = tmx_get_frame(clip, 0);
        ASSERT_NE(frame, nullptr);
        tmx_frame_free(frame);
    }
    drain(); // the clips still want their prefetched frames, so those are made
    // The lists also fix order and repeats. One request for frame 0 prefetches two frames more, so
    // the second source stops at frame 2 although its end was clamped to frame 9.
    EXPECT_EQ(ten.all_calls(), std::vector<int32_t>{0});
    EXPECT_EQ(ten_again.all_calls(), (std::vector<int32_t>{0, 1, 2}));
}

TEST_F(Interface, TheChainCallsSuperAnalyseSmoothFps) {
    TmxClip* input = keep(source.make(core));
    ASSERT_NE(smooth(input, nullptr, nullptr, 0), nullptr) << tmx_error();
    const std::string clip = "64x32x2";
    // The test Super hands out 0x101 as its data and Analyse the next number, 0x102. The log
    // prints them in decimal, as 257 and 258.
    const std::string sdata = std::to_string(0x101);
    const std::string vdata = std::to_string(0x102);
    // Null options reach the plugins as "{}". No frame has been requested yet, so making the clip
    // is enough to run the whole chain.
    EXPECT_EQ(
        calls_in_log(),
        (std::vector<std::string>{
            "1:Super(clip=" + clip + ",opt={}) => clip",
            "1:Analyse(clip=" + clip + ",sdata=" + sdata + ",src=" + clip + ",opt={}) => clip",
            "2:SmoothFps(clip=" + clip + ",super=" + clip + ",sdata=" + sdata + ",vectors=" + clip +
                ",vdata=" + vdata + ",opt={}) => clip",
        }));
}

TEST_F(Interface, AHalvedChainDoublesTheVectorsAndRebuildsTheFullSizeSuper) {
    TmxClip* input = keep(source.make(core));
    // The gpu field is the value that the chain should carry into the second Super. That call gets
    // only pel:1 and this gpu: lean is dropped, and pel is written even where the caller gave
    // none.
    const struct {
        const char* super_options;
        int64_t gpu;
    } cases[] = {{"{gpu:1,pel:1,lean:true}", 1}, {"{gpu:0,pel:1}", 0}, {"{gpu:3}", 3}};
    for (auto [options, gpu] : cases) {
        // The log keeps growing, so each case starts from an empty one to make the exact
        // comparison possible.
        svp_test::clear_log();
        ASSERT_NE(keep(tmx_smooth_fps(core, input, options, "{gpu:1,exact:false}", "{algo:13}", 1)),
                  nullptr)
            << tmx_error();
        // The test Super puts the gpu value above bit 48 of its data, which shows which options it
        // received. With gpu 0 this is 257.
        const int64_t d1 = (gpu << 48) | 0x101;
        // Analyse returns the Super's value plus one, and DoubleVectors doubles that: with gpu 0,
        // 258 becomes 516. SmoothFps must get the doubled number although its vectors clip is
        // still half size.
        const int64_t vd = (d1 + 1) * 2;
        const std::string full = "64x32x2", half = "32x16x2";
        EXPECT_EQ(
            calls_in_log(),
            (std::vector<std::string>{
                "1:Halve(clip=" + full + ") => clip",
                "1:Super(clip=" + half + ",opt=" + options + ") => clip",
                "1:Analyse(clip=" + half + ",sdata=" + std::to_string(d1) + ",src=" + half +
                    ",opt={gpu:1,exact:false}) => clip",
                "1:DoubleVectors(clip=" + half + ",vdata=" + std::to_string(d1 + 1) + ") => clip",
                "1:Super(clip=" + full + ",opt={pel:1,gpu:" + std::to_string(gpu) + "}) => clip",
                "2:SmoothFps(clip=" + full + ",super=" + full + ",sdata=" + std::to_string(d1) +
                    ",vectors=" + half + ",vdata=" + std::to_string(vd) + ",opt={algo:13}) => clip",
            }));
    }
}

TEST_F(Interface, InBetweenFramesAreTheBlendOfTheirNeighbours) {
    // These three formats all have half-size chroma; 0 stores one byte per sample, 2 and 3 store
    // two.
    for (uint32_t code : {0u, 2u, 3u}) {
        SCOPED_TRACE(code);
        TmxClip* input = new_source(code, 64, 64, 2).make(core);
        TmxClip* smoothed =
            tmx_smooth_fps(core, input, "{gpu:1}", nullptr, "{rate:{num:4,den:1},algo:13}", 1);
        tmx_clip_free(input); // the smoothed clip keeps its own reference
        ASSERT_NE(smoothed, nullptr) << tmx_error();
        TmxClipInfo info{};
        tmx_clip_info(smoothed, &info);
        EXPECT_EQ(info.format, code);
        // Two source frames at four times the rate give (2 - 1) * 4 + 1 = 5 frames, as nothing
        // follows the last source frame, and 30 frames a second become 120.
        EXPECT_EQ(info.frames, 5);
        EXPECT_EQ(info.fps_num, 120);
        EXPECT_EQ(info.fps_den, 1);
        for (int32_t k = 0; k < 5; ++k) {
            TmxFrame* frame = tmx_get_frame(smoothed, k);
            ASSERT_NE(frame, nullptr) << tmx_error();
            // Frame k lies j quarters of the way from source frame i to the next. Frame 3 has i =
            // 0 and j = 3; frame 4 has i = 1 and j = 0, an untouched source frame, so no frame 2
            // is needed.
            const uint32_t i = uint32_t(k) / 4, j = uint32_t(k) % 4;
            const tmx_test::FormatShape shape = tmx_test::format_shape(code);
            // Counted rather than checked one by one, so that a bad frame gives one failure and
            // not up to 6144.
            int mismatches = 0;
            for (int32_t p = 0; p < 3; ++p) {
                const int32_t w = p ? 64 >> shape.sub_w : 64, h = p ? 64 >> shape.sub_h : 64;
                for (int32_t y = 0; y < h; ++y)
                    for (int32_t x = 0; x < w; ++x) {
                        const uint32_t a = tmx_test::pattern(code, int32_t(i), p, x, y);
                        const uint32_t want =
                            j == 0 ? a
                                   : svp_test::blend_sample(
                                         a, tmx_test::pattern(code, int32_t(i) + 1, p, x, y), j, 4);
                        mismatches += sample_at(frame, code, p, x, y) != want;
                    }
            }
            EXPECT_EQ(mismatches, 0) << "frame " << k;
            tmx_frame_free(frame);
        }
        tmx_clip_free(smoothed);
    }
}

TEST_F(Interface, TheBlendFunctionReadsItsWeightsAsOneArray) {
    TmxClip* input = keep(source.make(core));
    const double weights[] = {0.25, 0.5, 0.25};
    TmxClip* blended =
        keep(tmx_smooth_fps_blend(core, input, nullptr, nullptr, "{}", 0, weights, 3, 60, 1, 1.5));
    ASSERT_NE(blended, nullptr) << tmx_error();
    // With a count of 0 the weights key is left out, even though the pointer is valid. A gamma of
    // 0 is still passed, and the rate 48/2 is not reduced.
    TmxClip* unweighted =
        keep(tmx_smooth_fps_blend(core, input, nullptr, nullptr, "{}", 0, weights, 0, 48, 2, 0.0));
    ASSERT_NE(unweighted, nullptr) << tmx_error();
    const std::vector<std::string> lines = log_with_prefix(calls_in_log(), "SmoothFpsBlend");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(",opt={},weights=[0.25,0.5,0.25],fpsnum=60,fpsden=1,gamma=1.5)"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(",opt={},fpsnum=48,fpsden=2,gamma=0)"), std::string::npos) << lines[1];
    // The source runs at 30 frames a second, so 60/1 here comes from the call's own arguments.
    TmxClipInfo info{};
    tmx_clip_info(blended, &info);
    EXPECT_EQ(info.fps_num, 60);
    EXPECT_EQ(info.fps_den, 1);
}

TEST_F(Interface, OptionalNumbersAreLeftOutUnlessAtLeastZero) {
    TmxClip* input = keep(source.make(core));
    TmxClip* other = keep(source.make(core));
    // NaN fails every comparison: a test for "at least zero" leaves it out as required, while one
    // for "below zero" would let it through to the plugin.
    const double nan = std::nan("");
    ASSERT_NE(keep(tmx_layer(core, input, nullptr, nullptr, 0, 0.0)), nullptr) << tmx_error();
    ASSERT_NE(keep(tmx_layer(core, input, nullptr, nullptr, 0, -1.0)), nullptr);
    ASSERT_NE(keep(tmx_layer(core, input, nullptr, nullptr, 0, nan)), nullptr);
    // The three numbers are limit, edge and tolerance, each left out on its own. Here only edge is
    // passed; the next call passes limit and tolerance, the latter as a real 0.
    ASSERT_NE(keep(tmx_still(core, input, other, -1.0, 0.5, -1.0)), nullptr) << tmx_error();
    ASSERT_NE(keep(tmx_still(core, input, other, 2.0, nan, 0.0)), nullptr);
    TmxClip* layer = keep(tmx_layer(core, input, nullptr, nullptr, 0, 3.0));
    ASSERT_NE(layer, nullptr);
    ASSERT_NE(keep(tmx_peel(core, input, layer)), nullptr) << tmx_error();
    ASSERT_NE(keep(tmx_unpeel(core, input, other, layer)), nullptr) << tmx_error();

    const std::string vectors = ",vectors=64x32x2,vdata=" + std::to_string(0x102);
    const std::vector<std::string> layers = log_with_prefix(calls_in_log(), "2:Layer");
    EXPECT_EQ(layers, (std::vector<std::string>{
                          "2:Layer(clip=64x32x2" + vectors + ",limit=0) => clip",
                          "2:Layer(clip=64x32x2" + vectors + ") => clip",
                          "2:Layer(clip=64x32x2" + vectors + ") => clip",
                          "2:Layer(clip=64x32x2" + vectors + ",limit=3) => clip",
                      }));
    EXPECT_EQ(log_with_prefix(calls_in_log(), "2:Still"),
              (std::vector<std::string>{
                  "2:Still(clip=64x32x2,source=64x32x2,edge=0.5) => clip",
                  "2:Still(clip=64x32x2,source=64x32x2,limit=2,tolerance=0) => clip",
              }));
    // The lower-case needle finds Unpeel but not Peel, whose capital letter keeps it out; Peel is
    // looked up separately below.
    EXPECT_EQ(log_with_prefix(calls_in_log(), "peel"),
              (std::vector<std::string>{
                  "2:Unpeel(clip=64x32x2,source=64x32x2,layer=64x32x2) => clip",
              }));
    EXPECT_EQ(log_with_prefix(calls_in_log(), "2:Peel"),
              (std::vector<std::string>{"2:Peel(clip=64x32x2,layer=64x32x2) => clip"}));
}

TEST_F(Interface, ANameRegisteredTwiceReachesTheFirstPlugin) {
    TmxClip* input = keep(source.make(core));
    // Halving makes the chain call Super twice, once for the small clip and once for the full
    // size, so both lookups of the name are covered.
    ASSERT_NE(smooth(input, nullptr, nullptr, 1), nullptr) << tmx_error();
    const std::vector<std::string> supers = log_with_prefix(svp_test::read_log(), "Super(");
    ASSERT_EQ(supers.size(), 2u);
    // rfind with position 0 tests only the start of the line, so this asks whether plugin 1 took
    // the call.
    for (const std::string& line : supers) EXPECT_EQ(line.rfind("1:Super(", 0), 0u) << line;
}

TEST_F(Interface, AnInitThatSetsAnErrorLeavesNoClip) {
    TmxClip* input = keep(source.make(core));
    EXPECT_EQ(smooth(input, nullptr, "{initerror:1}", 0), nullptr);
    EXPECT_STREQ(tmx_error(), svp_test::kInitRefused);
    const std::vector<std::string> log = svp_test::read_log();
    // The plugin was called just once, and the log records that it ended without a clip: the error
    // is found after the filter has been set up.
    EXPECT_EQ(log_with_prefix(log, "2:SmoothFps").size(), 1u);
    EXPECT_NE(log_with_prefix(log, "2:SmoothFps")[0].find("=> no clip"), std::string::npos);
    // The refused filter's node was released at once, freeing its instance.
    EXPECT_EQ(log_with_prefix(log, "2:free(SmoothFps)").size(), 1u);
}

TEST_F(Interface, PluginFailuresEndTheChainWithTheirText) {
    TmxClip* input = keep(source.make(core));
    const struct {
        const char* super_options;
        int32_t halve;
        const char* error;
        // The failing call is counted too. Unhalved, Super comes first, giving 1; halved, Halve
        // runs before it, giving 2. A larger count would mean the chain went on after the failure.
        size_t calls; // how far the chain got
    } cases[] = {
        {"{fail:1}", 0, svp_test::kSuperRefused, 1},
        {"{fail:1}", 1, svp_test::kSuperRefused, 2},
        {"{nodata:1}", 0, "the plugin returned no clip", 1},
        {"{nodata:1}", 1, "the plugin returned no clip", 2},
    };
    for (const auto& c : cases) {
        svp_test::clear_log();
        EXPECT_EQ(smooth(input, c.super_options, nullptr, c.halve), nullptr);
        EXPECT_STREQ(tmx_error(), c.error);
        EXPECT_EQ(tmx_error_callback(), 0);
        EXPECT_EQ(calls_in_log().size(), c.calls);
    }
    // A layer's chain fails the same way before Layer is called.
    EXPECT_EQ(keep(tmx_layer(core, input, "{nodata:1}", nullptr, 0, 1.0)), nullptr);
    EXPECT_STREQ(tmx_error(), "the plugin returned no clip");
}

TEST_F(Interface, ARefusedGpuFailsTheGpuChainButNotTheCpuOne) {
    TmxClip* input = keep(source.make(core));
    // Each bit of the mask refuses one gpu value: 1 << 1 refuses gpu 1, and 1 << 0 below refuses
    // gpu 0.
    ASSERT_TRUE(svp_test::refuse_super(1 << 1));
    EXPECT_EQ(smooth(input, "{gpu:1,pel:1,lean:true}", "{rate:{num:2,den:1}}", 1), nullptr);
    EXPECT_STREQ(tmx_error(), svp_test::kProcessorRefused);
    EXPECT_NE(smooth(input, "{gpu:0,pel:1}", "{rate:{num:2,den:1}}", 1), nullptr) << tmx_error();
    ASSERT_TRUE(svp_test::refuse_super(1 << 0));
    EXPECT_EQ(smooth(input, "{pel:1}", nullptr, 0), nullptr); // no gpu key counts as 0
    EXPECT_STREQ(tmx_error(), svp_test::kProcessorRefused);
    // An empty mask refuses nothing. The same gpu options that failed at first now work, so an
    // earlier refusal is not remembered.
    ASSERT_TRUE(svp_test::refuse_super(0));
    EXPECT_NE(smooth(input, "{gpu:1,pel:1,lean:true}", nullptr, 1), nullptr) << tmx_error();
}

TEST_F(Interface, FilterFrameFailuresReachTheCallerAndAreNotCached) {
    TmxClip* input = keep(source.make(core));
    const struct {
        const char* options;
        const char* error;
    } cases[] = {
        {"{framefail:1}", "the test blend failed at frame 1"},
        {"{noframe:1}", "the filter returned no frame"},
        {"{unrequested:1}", "a filter read a frame that it did not request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        TmxClip* clip = smooth(input, nullptr, c.options, 0);
        ASSERT_NE(clip, nullptr) << tmx_error();
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(tmx_get_frame(clip, 1), nullptr);
            EXPECT_STREQ(tmx_error(), c.error);
            EXPECT_EQ(tmx_error_callback(), 0);
        }
        TmxFrame* other = tmx_get_frame(clip, 0);
        EXPECT_NE(other, nullptr) << tmx_error();
        tmx_frame_free(other);
    }
}

// Callbacks for a map whose frame n is the mean of input frames n and n + 1. The plane sizes are
// fixed for 64x64 in format 0, so the clip description given with them must match.
struct Averager {
    // Writes the wanted input numbers and returns how many there are; render receives the frames
    // in this same order.
    static int32_t request(void*, int32_t n, int32_t* frames) {
        frames[0] = n;
        frames[1] = n + 1;
        return 2;
    }
    static int32_t render(void* user, int32_t, TmxFrame* const* inputs, int32_t count,
                          uint8_t** planes, int64_t* strides) {
        // A non-zero result reports failure. The count is checked before either input is read.
        if (static_cast<Averager*>(user)->fail || count != 2) return 1;
        for (int p = 0; p < 3; ++p) {
            const int32_t rows = p ? 32 : 64, bytes = p ? 32 : 64;
            for (int32_t y = 0; y < rows; ++y)
                for (int32_t x = 0; x < bytes; ++x)
                    planes[p][strides[p] * y + x] = uint8_t(
                        (tmx_frame_data(inputs[0], p)[tmx_frame_stride(inputs[0], p) * y + x] +
                         tmx_frame_data(inputs[1], p)[tmx_frame_stride(inputs[1], p) * y + x]) /
                        2);
        }
        return 0;
    }
    // Render jobs read this on pool threads without a lock, so it is set before the clip that uses
    // it is made.
    bool fail = false;
};

TEST_F(Interface, AMapReadsASmoothedClipAndPassesItsErrorsOn) {
    TmxClip* input = keep(new_source(0, 64, 64, 2).make(core));
    TmxClip* smoothed = smooth(input, nullptr, "{rate:{num:2,den:1},framefail:2}", 1);
    ASSERT_NE(smoothed, nullptr) << tmx_error();
    static Averager averager; // render jobs may still run after the test body
    // The object is static and keeps its value when the test is repeated, so the flag is set each
    // time.
    averager.fail = false;
    // Doubling two source frames gives (2 - 1) * 2 + 1 = 3 frames at 60 a second, and the map
    // describes its output the same way.
    TmxClipInfo info{0, 64, 64, 0, 60, 1, 3, 0};
    TmxClip* mapped = keep(
        tmx_map(core, &info, smoothed, &Averager::request, &Averager::render, nullptr, &averager));
    ASSERT_NE(mapped, nullptr) << tmx_error();

    TmxFrame* frame = tmx_get_frame(mapped, 0); // frames 0 and 1 of the smoothed clip
    ASSERT_NE(frame, nullptr) << tmx_error();
    // At x = 5, y = 7 the pattern gives 26 in source frame 0 and 66 in frame 1. The smoothed
    // clip's frame 1 is their blend, and the map then averages it with 26, rounding down.
    const uint32_t a = tmx_test::pattern(0, 0, 0, 5, 7);
    const uint32_t mid = svp_test::blend_sample(a, tmx_test::pattern(0, 1, 0, 5, 7), 1, 2);
    EXPECT_EQ(sample_at(frame, 0, 0, 5, 7), (a + mid) / 2);
    tmx_frame_free(frame);

    EXPECT_EQ(tmx_get_frame(mapped, 1), nullptr); // needs the failing frame 2
    EXPECT_STREQ(tmx_error(), "the test blend failed at frame 2");
    // The map has callbacks of the caller's, but the failure came from a plugin further up, so the
    // flag stays 0.
    EXPECT_EQ(tmx_error_callback(), 0);

    // A second object, because jobs of the first map may still be reading the other one.
    static Averager failing;
    failing.fail = true;
    TmxClip* refused = keep(
        tmx_map(core, &info, smoothed, &Averager::request, &Averager::render, nullptr, &failing));
    ASSERT_NE(refused, nullptr) << tmx_error();
    EXPECT_EQ(tmx_get_frame(refused, 0), nullptr);
    EXPECT_STREQ(tmx_error(), "the render callback failed");
    EXPECT_EQ(tmx_error_callback(), 1);
}

TEST_F(Interface, TheThreadSettingReachesEveryPluginInLoadOrder) {
    tmx_set_threads(5);
    tmx_set_threads(-3);
    tmx_set_threads(0);
    // A negative count becomes 0, and each call is passed on even when the value has not changed,
    // hence 0 twice for each plugin.
    EXPECT_EQ(log_with_prefix(svp_test::read_log(), "threads("),
              (std::vector<std::string>{"1:threads(5)", "2:threads(5)", "1:threads(0)",
                                        "2:threads(0)", "1:threads(0)", "2:threads(0)"}));
}

TEST_F(Interface, DestroyingTheLastCoreStopsThePoolBeforeTheStopHooks) {
    tmx_set_threads(3);
    TmxCore* second = tmx_create("C:\\another\\folder"); // reuses the one load
    ASSERT_NE(second, nullptr) << tmx_error();
    PatternSource& pair = new_source(0, 64, 64, 8);
    // These clips are not kept, because the source's release is checked below and can run only
    // when the last reference is gone.
    TmxClip* input = pair.make(second);
    TmxClip* smoothed = tmx_smooth_fps(second, input, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(smoothed, nullptr) << tmx_error();
    // Without options the rate doubles, so eight source frames give (8 - 1) * 2 + 1 = 15.
    for (int32_t k = 0; k < 15; ++k) {
        TmxFrame* frame = tmx_get_frame(smoothed, k);
        ASSERT_NE(frame, nullptr) << tmx_error();
        tmx_frame_free(frame);
    }
    tmx_clip_free(smoothed);
    tmx_clip_free(input);

    tmx_destroy(core); // another core is alive: nothing stops
    core = nullptr;
    EXPECT_TRUE(log_with_prefix(svp_test::read_log(), "stop(").empty());
    tmx_destroy(second);
    EXPECT_EQ(log_with_prefix(svp_test::read_log(), "stop("),
              (std::vector<std::string>{"1:stop(running=0)", "2:stop(running=0)"}));
    // Every worker the source ran on has exited.
    for (HANDLE thread : pair.threads) EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    EXPECT_EQ(pair.freed, 1);
    // The thread setting outlives the core, so it is put back to 0 for the tests that follow, and
    // TearDown gets a new core.
    tmx_set_threads(0);
    core = tmx_create(nullptr);
}

TEST_F(Interface, ClipsAndFramesOutliveTheCore) {
    TmxClip* input = source.make(core);
    TmxClip* smoothed = tmx_smooth_fps(core, input, nullptr, nullptr, nullptr, 1);
    ASSERT_NE(smoothed, nullptr) << tmx_error();
    tmx_clip_free(input);
    TmxFrame* first = tmx_get_frame(smoothed, 0);
    ASSERT_NE(first, nullptr);
    tmx_destroy(core);
    core = nullptr;

    TmxFrame* middle = tmx_get_frame(smoothed, 1); // starts the pool again
    ASSERT_NE(middle, nullptr) << tmx_error();
    // Frame 1 at double rate is halfway between source frames 0 and 1, whose samples at x = 9, y =
    // 4 are 21 and 61. It was made with no core alive.
    const uint32_t want = svp_test::blend_sample(tmx_test::pattern(0, 0, 0, 9, 4),
                                                 tmx_test::pattern(0, 1, 0, 9, 4), 1, 2);
    EXPECT_EQ(sample_at(middle, 0, 0, 9, 4), want);
    tmx_clip_free(smoothed);
    // Read after both the core and the clip are gone: a frame holds its own pixels until it is
    // freed.
    EXPECT_EQ(sample_at(first, 0, 0, 3, 3), tmx_test::pattern(0, 0, 0, 3, 3));
    tmx_frame_free(first);
    tmx_frame_free(middle);
    core = tmx_create(nullptr);
    tmx_destroy(core); // the last core again: drains the restarted pool
    core = tmx_create(nullptr);
    // Exactly one release: the source is let go once the clips are freed and the restarted pool
    // has finished its jobs.
    EXPECT_EQ(source.freed, 1);
}

} // namespace
