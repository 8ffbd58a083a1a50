// Prompt art: recognition of BC3 textures made here against an entry table
// made from them, the re-upload a stale image records, and the composed
// replacements with atlas and tutorial files written by the test.
#include "nx/nvn/shader/sha1.h"
#include "nx/plat/input_activity.h"
#include "nx/plat/pad.h"
#include "nx/plat/prompt_artwork.h"
#include "nx/plat/prompt_bc3.h"
#include "nx/plat/prompt_compose.h"
#include "nx/settings/settings.h"
#include "tests/nx/plat/plat_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace nx::plat {
namespace {

namespace st = nx::settings;

// The same seed gives the same bytes, since the C++ standard fixes the sequence of mt19937, so
// failures repeat from run to run. Textures that must differ take different seeds.
std::vector<uint8_t> noise(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

// Entries made from textures, so the test's textures are "the game's".
struct Table {
    // Owns the hex strings the entries point into through c_str(). The entries of a copied Table
    // would still point into the original's strings, so a table has to stay alive and in place
    // while its entries are in use.
    std::vector<std::string> digests;
    std::vector<PromptArtworkEntry> entries;
    void add(uint32_t id, uint32_t w, uint32_t h, const std::vector<uint8_t>& texels,
             std::array<uint64_t, 4> offsets = {0x100, 0x2000, 0x8000, 0x10000}) {
        // With room for 32 strings up front, push_back moves none of them up to that count, and
        // the pointers taken from earlier digests stay good.
        digests.reserve(32);
        digests.push_back(nx::nvn::sha1_hex(texels.data(), texels.size()));
        PromptArtworkEntry e{id, w, h, 0, digests.back().c_str(), {}, 0};
        std::copy(offsets.begin(), offsets.end(), e.sample_offsets);
        // Comes after the offsets are copied, because the hash reads the texels at
        // e.sample_offsets.
        e.quick_hash = prompt_quick_hash(texels.data(), texels.size(), e.sample_offsets);
        entries.push_back(e);
    }
};

// Sets format and size and leaves the other fields at their defaults, which recognition accepts; a
// test then changes just the field it is about.
PromptArtImage bc3_image(uint32_t w, uint32_t h) {
    PromptArtImage image;
    image.vk_format = kVkFormatBc3Unorm;
    image.width = w;
    image.height = h;
    return image;
}

// The caller's name and the process id both go into the folder name, so tests running side by side
// don't write into each other's files.
std::wstring test_folder(const wchar_t* name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + L"vorelin_prompt_art_" + name + L"_" +
                          std::to_wstring(GetCurrentProcessId());
    // Wine reuses process ids: start from nothing, whatever an earlier run left.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// Creates the parent folders from the top down, then the file. The search starts at index 3 to
// step over a drive root, so C:\t\Xbox\a.bc3 makes C:\t and then C:\t\Xbox. CreateDirectoryW fails
// for a folder that exists already, and that is ignored: a parent that is really absent shows when
// the file can't be opened.
void write_bytes(const std::wstring& path, const std::vector<uint8_t>& bytes) {
    const size_t slash = path.find_last_of(L'\\');
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos && at <= slash;
         at = path.find(L'\\', at + 1))
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    // CREATE_ALWAYS empties an existing file, so a test can write the same path again with shorter
    // contents.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr));
    CloseHandle(h);
}

// An image for atlas_bytes, filled with one colour. Red is the lowest byte of a colour: 0xFF0000FF
// is opaque red and 0xFFFF0000 opaque blue.
struct AtlasImage {
    std::string name;
    uint16_t w, h;
    uint32_t colour;
};

// Appends an integer with its lowest byte first, whatever the host's byte order:
// put<uint32_t>(out, 2) adds 02 00 00 00. The type argument sets the field's width in the file.
template <typename T> void put(std::vector<uint8_t>& out, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Lays out an atlas file: 8 bytes of magic, a 32-bit image count, then for each image a 16-bit
// name length, the name, 16-bit width and height, a 32-bit byte size and the pixels. An image
// "one" of 2 x 2 takes 2 + 3 + 4 + 4 + 16 = 29 bytes. A count of 0 or more is written as given,
// even where it doesn't match the images.
std::vector<uint8_t> atlas_bytes(const std::vector<AtlasImage>& images,
                                 const char* magic = "VORRIMG1", int64_t count = -1) {
    std::vector<uint8_t> out(magic, magic + 8);
    put<uint32_t>(out, count < 0 ? uint32_t(images.size()) : uint32_t(count));
    for (const AtlasImage& i : images) {
        put<uint16_t>(out, uint16_t(i.name.size()));
        out.insert(out.end(), i.name.begin(), i.name.end());
        put<uint16_t>(out, i.w);
        put<uint16_t>(out, i.h);
        put<uint32_t>(out, uint32_t(i.w) * i.h * 4);
        for (uint32_t p = 0; p < uint32_t(i.w) * i.h; ++p) put<uint32_t>(out, i.colour);
    }
    return out;
}

// Decoded pixel (x, y) of BC3 texels `w` wide.
uint32_t texel_pixel(const std::vector<uint8_t>& texels, uint32_t w, uint32_t h, int x, int y) {
    PromptCanvas c;
    EXPECT_TRUE(decode_bc3_image(texels.data(), texels.size(), w, h, c));
    return c.at(x, y);
}

// BC3 stores each 4 x 4 pixels in 16 bytes, row by row, and bx and by count blocks. In a texture
// 1024 wide, block (122, 130) is number 130 * 256 + 122 = 33402, at byte 534432, and covers the
// pixels from (488, 520).
const uint8_t* block_at(const std::vector<uint8_t>& texels, uint32_t w, int bx, int by) {
    return texels.data() + (size_t(by) * (w / 4) + size_t(bx)) * 16;
}

// Gives each test its own asset folder, a keyboard as player 1's device and default settings, then
// undoes the process-wide parts. The tests set the entry table themselves, through compose or
// directly.
class PromptArt : public ::testing::Test {
protected:
    void SetUp() override {
        set_layout(kLayoutKeyboard, 0);
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder_ = test_folder(std::wstring(name.begin(), name.end()).c_str());
        use_prompt_asset_folder(folder_);
    }
    void TearDown() override {
        // The entry table and the asset folder outlive the test object, so both are reset before
        // the folder is deleted and the next test starts.
        set_prompt_artwork_entries({});
        use_prompt_asset_folder(L"");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    // Publishes the device and the prompt setting that the choice of artwork depends on. The
    // settings start from a fresh record, so key bindings changed earlier go back to their
    // defaults; a test with its own bindings has to apply them after this call.
    static void set_layout(int32_t layout, int32_t prompts) {
        pad_published().player1_layout.store(layout);
        pad_published().shared_input.store(false);
        st::Settings s;
        s.ButtonPrompts = prompts;
        testing::apply_in_memory(s);
    }
    // The entry's replacement with `source` as the game's texels.
    std::vector<uint8_t> compose(uint32_t id, uint32_t w, uint32_t h,
                                 const std::vector<uint8_t>& source) {
        // Starting from an empty table makes the new entry number 0, the index used for the cache
        // and the replacement below.
        table_ = Table{};
        table_.add(id, w, h, source);
        set_prompt_artwork_entries(table_.entries);
        // Puts the texels where recognition would have left them, so a test of the composition
        // needs no image. Refreshing the inputs next makes the replacement follow the layout,
        // settings and files in force now.
        prompt_artwork_cache(0).source = source;
        refresh_prompt_inputs();
        return prompt_artwork_replacement(0);
    }
    void write_atlas(const std::vector<uint8_t>& bytes) {
        write_bytes(folder_ + L"\\prompts.rgba", bytes);
        // Names the same folder again so that the next composition reads the file just written and
        // not an atlas loaded earlier.
        use_prompt_asset_folder(folder_);
    }

    std::wstring folder_;
    // A member and not a local of compose, so the digest strings live on after it returns.
    Table table_;
};

TEST(PromptArtHashes, TheQuickHashAndTheGameTable) {
    const auto entries = game_prompt_artwork_entries();
    ASSERT_EQ(entries.size(), 26u);
    EXPECT_EQ(entries[25].quick_hash, 0xAB0E164CAC7376D3ull);
    // Entries 10 to 14 share one quick hash, so it can't tell them apart and the SHA-1 has to
    // decide.
    for (uint32_t e = 10; e <= 14; ++e) {
        EXPECT_EQ(entries[e].quick_hash, entries[10].quick_hash);
        EXPECT_EQ(entries[e].sample_offsets[3], 0xC0350u);
    }
    // The quick hash is FNV-1a over the four samples in turn.
    const std::vector<uint8_t> t = noise(0x1000, 5);
    // The last sample ends exactly at the end of the texels: 0xFE0 + 32 = 0x1000.
    const uint64_t offsets[4] = {0, 0x40, 0x800, 0xFE0};
    uint64_t want = kPromptQuickHashBasis;
    for (uint64_t o : offsets)
        for (int i = 0; i < 32; ++i) want = (want ^ t[o + i]) * 0x100000001B3ull;
    EXPECT_EQ(prompt_quick_hash(t.data(), t.size(), offsets), want);
}

TEST_F(PromptArt, RecognitionNeedsBothHashes) {
    const std::vector<uint8_t> game = noise(1024 * 1024, 1);
    std::vector<uint8_t> twin = game; // same samples, one byte apart elsewhere
    // The last sample ends at 0x10020, so a change at 0x50000 leaves the quick hash alone and
    // alters just the SHA-1.
    twin[0x50000] ^= 1;
    std::vector<uint8_t> sibling = noise(1024 * 1024, 2);
    for (uint64_t o : {0x100, 0x2000, 0x8000, 0x10000})
        std::memcpy(&sibling[o], &game[o], 32); // shares the quick hash
    Table t;
    t.add(11, 1024, 1024, game);
    // Both entries carry id 11, so the result can be told only by the entry's position and not by
    // its id.
    t.add(11, 1024, 1024, sibling);
    set_prompt_artwork_entries(t.entries);
    ASSERT_EQ(t.entries[0].quick_hash, t.entries[1].quick_hash);

    PromptArtImage image = bc3_image(1024, 1024);
    // A leftover marker shows that a failed recognition writes 0 and doesn't merely leave the
    // field as it was.
    image.marker = 9;
    std::vector<uint8_t> bytes = twin;
    recognize_prompt_artwork(image, bytes.data(), bytes.size());
    EXPECT_EQ(image.marker, 0u);
    EXPECT_EQ(bytes, twin) << "untouched";

    bytes = sibling;
    ::testing::internal::CaptureStderr();
    recognize_prompt_artwork(image, bytes.data(), bytes.size());
    // Markers count from 1 because 0 means not recognized: marker 2 is entry 1, whose replacement
    // and cache are checked below.
    EXPECT_EQ(image.marker, 2u) << "told apart by SHA-1";
    EXPECT_EQ(image.generation, prompt_inputs().generation);
    EXPECT_NE(bytes, sibling);
    EXPECT_EQ(bytes, prompt_artwork_replacement(1));
    // The texels are overwritten in place, so the cache has to keep the game's own bytes for
    // composing again later.
    EXPECT_EQ(prompt_artwork_cache(1).source, sibling);
    bytes = sibling;
    recognize_prompt_artwork(image, bytes.data(), bytes.size());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "nvn: PC controller artwork recognized 11 (1024x1024)\n")
        << "once per entry";
}

TEST_F(PromptArt, EachTextureFindsItsOwnEntryAmongMany) {
    // Same-sized entries with other samples, another size between them, and
    // one whose samples lie past the end (its quick hash reads as 0).
    std::vector<std::vector<uint8_t>> games;
    for (uint32_t i = 0; i < 5; ++i) games.push_back(noise(1024 * 256, 20 + i));
    Table t;
    // The textures are 1024 * 256 = 0x40000 bytes. The third entry has a sample ending on the very
    // last byte, 0x3FFE0 + 32; the fourth has one starting at the end, which makes its quick hash
    // 0; the samples of the fifth overlap.
    t.add(10, 1024, 256, games[0], {0, 0x40, 0x80, 0xC0});
    t.add(10, 512, 512, games[1], {0x100, 0x200, 0x300, 0x400});
    t.add(10, 1024, 256, games[2], {0x3FFE0, 0x1000, 0x20, 0x7777});
    t.add(10, 1024, 256, games[3], {0x40000, 0, 0, 0});
    t.add(10, 1024, 256, games[4], {0x5000, 0x5001, 0x5002, 0x5003});
    ASSERT_EQ(t.entries[3].quick_hash, 0u);
    set_prompt_artwork_entries(t.entries);
    ::testing::internal::CaptureStderr();
    // Entry 3 has to be found although its quick hash is 0, so a zero there may not be taken to
    // mean no match.
    for (uint32_t e : {0u, 2u, 3u, 4u}) {
        PromptArtImage image = bc3_image(1024, 256);
        std::vector<uint8_t> bytes = games[e];
        recognize_prompt_artwork(image, bytes.data(), bytes.size());
        EXPECT_EQ(image.marker, e + 1) << e;
    }
    // 512 x 512 holds as many bytes as 1024 x 256, so these texels pass a test of byte count and
    // hashes; the width and height in the entry are what rules them out.
    PromptArtImage other_size = bc3_image(1024, 256);
    std::vector<uint8_t> bytes = games[1];
    recognize_prompt_artwork(other_size, bytes.data(), bytes.size());
    EXPECT_EQ(other_size.marker, 0u);
    EXPECT_EQ(bytes, games[1]);
    ::testing::internal::GetCapturedStderr();
}

TEST_F(PromptArt, OnlyPlainBc3TexturesAreCandidates) {
    const std::vector<uint8_t> game = noise(1024 * 256, 3);
    Table t;
    t.add(10, 1024, 256, game);
    set_prompt_artwork_entries(t.entries);
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(PromptArtImage&);
        size_t size;
    };
    // Each case departs from the accepted image in one respect, so a failure names the check that
    // let it through. "short" keeps the buffer whole and passes a size one block smaller.
    const Case cases[] = {
        {"two mips", [](PromptArtImage& i) { i.mip_levels = 2; }, game.size()},
        {"BC1", [](PromptArtImage& i) { i.vk_format = 131; }, game.size()},
        {"render target", [](PromptArtImage& i) { i.render_target = true; }, game.size()},
        {"excluded", [](PromptArtImage& i) { i.excluded = true; }, game.size()},
        {"two layers", [](PromptArtImage& i) { i.layers = 2; }, game.size()},
        {"depth 2", [](PromptArtImage& i) { i.depth = 2; }, game.size()},
        {"short", [](PromptArtImage&) {}, game.size() - 16},
        {"another size", [](PromptArtImage& i) { i.height = 512; }, game.size()},
    };
    for (const Case& c : cases) {
        PromptArtImage image = bc3_image(1024, 256);
        c.change(image);
        std::vector<uint8_t> bytes = game;
        recognize_prompt_artwork(image, bytes.data(), c.size);
        EXPECT_EQ(image.marker, 0u) << c.what;
        EXPECT_EQ(bytes, game) << c.what;
    }
    // The sRGB variant holds the same blocks and must match the same entry.
    PromptArtImage srgb = bc3_image(1024, 256);
    srgb.vk_format = kVkFormatBc3Srgb;
    std::vector<uint8_t> bytes = game;
    ::testing::internal::CaptureStderr();
    recognize_prompt_artwork(srgb, bytes.data(), bytes.size());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(srgb.marker, 1u);
}

// Records what a re-upload asks of the graphics layer.
struct FakeRecorder final : PromptArtRecorder {
    // The calls as text, in the order they came, so one comparison checks both the order and the
    // arguments.
    std::vector<std::string> calls;
    std::vector<uint8_t> uploaded;
    uint32_t layout = kVkLayoutShaderReadOnly;
    bool upload_data(const uint8_t* bytes, size_t size, size_t alignment,
                     uint64_t& offset) override {
        calls.push_back("upload " + std::to_string(alignment));
        uploaded.assign(bytes, bytes + size);
        // A nonzero offset, so that "copy 4096" proves the copy uses what the upload returned.
        offset = 4096;
        return true;
    }
    uint32_t current_layout() const override { return layout; }
    void transition_image(uint32_t to) override {
        calls.push_back("to " + std::to_string(to));
        // Kept so that current_layout answers as a real image would after the transition; the
        // second refresh in the test below starts from the layout the first one left.
        layout = to;
    }
    void copy_buffer_to_image(uint64_t offset, uint32_t w, uint32_t h) override {
        calls.push_back("copy " + std::to_string(offset) + " " + std::to_string(w) + "x" +
                        std::to_string(h));
    }
    void set_contents_uploaded() override { calls.push_back("uploaded"); }
};

TEST_F(PromptArt, AStaleImageIsUploadedAgainOnce) {
    const std::vector<uint8_t> game = noise(1024 * 1024, 4);
    Table t;
    t.add(7, 1024, 1024, game);
    set_prompt_artwork_entries(t.entries);
    PromptArtImage image = bc3_image(1024, 1024);
    std::vector<uint8_t> bytes = game;
    ::testing::internal::CaptureStderr();
    recognize_prompt_artwork(image, bytes.data(), bytes.size());
    const std::vector<uint8_t> keyboard_art = bytes;
    const uint64_t first = image.generation;
    EXPECT_FALSE(prompt_artwork_stale(image));

    // No explicit refresh of the inputs is needed here: asking whether the image is stale is
    // enough to notice the new layout.
    set_layout(kLayoutXbox, 0); // the player picks up an Xbox pad
    EXPECT_TRUE(prompt_artwork_stale(image));
    EXPECT_GT(prompt_inputs().generation, first);
    FakeRecorder rec;
    // Starts the image already in TRANSFER_DST, the layout the copy needs. The expected calls then
    // go through GENERAL (1) before TRANSFER_DST (7), and end in SHADER_READ_ONLY (5). The upload
    // comes before the transitions.
    rec.layout = kVkLayoutTransferDst;
    refresh_prompt_artwork(rec, image);
    const std::vector<std::string> want = {"upload 16",           "to 1",     "to 7",
                                           "copy 4096 1024x1024", "uploaded", "to 5"};
    EXPECT_EQ(rec.calls, want);
    EXPECT_EQ(rec.uploaded, prompt_artwork_replacement(0));
    EXPECT_NE(rec.uploaded, keyboard_art);
    EXPECT_FALSE(prompt_artwork_stale(image));

    rec.calls.clear();
    refresh_prompt_artwork(rec, image);
    // The first refresh brought the image's generation up to date, which is what stops the second.
    EXPECT_TRUE(rec.calls.empty()) << "a second refresh records nothing";
    set_layout(kLayoutKeyboard, 0);
    refresh_prompt_artwork(rec, image);
    EXPECT_EQ(rec.calls.front(), "upload 16");
    EXPECT_EQ(rec.calls[1], "to 7") << "from SHADER_READ_ONLY straight to TRANSFER_DST";
    // Going back to the keyboard gives the first art byte for byte: it is composed from the kept
    // source, not from the Xbox version.
    EXPECT_EQ(rec.uploaded, keyboard_art);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "nvn: PC controller artwork recognized 7 (1024x1024)\n");

    // Makes the image stale again, so in the copies below it is the marker alone that prevents an
    // upload. Marker 0 means not recognized, and 27 lies past the end of a table with one entry.
    set_layout(kLayoutXbox, 0);
    for (uint32_t marker : {0u, 27u}) {
        PromptArtImage other = image;
        other.marker = marker;
        rec.calls.clear();
        refresh_prompt_artwork(rec, other);
        EXPECT_TRUE(rec.calls.empty()) << marker;
    }
    PromptArtImage target = image;
    // The marker and the old generation are still there; being a render target is enough to keep
    // the image from counting as stale.
    target.render_target = true;
    EXPECT_FALSE(prompt_artwork_stale(target));
}

TEST(PromptNames, KeyAndButtonImages) {
    // The codes are Windows virtual-key codes, with 257 beyond their range for the mouse wheel.
    // Letters use the capital's code: 'a' is 97, which is a numpad key and has no image. The file
    // names must match to the letter, spelling included.
    const std::pair<uint32_t, const char*> keys[] = {
        {'A', "Keyboard_Mouse/White/T_A_Key_White.png"},
        {'7', "Keyboard_Mouse/White/T_7_Key_White.png"},
        {17, "Keyboard_Mouse/White/T_Crtl_Key_White.png"},
        {123, "Keyboard_Mouse/White/T_F12_Key_White.png"},
        {257, "Keyboard_Mouse/White/T_Mouse_Scroll_Down_Key_Dark_Key_White.png"},
        {96, ""},
        {'a', ""}};
    for (const auto& [code, name] : keys) EXPECT_EQ(key_image_name(code), name) << code;
    struct Button {
        uint32_t kind, index;
        const char* name;
    };
    // Kind picks the family of images and index the button within it. Index 16 has no image and
    // gives an empty name.
    const Button buttons[] = {{2, 13, "P5Gamepad/Default/T_P5_Dpad_UP.png"},
                              {4, 0, "P4Gamepad/Default/T_P4_Circle_Color.png"},
                              {3, 4, "SGamepad/Default/T_S_L_2D.png"},
                              {3, 13, "SGamepad/Default/T_S_Dpad_Up.png"},
                              {1, 10, "XGamepad/Default/T_X_X.png"},
                              {0, 1, "XGamepad/Default/T_X_A_Color.png"},
                              {1, 16, ""}};
    for (const Button& b : buttons) EXPECT_EQ(button_image_name(b.kind, b.index), b.name);
    EXPECT_EQ(short_key_label(32), "SPC");
    EXPECT_EQ(short_key_label(257), "WD");
    // A code without a label of its own gets the general "Key", which the key cap then shows.
    EXPECT_EQ(short_key_label(96), "Key");
    EXPECT_EQ(short_key_label('Q'), "Q");
}

TEST(PromptFiles, TheAssetFolderIsBesideTheExecutable) {
    wchar_t exe[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring want(exe, n);
    want.resize(want.find_last_of(L'\\') + 1);
    EXPECT_EQ(asset_folder(), want + L"VorlAssets");
}

TEST_F(PromptArt, AtlasFormatViolationsEmptyIt) {
    const std::vector<AtlasImage> good = {{"one", 2, 2, 0xFF0000FF}, {"two", 1, 3, 0x80FFFFFF}};
    const std::wstring path = folder_ + L"\\atlas_case.rgba";
    write_bytes(path, atlas_bytes(good));
    const PromptAtlas atlas = read_prompt_atlas(path);
    ASSERT_EQ(atlas.size(), 2u);
    EXPECT_EQ(atlas.at("two").height, 3u);
    // "two" is 1 x 3, so index 2 is its last pixel; reading it shows that the second image was
    // found right behind the first one's pixels.
    EXPECT_EQ(atlas.at("two").pixels[2], 0x80FFFFFFu);

    std::vector<uint8_t> wrong_size = atlas_bytes(good);
    // Magic, count, name length, "one" and the two dimensions take 21 bytes, so this is the low
    // byte of the size field: 15 where 2 * 2 * 4 = 16 is right.
    wrong_size[8 + 4 + 2 + 3 + 4] = 15; // the first image's byte size
    std::vector<uint8_t> long_name = atlas_bytes({{std::string(513, 'n'), 1, 1, 0}});
    std::vector<uint8_t> wide = atlas_bytes({{"w", 1025, 1, 0}});
    std::vector<uint8_t> short_file = atlas_bytes(good);
    // The last pixel loses a byte, while the headers before it stay correct.
    short_file.pop_back();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // One violation per file. A single bad image must empty the whole atlas, including the good
    // images read before it.
    const Case cases[] = {{"magic", atlas_bytes(good, "VORRIMG2")},
                          {"4,097 images", atlas_bytes(good, "VORRIMG1", 4097)},
                          {"count above the images", atlas_bytes(good, "VORRIMG1", 3)},
                          {"byte size", wrong_size},
                          {"name of 513", long_name},
                          {"name of 0", atlas_bytes({{"", 1, 1, 0}})},
                          {"width 1,025", wide},
                          {"short", short_file}};
    for (const Case& c : cases) {
        write_bytes(path, c.bytes);
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(read_prompt_atlas(path).empty()) << c.what;
        const std::string line = ::testing::internal::GetCapturedStderr();
        // rfind with position 0 can match just at the start, so this asks whether the message
        // begins with the prefix. Together with the count of newlines it demands exactly one line
        // per refused file.
        EXPECT_EQ(line.rfind("prompts: ", 0), 0u) << c.what << ": " << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.what;
    }
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(read_prompt_atlas(folder_ + L"\\missing.rgba").empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a missing atlas is silent";
}

TEST_F(PromptArt, SlotsDrawFromTheAtlasOrFallBack) {
    // Artwork 7, slot (Grab, 488, 520, 32 x 32); Grab is on Space.
    const std::vector<uint8_t> source = noise(1024 * 1024, 7);
    write_atlas(atlas_bytes({{"Keyboard_Mouse/White/T_Space_Key_White.png", 8, 8, 0xFF00FF00}}));
    std::vector<uint8_t> art = compose(7, 1024, 1024, source);
    // The middle of the slot, 488 + 16 and 520 + 16. The 8 x 8 image is stretched over the 32 x 32
    // slot, and a flat, fully saturated colour comes through BC3 unchanged.
    EXPECT_EQ(texel_pixel(art, 1024, 1024, 504, 536), 0xFF00FF00u);

    // Without the atlas: a key cap labelled "SPC", as the kit draws it.
    write_atlas(atlas_bytes({{"Keyboard_Mouse/White/T_Space_Key_White.png", 8, 8, 0xFF00FF00}},
                            "VORRIMGX"));
    ::testing::internal::CaptureStderr();
    art = compose(7, 1024, 1024, source);
    EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
    PromptCanvas want;
    // The expected picture takes the same path as the composed one, decoded, drawn on and encoded.
    // BC3 loses detail, so comparing with a cap drawn on other pixels or left unencoded would
    // fail.
    ASSERT_TRUE(decode_bc3_image(source.data(), source.size(), 1024, 1024, want));
    draw_key_cap(want, "SPC", 488, 520, 32, 32);
    const std::vector<uint8_t> want_blocks = encode_bc3_image(want);
    // The slot in blocks: 488 / 4 = 122 and 520 / 4 = 130, eight blocks each way.
    for (int by = 130; by < 138; ++by)
        for (int bx = 122; bx < 130; ++bx)
            ASSERT_EQ(
                std::memcmp(block_at(art, 1024, bx, by), block_at(want_blocks, 1024, bx, by), 16),
                0)
                << bx << "," << by;
    // Escape (Pause) is on no slot of artwork 7; the next cap is View's key.
    EXPECT_EQ(short_key_label(27), "ESC");
}

TEST_F(PromptArt, KeysWithoutAnImageGetTheSettingsName) {
    st::Settings s;
    // Starts from the settings in force, so what SetUp applied is kept and just the two keys
    // change.
    st::get_settings(s);
    s.player1.key_codes[st::kGrab] = 96; // numpad 0
    s.player1.key_codes[20] = 97;
    testing::apply_in_memory(s);
    const std::vector<uint8_t> source = noise(1024 * 1024, 8);
    const std::vector<uint8_t> art = compose(7, 1024, 1024, source);
    PromptCanvas want;
    ASSERT_TRUE(decode_bc3_image(source.data(), source.size(), 1024, 1024, want));
    draw_key_cap(want, "Key", 488, 520, 32, 32);
    const std::vector<uint8_t> want_blocks = encode_bc3_image(want);
    // Block (123, 131) is one block in from the slot's corner (122, 130) in both directions.
    EXPECT_EQ(std::memcmp(block_at(art, 1024, 123, 131), block_at(want_blocks, 1024, 123, 131), 16),
              0);
}

TEST_F(PromptArt, OnlySlotBlocksChange) {
    const std::vector<uint8_t> source = noise(1024 * 1024, 9);
    const std::vector<uint8_t> art = compose(8, 1024, 1024, source);
    // One flag per block: 1024 / 4 = 256 in each direction.
    std::vector<bool> in_slot(256 * 256);
    // The start is rounded down and the end up, so blocks a slot covers partly count too. A slot
    // at x 10, 8 wide, covers pixels 10 to 17 and marks blocks 2 to 4.
    for (const PromptSlot& s : prompt_slots(8, true))
        for (int by = s.y / 4; by < (s.y + s.height + 3) / 4; ++by)
            for (int bx = s.x / 4; bx < (s.x + s.width + 3) / 4; ++bx)
                in_slot[by * 256 + bx] = true;
    int changed = 0;
    for (int by = 0; by < 256; ++by)
        for (int bx = 0; bx < 256; ++bx) {
            const bool same =
                std::memcmp(block_at(art, 1024, bx, by), block_at(source, 1024, bx, by), 16) == 0;
            if (!in_slot[by * 256 + bx]) {
                ASSERT_TRUE(same) << bx << "," << by;
            }
            changed += !same;
        }
    // Without this, a composition that returned the source untouched would pass.
    EXPECT_GT(changed, 100);
}

TEST_F(PromptArt, TheExtraSquare) {
    set_layout(kLayoutXbox, 0);
    const std::vector<uint8_t> source = noise(2048 * 1024, 10);
    std::vector<uint8_t> art = compose(12, 2048, 1024, source);
    int colour_changed = 0;
    // The square is 10 x 10 blocks, the pixels from (360, 604) to (399, 643).
    for (int by = 151; by < 161; ++by)
        for (int bx = 90; bx < 100; ++bx) {
            const uint8_t* a = block_at(art, 2048, bx, by);
            const uint8_t* s = block_at(source, 2048, bx, by);
            // A BC3 block holds alpha in its first 8 bytes and colour in the last 8, so the two
            // halves can be compared apart. Without an atlas just the colour half is rewritten,
            // and in all 100 blocks.
            ASSERT_EQ(std::memcmp(a, s, 8), 0) << "the game's alpha stays";
            colour_changed += std::memcmp(a + 8, s + 8, 8) != 0;
        }
    EXPECT_EQ(colour_changed, 100);
    // The block directly left of the square, to catch a square that is one block too wide.
    EXPECT_EQ(std::memcmp(block_at(art, 2048, 89, 151), block_at(source, 2048, 89, 151), 16), 0);

    // With the grab button's image the whole blocks are replaced.
    write_atlas(atlas_bytes({{"XGamepad/Default/T_X_A_Color.png", 4, 4, 0xFF0000FF}}));
    art = compose(12, 2048, 1024, source);
    // The middle of the square, 360 + 20 and 604 + 20.
    EXPECT_EQ(texel_pixel(art, 2048, 1024, 380, 624), 0xFF0000FFu);
}

TEST_F(PromptArt, PlayStationPromptsOnAnXboxPad) {
    // The setting decides the button images even though the device is an Xbox pad.
    set_layout(kLayoutXbox, 3); // ButtonPrompts PS4
    write_atlas(atlas_bytes({{"P4Gamepad/Default/T_P4_Cross_Color.png", 4, 4, 0xFFFF0000}}));
    const std::vector<uint8_t> source = noise(1024 * 1024, 11);
    std::vector<uint8_t> art = compose(7, 1024, 1024, source);
    EXPECT_EQ(texel_pixel(art, 1024, 1024, 504, 536), 0xFFFF0000u) << "Grab is on Cross";

    // The tutorial pictures follow the device: the "Xbox" folder.
    std::vector<uint8_t> pictures = noise(kTutorialArtBytes, 12);
    write_bytes(folder_ + L"\\Tutorials\\Xbox\\tutorial.bc3", pictures);
    // Filled with other noise, so taking the folder from the prompt setting instead of the device
    // would fail the comparison below.
    write_bytes(folder_ + L"\\Tutorials\\PS4\\tutorial.bc3", noise(kTutorialArtBytes, 13));
    use_prompt_asset_folder(folder_);
    art = compose(2, 1024, 1024, source);
    // The file holds four pictures of 1 MiB each, one byte per pixel. Artwork 2 is the second,
    // starting at byte 1048576.
    EXPECT_TRUE(std::equal(art.begin(), art.end(), pictures.begin() + 1024 * 1024));
    EXPECT_EQ(art.size(), 1024u * 1024u);
}

TEST_F(PromptArt, AShortTutorialFileGivesTheDrawnPictureForGood) {
    write_bytes(folder_ + L"\\Tutorials\\KeyboardMouse\\tutorial.bc3",
                noise(kTutorialArtBytes - 1, 14));
    use_prompt_asset_folder(folder_);
    ::testing::internal::CaptureStderr();
    std::vector<uint8_t> art = compose(1, 1024, 1024, noise(1024 * 1024, 15));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("4194303 bytes"), std::string::npos);
    // A file one byte short is refused as a whole, although the bytes of this first picture are
    // all there.
    EXPECT_EQ(art, encode_bc3_image(draw_fallback_controller(12)));
    // Not read again, even once the file is whole.
    write_bytes(folder_ + L"\\Tutorials\\KeyboardMouse\\tutorial.bc3",
                noise(kTutorialArtBytes, 14));
    // The refusal is remembered: write_bytes alone, without naming the asset folder again, doesn't
    // bring the file back. Artwork 4 comes from the same file and so gets a drawn picture too.
    EXPECT_TRUE(tutorial_art_file(0).empty());
    art = compose(4, 1024, 1024, noise(1024 * 1024, 15));
    EXPECT_EQ(art, encode_bc3_image(draw_fallback_controller(7)));
}

TEST_F(PromptArt, FaceTilesAndKeptShoulders) {
    set_layout(kLayoutDualSense, 0);
    const std::vector<uint8_t> source = noise(1024 * 1024, 16);
    const std::vector<uint8_t> art = compose(11, 1024, 1024, source);
    // Slot (Grab, 212, 0): Grab on console button 1, the cross tile.
    for (const PromptSlot& s : prompt_slots(11, false)) {
        // The map packs 4 bits per action. For action 2 the shift is 8, and the mask leaves bits 8
        // to 11 as the button number.
        const uint32_t button = uint32_t(st::kDefaultPadMap >> (4 * s.action) & 15);
        const std::vector<uint8_t>& tile = playstation_face_tile(button);
        // A tile is 8 x 8 blocks, 32 x 32 pixels, stored row by row: block i 2, j 1 is at byte (8
        // + 2) * 16 = 160.
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 8; ++i)
                ASSERT_EQ(std::memcmp(block_at(art, 1024, s.x / 4 + i, s.y / 4 + j),
                                      tile.data() + (j * 8 + i) * 16, 16),
                          0)
                    << s.x << "," << s.y;
    }
    // If the tiles were alike, the comparison above couldn't notice a wrong button.
    EXPECT_NE(playstation_face_tile(0), playstation_face_tile(1));

    // Artwork 5 on a PlayStation pad with PreviousTab on its own button: the
    // game's shoulder art stays, copied to the second place.
    const std::vector<uint8_t> sheet = noise(2048 * 1024, 17);
    const std::vector<uint8_t> five = compose(5, 2048, 1024, sheet);
    // The shoulder art is 10 x 6 blocks and its second place lies 12 block rows, or 48 pixels,
    // lower. The bytes must match exactly, so the blocks are copied as they are and not encoded
    // anew.
    for (int j = 0; j < 6; ++j)
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(std::memcmp(block_at(five, 2048, 171 + i, 116 + j),
                                  block_at(sheet, 2048, 171 + i, 116 + j), 16),
                      0);
            EXPECT_EQ(std::memcmp(block_at(five, 2048, 171 + i, 128 + j),
                                  block_at(sheet, 2048, 171 + i, 116 + j), 16),
                      0);
        }
}

