// Tutorial messages rebuilt around the player's bindings, from messages
// built here the way the game's table holds them, and the names and input
// queries the prompts use.
#include "guest/guest_functions.h"
#include "nx/plat/controls_edit.h"
#include "nx/plat/input_activity.h"
#include "nx/plat/prompt_input.h"
#include "nx/plat/tutorial.h"
#include "nx/settings/settings.h"
#include "tests/nx/plat/plat_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nx::plat {
namespace {

namespace st = nx::settings;

// Builds tutorial messages as 16-bit units in memory and passes their addresses to
// rewrite_tutorial_message, which returns either the same address or that of a rebuilt message.
// Rebuilt messages lie in a ring of eight per thread, so a result holds only until eight more
// calls on that thread. Other tests skip the message and go from take_tutorial_bindings to
// tutorial_sentence, then split text from marks. The device layout, settings and input flags are
// shared by the process, so the fixture sets them before each test and set_layout must come before
// bind.
std::u16string wide(const std::string& text) {
    std::u16string out;
    // A line break inside a message is a zero unit. The unsigned cast keeps characters above 127
    // from turning into units like 0xFFE9.
    for (char c : text) out.push_back(c == '\n' ? 0 : static_cast<unsigned char>(c));
    return out;
}

// A message as the game's table holds one: header, mark close, text, end.
std::u16string game_message(uint16_t id, const std::string& text, uint16_t fourth = 0x1234) {
    // Six units come before the text; the id is the third, at byte 4, where message_builder reads
    // it.
    std::u16string m{kMessageStart, kMessageIdTag, id, fourth, kMarkTag, kMarkClose};
    m += wide(text);
    m += u'\0';
    m += kMessageEnd;
    return m;
}

// The address holds only while the string lives and is not changed.
uint64_t address_of(const std::u16string& m) {
    return reinterpret_cast<uint64_t>(m.data());
}

const char16_t* units_at(uint64_t address) {
    return reinterpret_cast<const char16_t*>(address);
}

// Keeps the low byte of each unit, so it suits only text within one byte per character; mark tags
// must be removed first to get readable text.
std::string ascii(const std::u16string& text) {
    std::string out;
    for (char16_t u : text) out.push_back(static_cast<char>(u));
    return out;
}

// The texts between the mark tags, in order.
std::vector<std::string> marks_of(const std::u16string& text) {
    std::vector<std::string> marks;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != kMarkTag || text[i + 1] != kMarkOpen) continue;
        std::string mark;
        // Stops on the tag of the closing pair, and the outer loop then steps past it. A mark that
        // is never closed runs to the end of the text and still counts.
        for (i += 2; i < text.size() && text[i] != kMarkTag; ++i)
            mark.push_back(static_cast<char>(text[i]));
        marks.push_back(mark);
    }
    return marks;
}

class Tutorial : public ::testing::Test {
protected:
    // Starts from the keyboard with default prompts and bindings, whatever an earlier test left
    // behind.
    void SetUp() override {
        set_layout(0, 0);
        pad_published().shared_input.store(false);
        pad_published().not_on_auto.store(false);
    }

    // Player 1's device layout and the ButtonPrompts choice.
    static void set_layout(int32_t layout, int32_t prompts, int preset = 0) {
        pad_published().player1_layout.store(layout);
        st::Settings s;
        s.ButtonPrompts = prompts;
        s.player1.MovementPreset = preset;
        s.player1.key_codes = st::default_key_codes(preset);
        keys_ = s.player1.key_codes;
        testing::apply_in_memory(s);
    }
    // Changes the settings in force, going through the same validity check and apply step as
    // others, so it builds on the last set_layout.
    static void bind(int action, uint16_t key) {
        st::Settings s;
        st::get_settings(s);
        ASSERT_TRUE(bind_key(s.player1, action, key)); // exchanged where the key was bound
        ASSERT_TRUE(st::bindings_valid(s));
        ASSERT_TRUE(st::apply_settings(s, false));
    }

    static inline st::KeyCodes keys_{};
};

