// The folder the bridge hands tweenmill, taken from its module path.
#include "tweenbridge/folder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds tweenbridge::folder_utf8 wide module paths, first from a table of ordinary, non-ASCII and
// malformed ones and then one of thousands of units, and compares each answer with the expected
// UTF-8 folder, where std::nullopt means the path is refused.
struct FolderCase {
    const char* what;
    std::wstring module_path;
    std::optional<std::string> folder;
};

TEST(FolderUtf8, TheTextBeforeTheLastBackslashAsUtf8) {
    // A lone surrogate inside the folder is refused, but one in the file name is accepted, since
    // only the text before the last backslash has to convert.
    const FolderCase cases[] = {
        {"plain", L"C:\\Games\\Vorelin\\tweenbridge.dll", "C:\\Games\\Vorelin"},
        {"drive root", L"C:\\tweenbridge.dll", "C:"},
        {"verbatim", L"\\\\?\\D:\\x\\tweenbridge.dll", "\\\\?\\D:\\x"},
        {"forward slashes stay", L"C:\\a/b\\tweenbridge.dll", "C:\\a/b"},
        {"beyond ASCII", L"C:\\\u00c5ngstr\u00f6m\\\u65e5\u672c\\tweenbridge.dll",
         "C:\\\xc3\x85ngstr\xc3\xb6m\\\xe6\x97\xa5\xe6\x9c\xac"},
        {"surrogate pair", L"C:\\\U0001F3AC\\tweenbridge.dll", "C:\\\xf0\x9f\x8e\xac"},
        {"no backslash", L"tweenbridge.dll", std::nullopt},
        {"only a slash", L"C:/games/tweenbridge.dll", std::nullopt},
        {"empty folder", L"\\tweenbridge.dll", std::nullopt},
        {"empty path", L"", std::nullopt},
        {"lone high surrogate", std::wstring(L"C:\\a") + L'\xD800' + L"\\tweenbridge.dll",
         std::nullopt},
        {"lone low surrogate", std::wstring(L"C:\\") + L'\xDC00' + L"\\tweenbridge.dll",
         std::nullopt},
        {"lone surrogate after the folder", std::wstring(L"C:\\a\\") + L'\xD800' + L".dll",
         "C:\\a"},
    };
    for (const FolderCase& c : cases)
        EXPECT_EQ(tweenbridge::folder_utf8(c.module_path), c.folder) << c.what;
}

TEST(FolderUtf8, AFolderOfThousandsOfUnitsIsKeptWhole) {
    // The folder comes to 6 + 300 x 11 = 3,306 UTF-16 units and 6 + 300 x 21 = 6,306 UTF-8 bytes,
    // so a result sized by MAX_PATH or by units would be cut short.
    std::wstring path = L"\\\\?\\C:";
    std::string expected = "\\\\?\\C:";
    for (int i = 0; i < 300; ++i) {
        path += L"\\\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
        expected += "\\";
        for (int k = 0; k < 10; ++k) expected += "\xc3\xa9";
    }
    EXPECT_EQ(tweenbridge::folder_utf8(path + L"\\tweenbridge.dll"), expected);
}

} // namespace