TEST_F(PromptArt, PatchSlotsMirrorTheSheet) {
    // The place the patches read holds red left of x 368 and blue from there,
    // the rest noise: slot 16 shows it as it is, slot 17 mirrored.
    PromptCanvas sheet;
    const std::vector<uint8_t> noisy = noise(1024 * 1024, 18);
    ASSERT_TRUE(decode_bc3_image(noisy.data(), noisy.size(), 1024, 1024, sheet));
    constexpr uint32_t kRed = 0xFF0000FF, kBlue = 0xFFFF0000;
    // The edges and the seam at 368 are multiples of 4, so each block in the area has a single
    // colour and encoding keeps it exact.
    for (int y = 128; y < 196; ++y)
        for (int x = 328; x < 416; ++x) sheet.pixels[y * 1024 + x] = x < 368 ? kRed : kBlue;
    const std::vector<uint8_t> source = encode_bc3_image(sheet);
    const std::vector<uint8_t> art = compose(9, 1024, 1024, source);
    PromptCanvas after;
    ASSERT_TRUE(decode_bc3_image(art.data(), art.size(), 1024, 1024, after));
    // Both slots are checked in one loop: rows 632 to 675 belong to slot 16 and rows 676 to 719 to
    // slot 17, 44 rows each.
    for (int j = 0; j < 88; ++j)
        for (int k = 0; k < 48; ++k) {
            // In slot 16 the colour changes at k 23; flipping the 48 columns moves that to k 25.
            // The skipped pixels, x 336 to 343, cover both places, where a block can mix the
            // colours.
            if (k >= 20 && k < 28) continue; // the block where the colours meet
            // Maps the slot's 48 columns onto 83 of the sheet, starting at 329: k 22 reads 329 +
            // 38 = 367, still red, and k 23 reads 368, the first blue column.
            const bool left = 329 + k * 83 / 48 < 368;
            const uint32_t want16 = left ? kRed : kBlue, want17 = left ? kBlue : kRed;
            ASSERT_EQ(after.at(316 + k, 632 + j), j < 44 ? want16 : want17) << k << "," << j;
        }
}

} // namespace
} // namespace nx::plat
