/*
 * Checks how raw bytes become settings text and how single values are read from it. The lookup
 * cases run a whole text through IniDocument::parse and ask for one value, so encoding, trimming
 * and the matching of names are tested together. The remaining tests call the UTF-16 conversion
 * and the number and boolean parsers directly.
 */
#include "nx/settings/settings_ini.h"

#include <gtest/gtest.h>

namespace nx::settings {
namespace {

// Widens ASCII to little-endian UTF-16: the letter A becomes 41 00, after the mark FF FE if one is
// wanted.
std::string utf16(std::string_view ascii, bool bom = true) {
    std::string out;
    if (bom) out += "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

struct Lookup {
    const char* name;
    // A std::string and not a character pointer, since UTF-16 text holds zero bytes that would end
    // it early.
    std::string text;
    const char* section;
    const char* key;
    const char* expected;
};

class IniLookup : public ::testing::TestWithParam<Lookup> {};

TEST_P(IniLookup, FindsValue) {
    const Lookup& c = GetParam();
    // A missing section, a missing key and a line without an equals sign all read as an empty
    // value.
    EXPECT_EQ(IniDocument::parse(c.text).value(c.section, c.key), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniLookup,
    ::testing::Values(
        Lookup{"Plain", "[Vorelin]\nFps=120\n", "Vorelin", "Fps", "120"},
        Lookup{"CaseOfSectionAndKey", "[vorelin]\nFPS = 120\n", "Vorelin", "Fps", "120"},
        Lookup{"ValueCaseKept", "[A]\nk=Auto\n", "a", "K", "Auto"},
        Lookup{"CarriageReturns", "[A]\r\nk=1\r\n", "A", "k", "1"},
        Lookup{"TabsTrimmed", "\t[ A ]\t\n\tk\t=\tv v\t\n", "A", "k", "v v"},
        Lookup{"BomOnFirstLine", "\xEF\xBB\xBF[A]\nk=1\n", "A", "k", "1"},
        Lookup{"BomOnLaterLine", "[A]\n\xEF\xBB\xBFk=2\n", "A", "k", "2"},
        Lookup{"Utf16WithBom", utf16("[Vorelin]\r\nFps=240\r\n"), "Vorelin", "Fps", "240"},
        Lookup{"Utf16OddByteDropped", utf16("[A]\nk=5") + "x", "A", "k", "5"},
        Lookup{"Utf16WithoutBomIsNotUtf16", utf16("[A]\nk=5", false), "A", "k", ""},
        Lookup{"Comments", "[A]\n#k=1\n;k=2\nk=3\n", "A", "k", "3"},
        Lookup{"RepeatedKeyReplaces", "[A]\nk=1\nk=2\n", "A", "k", "2"},
        Lookup{"RepeatedSectionContinues", "[A]\nx=1\n[B]\n[A]\ny=2\n", "A", "x", "1"},
        Lookup{"KeyBeforeSection", "k=1\n[A]\n", "", "k", "1"},
        Lookup{"UnclosedBracketIsKeyLine", "[A]\n[x=1\n", "A", "[x", "1"},
        Lookup{"SplitAtFirstEquals", "[A]\nk=a=b\n", "A", "k", "a=b"},
        Lookup{"LineWithoutEquals", "[A]\nk\n", "A", "k", ""},
        Lookup{"MissingSection", "[A]\nk=1\n", "B", "k", ""},
        Lookup{"NoFinalLineFeed", "[A]\nk=7", "A", "k", "7"},
        Lookup{"EmptyText", "", "A", "k", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniText, Utf16SurrogatesBecomeUtf8) {
    // U+00E9, U+20AC and U+1F600 as UTF-16, then a lone low surrogate.
    const std::string bytes("\xE9\x00\xAC\x20\x3D\xD8\x00\xDE\x00\xDC", 10);
    // The pair D83D DE00 joins to 0x10000 + 0xF400 + 0x200 = 0x1F600, four bytes in UTF-8. The
    // lone surrogate becomes the replacement character U+FFFD instead of ending the conversion.
    EXPECT_EQ(utf16le_to_utf8(bytes), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(IniText, IntegersAndBooleans) {
    EXPECT_EQ(parse_int("60"), 60);
    EXPECT_EQ(parse_int("-1"), -1);
    EXPECT_EQ(parse_int("2147483647"), 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int.
    EXPECT_EQ(parse_int("-2147483648"), -2147483647 - 1);
    // The whole text must be a number within 32 bits; a plus sign, a space or a trailing letter
    // makes it fail.
    for (const char* bad : {"", "-", "+60", "60x", " 60", "2147483648", "-2147483649", "1e3"})
        EXPECT_EQ(parse_int(bad), std::nullopt) << bad;
    EXPECT_EQ(parse_bool("TRUE"), true);
    EXPECT_EQ(parse_bool("1"), true);
    EXPECT_EQ(parse_bool("False"), false);
    EXPECT_EQ(parse_bool("0"), false);
    EXPECT_EQ(parse_bool("yes"), std::nullopt);
    EXPECT_EQ(parse_bool(""), std::nullopt);
}

} // namespace
} // namespace nx::settings
