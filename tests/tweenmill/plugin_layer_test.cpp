// The plugin layer's own rules: plugin paths, the interface table, calls by
// name and the chain's reading of results, with in-process stand-in functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/tweenmill/test_support.h"
#include "tweenmill/api_table.h"
#include "tweenmill/last_error.h"
#include "tweenmill/motion_chain.h"
#include "tweenmill/plugin_call.h"
#include "tweenmill/plugin_loader.h"

namespace tweenmill {
namespace {

// Exercises the plugin layer inside the test process: joining a folder and a file name, laying out
// the function table, calling functions by name, building the motion chain and storing the last
// error. The call and chain cases use scripted functions that answer through PropMap and note most
// of their calls in a static list. That list and the switch for a float result are shared state,
// so the fixture resets them and registers the functions again before each case.
TEST(PluginPath, FollowsThePlatformJoiningRules) {
    const struct {
        std::optional<std::wstring> folder;
        const wchar_t* path;
    } cases[] = {
        {std::nullopt, L"svpflow1_vs.dll"},
        {L"", L"svpflow1_vs.dll"},
        {LR"(C:\plugins)", LR"(C:\plugins\svpflow1_vs.dll)"},
        {LR"(C:\plugins\)", LR"(C:\plugins\svpflow1_vs.dll)"},
        {LR"(C:\plugins/)", LR"(C:\plugins/svpflow1_vs.dll)"},
        {LR"(plugins)", LR"(plugins\svpflow1_vs.dll)"},
        {L"C:", L"C:svpflow1_vs.dll"},
        {L"d:", L"d:svpflow1_vs.dll"},
        {LR"(C:\)", LR"(C:\svpflow1_vs.dll)"},
        {LR"(\\server\share)", LR"(\\server\share\svpflow1_vs.dll)"},
        {LR"(\\?\C:\plugins)", LR"(\\?\C:\plugins\svpflow1_vs.dll)"},
        {LR"(\\?\C:\plugins\)", LR"(\\?\C:\plugins\svpflow1_vs.dll)"},
        {LR"(\\?\C:\plugins/)", LR"(\\?\C:\plugins/\svpflow1_vs.dll)"},
        {LR"(\\?\C:)", LR"(\\?\C:\svpflow1_vs.dll)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plugin_path(c.folder, L"svpflow1_vs.dll"), c.path)
            << (c.folder ? std::string(c.folder->begin(), c.folder->end()) : "none");
}

TEST(ApiTable, OffersTheListedOperationsAndTheStubEverywhereElse) {
    const PluginApi* api = make_api_table();
    EXPECT_EQ(api, make_api_table());
    EXPECT_EQ(api, plugin_api());
    // Slot numbers in ascending order, as the table builder must list them. A slot's byte offset
    // is its number times the 8-byte pointer size, so slot 57 lies at 456.
    const std::vector<int> offered = {2,  6,  7,  9,  10, 17, 18, 20, 22, 26, 27, 30,
                                      31, 32, 38, 39, 43, 44, 49, 50, 51, 52, 53, 57};
    // This has to be an ASSERT, since the loop below indexes the built table by the length of the
    // expected list.
    ASSERT_EQ(build_api_table().size(), offered.size());
    for (size_t i = 0; i < offered.size(); ++i)
        EXPECT_EQ(build_api_table()[i].offset, size_t(offered[i]) * 8);
    void* stub = reinterpret_cast<void*>(&fail_fast_stub);
    for (int slot = 0; slot < kPluginApiSlotCount; ++slot) {
        const bool is_offered = std::find(offered.begin(), offered.end(), slot) != offered.end();
        // One comparison checks both directions: an offered slot must not hold the stub, and each
        // remaining slot must hold it.
        EXPECT_EQ(api->slots[slot] == stub, !is_offered) << "slot " << slot;
        EXPECT_NE(api->slots[slot], nullptr);
    }
    auto preset = reinterpret_cast<GetFormatPresetOp>(api->slots[kSlotGetFormatPreset]);
    // An unknown id gives null, while asking twice for one id must give the same pointer.
    EXPECT_EQ(preset(3000011 + 100, nullptr), nullptr);
    EXPECT_EQ(preset(3000010, nullptr), preset(3000010, nullptr));
}

// Stand-in plugin functions that answer through the host's own map type.
struct Scripted {
    static inline std::vector<std::string> calls;
    // Makes the scripted Super return "data" as a float, so the key is present but of the wrong
    // kind.
    static inline bool data_as_float = false;

    // The width tells the clips apart: Super returns 32, Analyse 16, SmoothFps 64 and the refusing
    // function 8. The frame callback just returns 0 and writes no picture.
    static Ref<Node> some_clip(int32_t width) {
        return make_source_node(
            make_core_record(nullptr), testing::small_info(2, width),
            [](void*, int32_t, uint8_t**, int64_t*) { return int32_t(0); }, nullptr, nullptr);
    }
    static void super(const PropMap* in, PropMap* out, void*, PluginCore*, const PluginApi*) {
        calls.push_back(std::string("Super ") + in->get_data("opt", 0, nullptr));
        out->append_node("clip", some_clip(32));
        if (data_as_float)
            out->append_float("data", 1.0);
        else
            out->append_int("data", 7);
    }
    // Logging the received sdata shows that the chain passed on Super's integer, 7.
    static void analyse(const PropMap* in, PropMap* out, void*, PluginCore*, const PluginApi*) {
        calls.push_back("Analyse " + std::to_string(in->get_int("sdata", 0, nullptr)));
        out->append_node("clip", some_clip(16));
        out->append_int("data", 9);
    }
    static void smooth(const PropMap*, PropMap* out, void*, PluginCore*, const PluginApi*) {
        calls.push_back("SmoothFps");
        out->append_node("clip", some_clip(64));
    }
    // Sets an error after adding a clip, so a caller has to let the error win over a result that
    // looks usable.
    static void refuse(const PropMap*, PropMap* out, void*, PluginCore*, const PluginApi*) {
        calls.push_back("refuse");
        out->append_node("clip", some_clip(8));
        out->set_error("refused by the second");
    }
    // Uses the right key with an integer in it, so checking that "clip" exists is not enough.
    static void clipless(const PropMap*, PropMap* out, void*, PluginCore*, const PluginApi*) {
        out->append_int("clip", 3);
    }
};

class PluginCalls : public ::testing::Test {
protected:
    void SetUp() override {
        Scripted::calls.clear();
        Scripted::data_as_float = false;
        // The order and the names are part of the tests: the second "Super" refuses and must stay
        // unreached, "SmoothFpsX" extends a real name, and Halve is left out on purpose for the
        // halving case.
        functions.entries = {{"Super", &Scripted::super},      {"Analyse", &Scripted::analyse},
                             {"SmoothFps", &Scripted::smooth}, {"Super", &Scripted::refuse},
                             {"Refuse", &Scripted::refuse},    {"Clipless", &Scripted::clipless},
                             {"SmoothFpsX", &Scripted::refuse}};
        core = make_core_record(&functions);
        input = Scripted::some_clip(64);
    }
    // Declared before the core, which is made from its address. Members are destroyed in reverse
    // order, so the list is still there when the fixture lets go of the core.
    FunctionList functions;
    Ref<CoreRecord> core;
    Ref<Node> input;
};

TEST_F(PluginCalls, NamesMatchExactlyAndTheFirstRegistrationWins) {
    PropMap args;
    args.append_data("opt", "{}");
    EXPECT_TRUE(call_plugin_function(*core, "Super", args).map);
    EXPECT_EQ(Scripted::calls, std::vector<std::string>{"Super {}"});
    // A prefix, another letter case, a trailing space and an empty name must each fail to match.
    for (const char* name : {"Smooth", "smoothfps", "SmoothFps ", ""}) {
        PluginCallResult missing = call_plugin_function(*core, name, args);
        EXPECT_FALSE(missing.map);
        EXPECT_EQ(missing.error, "the function is not in the loaded plugins") << name;
    }
    PluginCallResult refused = call_plugin_function(*core, "Refuse", args);
    EXPECT_FALSE(refused.map);
    EXPECT_EQ(refused.error, "refused by the second");
}

TEST_F(PluginCalls, AChainStopsAtAResultWithoutItsIntegerData) {
    // Super's float "data" ends the chain, and the call list proves that Analyse did not run. The
    // null options reach Super as "{}".
    Scripted::data_as_float = true;
    ArgumentMap chain = build_motion_chain(*core, input, nullptr, nullptr, nullptr, false);
    EXPECT_FALSE(chain.map);
    EXPECT_EQ(chain.error, kPluginReturnedNoClip);
    EXPECT_EQ(Scripted::calls, std::vector<std::string>{"Super {}"});

    Scripted::calls.clear();
    Scripted::data_as_float = false;
    // The last argument asks for halving first. As Halve is not registered, the chain fails before
    // Super is called.
    ArgumentMap halved = build_motion_chain(*core, input, "{x}", nullptr, nullptr, true);
    EXPECT_FALSE(halved.map);
    EXPECT_EQ(halved.error, "the function is not in the loaded plugins"); // no Halve here
    EXPECT_TRUE(Scripted::calls.empty());
}

TEST_F(PluginCalls, TheFinalMapCarriesTheStagesInOrder) {
    ArgumentMap chain = build_motion_chain(*core, input, "{s}", "{a}", nullptr, false);
    ASSERT_TRUE(chain.map) << chain.error;
    std::vector<std::string> keys;
    for (const PropEntry& e : chain.map->entries()) keys.push_back(e.key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"clip", "super", "sdata", "vectors", "vdata", "opt"}));
    // The final "clip" is the caller's input, not a clip made by a stage; sdata comes from Super
    // and vdata from Analyse. The null third option text turns into "{}".
    EXPECT_EQ(chain.map->find("clip")->node, input);
    EXPECT_EQ(chain.map->get_int("sdata", 0, nullptr), 7);
    EXPECT_EQ(chain.map->get_int("vdata", 0, nullptr), 9);
    EXPECT_STREQ(chain.map->get_data("opt", 0, nullptr), "{}");
    EXPECT_EQ(Scripted::calls, (std::vector<std::string>{"Super {s}", "Analyse 7"}));
}

TEST_F(PluginCalls, AResultWithoutAClipNodeGivesNoClip) {
    // Clears the stored text, so the message checked next must come from this call.
    set_last_error("");
    auto args = std::make_unique<PropMap>();
    EXPECT_EQ(invoke_to_clip(*core, "Clipless", {std::move(args), {}}), nullptr);
    EXPECT_STREQ(last_error(), kPluginReturnedNoClip);
    EXPECT_EQ(invoke_to_clip(*core, "Refuse", {std::make_unique<PropMap>(), {}}), nullptr);
    EXPECT_STREQ(last_error(), "refused by the second");
    // Arguments that already failed to build carry a null map and a text, and that text becomes
    // the last error.
    EXPECT_EQ(invoke_to_clip(*core, "SmoothFps", {nullptr, "built badly"}), nullptr);
    EXPECT_STREQ(last_error(), "built badly");

    Clip* clip = invoke_to_clip(*core, "SmoothFps", {std::make_unique<PropMap>(), {}});
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->node->info.width, 64);
    EXPECT_EQ(clip->prefetch_end, 1);
    EXPECT_EQ(clip->cursor, 0);
    // The returned Clip belongs to the caller, who has to delete it.
    delete clip;
}

TEST(LastError, ATextWithANulByteIsStoredEmpty) {
    set_last_error("first");
    EXPECT_STREQ(last_error(), "first");
    // The explicit length of 3 is needed; without it the view would stop at the NUL byte and hold
    // just "a".
    set_last_error(std::string_view("a\0b", 3));
    EXPECT_STREQ(last_error(), "");
    set_last_error("the render callback failed");
    EXPECT_TRUE(last_error_is_callback());
    // One extra character is enough to make the check false, so the whole text has to match.
    set_last_error("the render callback failed!");
    EXPECT_FALSE(last_error_is_callback());
}

} // namespace
} // namespace tweenmill