TEST(KeyNames, PromptNamesOverTheSettingsNames) {
    // Codes are Windows virtual keys, with 256 added past their range for the wheel. Codes without
    // a name, such as 0, 108 and 255, give plain "Key".
    const std::pair<uint32_t, const char*> cases[] = {
        {96, "Numpad 0"},   {105, "Numpad 9"},     {111, "Numpad Divide"},
        {124, "F13"},       {135, "F24"},          {186, "Semicolon"},
        {192, "Backtick"},  {219, "Left Bracket"}, {222, "Apostrophe"},
        {0x20, "Space"},    {0x74, "F5"},          {38, "Up Arrow"},
        {256, "Wheel Up"},  {255, "Key"},          {0, "Key"},
        {165, "Right Alt"}, {20, "Caps Lock"},     {108, "Key"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(ascii(key_display_name(code)), name) << code;
}

TEST_F(Tutorial, FamilyTwoOnTabComesBackUnitForUnit) {
    // The source names a controller button, yet the result must name the bound key: the old
    // wording only tells which sentence is meant.
    const std::u16string m = game_message(10058, "If you make a mistake, press the Y Button.");
    ::testing::internal::CaptureStdout();
    const uint64_t result = rewrite_tutorial_message(address_of(m));
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(result, address_of(m));
    // The id changes from 10058 to 10060, while the fourth unit is carried over from the source.
    std::u16string want{kMessageStart, kMessageIdTag, 10060, 0x1234, kMarkTag, kMarkClose};
    want += u"If you make a mistake moving a block, you can press the ";
    want += {kMarkTag, kMarkOpen};
    want += u"Tab key";
    want += {kMarkTag, kMarkClose};
    want += u" to UNDO it!";
    want += {0, kMessageEnd};
    // Compared with its tags, final zero and end unit, so a wrong unit anywhere fails.
    EXPECT_EQ(std::u16string(units_at(result), want.size()), want);
    EXPECT_EQ(log, "Tutorial input snapshot: source=10058 voice=10060 layout=0 text=If you make a "
                   "mistake moving a block, you can press the Tab key to UNDO it! \n");
}

TEST_F(Tutorial, SentencesNameTheBindings) {
    struct Case {
        const char* what;
        int32_t layout, prompts;
        int action; // rebinding of action, -1 none
        uint16_t key;
        int family;
        const char* text;
        std::vector<std::string> marks;
    };
    // The binding changes the wording as well as the name: the wheel is scrolled, not pressed, and
    // mouse buttons lose the word "key". Code 1 is the left button and code 6 is Mouse Button 5.
    // PS5 shown as Switch turns Cross into B, the button at the same place.
    const Case cases[] = {
        {"default keys",
         0,
         0,
         -1,
         0,
         1,
         "To grab onto a block, press the Space key.\nMove it with the W, A, S and D keys.",
         {"Space key"}},
        {"wheel up",
         0,
         0,
         6,
         256,
         2,
         "If you make a mistake moving a block, you can scroll the mouse wheel up to UNDO it!",
         {"mouse wheel up"}},
        {"mouse button 5", 0, 0, 0, 6, 7, "To find out, press Mouse Button 5!", {"Mouse Button 5"}},
        {"left button",
         0,
         0,
         10,
         1,
         6,
         "To open the menu, press the Left Mouse Button.",
         {"Left Mouse Button"}},
        {"PS5 on Auto", 2, 0, -1, 0, 7, "To find out, press the Cross button!", {"Cross button"}},
        {"PS5 as Switch", 2, 2, -1, 0, 7, "To find out, press the B button!", {"B button"}},
        {"Xbox",
         1,
         0,
         -1,
         0,
         5,
         "Enjoy your time here.\nTo have a drink, press the X button.\nTo get up and walk "
         "around, press the B button.",
         {"X button", "B button"}},
        {"keyboard stays keyboard",
         0,
         4,
         -1,
         0,
         4,
         "To open the cellphone and check your mail, press the Z key.",
         {"Z key"}},
        {"controller",
         1,
         0,
         -1,
         0,
         1,
         "To grab onto a block, press the A button.\nMove it with the directional buttons.",
         {"A button"}},
    };
    for (const Case& c : cases) {
        // Resets the bindings too, so a case's rebinding doesn't reach the next one.
        set_layout(c.layout, c.prompts);
        if (c.action >= 0) bind(c.action, c.key);
        const TutorialBindings b = take_tutorial_bindings();
        const std::u16string sentence = tutorial_sentence(c.family, b);
        std::u16string plain;
        for (size_t i = 0; i < sentence.size(); ++i) {
            // A mark is a pair of units, the tag and its open or close unit; both are skipped.
            if (sentence[i] == kMarkTag) {
                ++i;
                continue;
            }
            plain.push_back(sentence[i]);
        }
        EXPECT_EQ(ascii(plain), c.text) << c.what;
        EXPECT_EQ(marks_of(sentence), c.marks) << c.what;
    }
    // A family number without a sentence gives an empty text, not an error.
    EXPECT_TRUE(tutorial_sentence(8, take_tutorial_bindings()).empty());
}

TEST_F(Tutorial, ControllerMovementIgnoresTheMovementKeys) {
    // Preset 2 gives the keyboard other movement keys, which must not show while a controller is
    // in use.
    set_layout(4, 0, 2);
    const std::string sentence = ascii(tutorial_sentence(1, take_tutorial_bindings()));
    EXPECT_EQ(sentence.substr(sentence.find('\n')), "\nMove it with the directional buttons.");
    // Field n of the map sits at bit (4 n) mod 64: action 17 reads field 1.
    TutorialBindings b;
    // Filled by hand, so the result depends on the map alone and not on the settings.
    b.layout_kind = 1;
    b.gamepad_map = st::kDefaultPadMap;
    // 4 * 17 = 68, and 68 mod 64 = 4, the second four-bit field.
    EXPECT_EQ(marks_of(control_phrase(b, 17)), std::vector<std::string>{"B button"});
}

TEST_F(Tutorial, MessagesThatAreNotOursStayUntouched) {
    // A known id is not enough: the text must be recognised as well.
    const std::u16string french = game_message(10054, "Vous pouvez saisir un bloc.");
    EXPECT_EQ(rewrite_tutorial_message(address_of(french)), address_of(french));
    // Here the text is one that is accepted under 10054, but the id is not.
    const std::u16string other = game_message(10057, "You can grab a block.");
    EXPECT_EQ(rewrite_tutorial_message(address_of(other)), address_of(other));
    // No end unit within 1,023 units.
    std::u16string endless = game_message(10054, "You can grab a block.");
    // Takes off the end unit, so that the padding comes before it; the new end is at index 1100.
    endless.pop_back();
    endless.resize(1100, u'a');
    endless += kMessageEnd;
    EXPECT_EQ(rewrite_tutorial_message(address_of(endless)), address_of(endless));
    // A null address comes back as it is.
    EXPECT_EQ(rewrite_tutorial_message(0), 0u);
    // The same with the end just inside the limit is rebuilt.
    std::u16string long_one = game_message(10054, "You can grab a block.");
    long_one.pop_back();
    // The end unit lands at index 1022, the last of the 1,023 units searched.
    long_one.resize(1022, u'a');
    long_one += kMessageEnd;
    EXPECT_NE(rewrite_tutorial_message(address_of(long_one)), address_of(long_one));
}

TEST_F(Tutorial, RingOfEightPerThread) {
    const std::u16string m = game_message(40560, "Press X to find out!");
    std::vector<uint64_t> mine;
    for (int i = 0; i < 9; ++i) mine.push_back(rewrite_tutorial_message(address_of(m)));
    EXPECT_EQ(std::set<uint64_t>(mine.begin(), mine.begin() + 8).size(), 8u);
    // The ninth message takes the slot of the first again.
    EXPECT_EQ(mine[8], mine[0]);
    // Copied out, to show after the other thread's eight calls that this thread's slot is
    // unchanged.
    const std::u16string first(units_at(mine[1]), 30);
    std::vector<uint64_t> theirs;
    std::thread([&] {
        for (int i = 0; i < 8; ++i) theirs.push_back(rewrite_tutorial_message(address_of(m)));
    }).join();
    // Compares addresses only. The other thread has ended and given its ring back, so its messages
    // must not be read here.
    for (uint64_t a : theirs)
        EXPECT_EQ(std::find(mine.begin(), mine.end(), a), mine.end()) << "another thread's slot";
    EXPECT_EQ(std::u16string(units_at(mine[1]), 30), first);
    // Threads that rebuild and end give their rings back.
    const size_t live = live_tutorial_rings();
    for (int t = 0; t < 16; ++t) {
        size_t during = 0;
        std::thread([&] {
            rewrite_tutorial_message(address_of(m));
            during = live_tutorial_rings();
        }).join();
        // The count is taken inside the thread, while its ring exists; the one after join must be
        // back at the start value.
        EXPECT_EQ(during, live + 1) << "thread " << t << " made its ring";
        EXPECT_EQ(live_tutorial_rings(), live) << "thread " << t << " gave it back";
    }
}

TEST_F(Tutorial, TraceLinesStopAt80) {
    SetEnvironmentVariableA("VORELIN_TUTORIAL_TRACE", "");
    // Id 123 is not one that gets rebuilt, which shows that tracing doesn't depend on a rewrite.
    const std::u16string other = game_message(123, "Anything");
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 85; ++i) rewrite_tutorial_message(address_of(other));
    const std::string log = ::testing::internal::GetCapturedStdout();
    SetEnvironmentVariableA("VORELIN_TUTORIAL_TRACE", nullptr);
    size_t lines = 0;
    for (size_t at = log.find("Tutorial builder trace: "); at != std::string::npos;
         at = log.find("Tutorial builder trace: ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 80u);
    // The line shows the message's first six units in hex, with id 123 as 007b: 24 characters of
    // label, 29 of units and spaces, and the line end make 54.
    EXPECT_EQ(log.substr(0, 54), "Tutorial builder trace: d841 da61 007b 1234 d901 0001\n");
    ::testing::internal::CaptureStdout();
    rewrite_tutorial_message(address_of(other));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "looked up on every call";
}

// The four builders of the game's main module call the hook right after
// they have found the message, and go on with what it returns.
std::u16string g_table_message;
// Plays a game builder: x0 takes the table message's address, passes through the hook and is then
// used for reading, so x2 shows which message the game goes on with.
void message_builder(nx::GuestContext* ctx) {
    ctx->x[0] = reinterpret_cast<uint64_t>(g_table_message.data()) + 0 * ctx->x[1];
    ctx->x[0] = rewrite_tutorial_message(ctx->x[0]);
    ctx->x[2] = *reinterpret_cast<const uint16_t*>(ctx->x[0] + 4); // the message id
}
constexpr uint64_t kBuilders[] = {0x7000068fc0, 0x70000692c0, 0x700006b160, 0x700006b3b0};
// Ties the four addresses to message_builder, so that a dispatch with one of them in pc runs it.
const nx::fixture::GuestFunctions builders{{kBuilders[0], &message_builder},
                                           {kBuilders[1], &message_builder},
                                           {kBuilders[2], &message_builder},
                                           {kBuilders[3], &message_builder}};

TEST_F(Tutorial, TheGameBuildersReadTheRebuiltMessage) {
    // Must stay unchanged until the last builder has run, since they read it by address.
    g_table_message = game_message(10063, "If you can't figure out what to do, press R.");
    for (uint64_t builder : kBuilders) {
        nx::GuestContext ctx{};
        ctx.pc = builder;
        nx::dispatch(&ctx);
        EXPECT_NE(ctx.x[0], address_of(g_table_message));
        // 10063 has become 10065, read from the rebuilt message and not from the table's.
        EXPECT_EQ(ctx.x[2], 10065u) << std::hex << builder;
        EXPECT_EQ(ascii(message_plain_text(units_at(ctx.x[0]))),
                  "If you can't figure out how to proceed, press the E key to enable Autoplay.\n");
    }
}

TEST_F(Tutorial, PromptQueries) {
    struct Case {
        int32_t layout, prompts;
        uint32_t kind;
    };
    // Choice 0 keeps the device's own kind. For a controller, choices 1, 2, 3 and 4 give kinds 1,
    // 3, 4 and 2; the keyboard stays 0 whatever is chosen.
    const Case cases[] = {{0, 3, 0}, {2, 0, 2}, {2, 1, 1}, {1, 2, 3},
                          {1, 3, 4}, {4, 4, 2}, {3, 0, 3}};
    for (const Case& c : cases) {
        set_layout(c.layout, c.prompts);
        EXPECT_EQ(layout_kind(), c.kind) << c.layout << " " << c.prompts;
    }
    // Shared input with player 1 on auto: the device used last.
    set_layout(2, 0);
    pad_published().shared_input.store(true);
    // The last used device differs from player 1's layout 2, so the result shows which of the two
    // was read.
    input_activity().active_layout.store(1);
    EXPECT_EQ(device_layout(), 1u);
    pad_published().not_on_auto.store(true);
    // Off auto, player 1's own layout counts again, even with shared input still on.
    EXPECT_EQ(device_layout(), 2u);
    // 0x20 is the Space key, the default for grabbing.
    EXPECT_EQ(bound_key(st::kGrab), 0x20);
    EXPECT_EQ(binding_state() & 1, 0u);
    // The lowest bit is a flag, and the bits above it hold the binding generation.
    EXPECT_EQ(binding_state() >> 1, st::binding_generation(0));
    pad_published().connected_players.store(2);
    EXPECT_EQ(two_players_connected(), 1u);
    pad_published().connected_players.store(1);
    EXPECT_EQ(two_players_connected(), 0u);
}

} // namespace
} // namespace nx::plat
