// The shader records table and the resources record: what parses, what does
// not, and the roles a record gives the bindings of a reflection.

#include "nx/nvn/shader/resources_record.h"
#include "nx/nvn/shader/sha1.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nx::nvn {
namespace {

// Checks the path from a table of shader records to roles on reflected bindings.
// `ParseShaderResults` turns tab-separated text into a map from shader hash to record,
// `ParseResourcesRecord` splits one record into entries, and `check_resources_record` matches the
// entries to a reflection, writes role, slot and offsets into its bindings and returns whether
// they fit. The role tests run the last two in that order on small hand-made reflections. The last
// test covers the SHA-1 code and the 16-digit shader key cut from it.
TEST(ShaderResults, HeaderColumnRowsAndReplacement) {
    ShaderResourcesMap map;
    const std::string text = "hash\tresources\tx\tresources\n"
                             "00000000000000aa\tA\t\tcb3=s0b4\r\n"
                             "\tskipped\t\tno key\n"
                             "00000000000000bb\tshort\n"
                             "00000000000000cc\t\t\t\n"
                             "00000000000000aa\t\t\tcb5=s0b4"; // no final newline
    // Counts accepted rows, not distinct hashes: the two rows for aa and the one for cc make 3,
    // while the map holds 2. The row with an empty hash and the row too short to reach the column
    // are dropped.
    EXPECT_EQ(ParseShaderResults(text, map), 3u);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map["00000000000000aa"], "cb5=s0b4"); // the last "resources" cell, last row
    // An empty cell is still a record, unlike a missing cell.
    EXPECT_EQ(map["00000000000000cc"], "");
    EXPECT_EQ(map.count("00000000000000bb"), 0u);

    ShaderResourcesMap none;
    // The header has to be the first line; a blank line before it means that no column is found.
    EXPECT_EQ(ParseShaderResults("\nhash\tresources\n00000000000000aa\tcb0=s0b1\n", none), 0u);
    // The column name has to match in full.
    EXPECT_EQ(ParseShaderResults("hash\tresource\n00000000000000aa\tcb0=s0b1\n", none), 0u);
    EXPECT_EQ(ParseShaderResults("", none), 0u);
    EXPECT_TRUE(none.empty());
}

TEST(ResourcesRecord, ParsesEveryForm) {
    std::vector<ResourceEntry> entries;
    // Leading, doubled and trailing spaces are all accepted between tokens.
    ASSERT_TRUE(ParseResourcesRecord(
        "  cb3=s0b4 sb[c0+0x84]=s1b0  texTexture2D|Array[c2:10x4]=s0b9 tex[c-1:8]=s0b2 "
        "img?[c2:72]=s12b345 sb[c0+0xAbC]=s1b1 ",
        entries));
    // Entries keep the order of the text, which the indices below rely on.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0].kind, ResourceEntryKind::cb);
    EXPECT_EQ(entries[0].cbuf, 3);
    EXPECT_EQ(entries[0].set, 0u);
    EXPECT_EQ(entries[0].binding, 4u);
    EXPECT_EQ(entries[1].kind, ResourceEntryKind::sb);
    EXPECT_EQ(entries[1].cbuf, 0);
    // Buffer offsets are written in hex, whereas the texture offset 10 below is decimal.
    EXPECT_EQ(entries[1].offset, 0x84);
    EXPECT_EQ(entries[2].kind, ResourceEntryKind::tex);
    EXPECT_EQ(entries[2].cbuf, 2);
    EXPECT_EQ(entries[2].offset, 10);
    EXPECT_EQ(entries[2].count, 4u);
    EXPECT_EQ(entries[2].type_text, "Texture2D|Array");
    // A buffer index of -1 is legal here; the texture roles test shows how it is resolved.
    EXPECT_EQ(entries[3].cbuf, -1);
    EXPECT_EQ(entries[3].type_text, "");
    // Without an "x4" part the count is 1.
    EXPECT_EQ(entries[3].count, 1u);
    EXPECT_EQ(entries[4].kind, ResourceEntryKind::img);
    EXPECT_EQ(entries[4].set, 12u);
    EXPECT_EQ(entries[4].binding, 345u);
    EXPECT_EQ(entries[5].offset, 0xABC);
    // The vector still holds six entries here, so this shows that parsing replaces the output
    // instead of appending to it.
    EXPECT_TRUE(ParseResourcesRecord("", entries));
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(ParseResourcesRecord("   ", entries));
}

TEST(ResourcesRecord, UnreadableTokens) {
    // One bad token rejects the whole record, as the last case shows with a good token before it.
    // A tab is no separator, and an sb offset needs its 0x prefix.
    const char* bad[] = {
        "sb[?]=s0b1",         "cb=s0b1",        "cb1=s0b",         "cb1=t0b1",
        "cb1=s0b1\tcb2=s0b2", "cb1=sb1",        "c=s0b1",          "cb1",
        "cb1=s0x1",           "cb1=s0b1x",      "sb[c0+0x]=s0b1",  "sb[c+0x4]=s0b1",
        "sb[c0+0x4]x=s0b1",   "sb[c0+4]=s0b1",  "tex[c2:8=s0b1",   "tex[c2]=s0b1",
        "tex[c2:8x]=s0b1",    "tex[c-:8]=s0b1", "tex[c2:8]y=s0b1", "tex[cz:8]=s0b1",
        "buf[c2:8]=s0b1",     "cb1=s0b1 cb2",
    };
    for (const char* text : bad) {
        std::vector<ResourceEntry> entries;
        EXPECT_FALSE(ParseResourcesRecord(text, entries)) << text;
    }
}

TEST(ResourcesRecord, NumbersParseWithWrapAround) {
    uint32_t v = 0;
    // 4294967297 is 2^32 + 1, so the low 32 bits give 1. Overflow is not reported as a failure,
    // but empty text, a sign or a foreign digit is.
    EXPECT_TRUE(parse_unsigned_radix("4294967297", 10, v));
    EXPECT_EQ(v, 1u);
    EXPECT_TRUE(parse_unsigned_radix("fF", 16, v));
    EXPECT_EQ(v, 255u);
    EXPECT_FALSE(parse_unsigned_radix("", 10, v));
    EXPECT_FALSE(parse_unsigned_radix("1a", 10, v));
    EXPECT_FALSE(parse_unsigned_radix("g", 16, v));
    EXPECT_FALSE(parse_unsigned_radix("-1", 10, v));
}

ShaderReflection reflection_with(ShaderStage stage, std::vector<ShaderBinding> bindings) {
    ShaderReflection r;
    r.stage = stage;
    r.bindings = std::move(bindings);
    return r;
}

// Role, slot and offsets keep their defaults, so a test can see what the record check filled in.
ShaderBinding binding(uint32_t set, uint32_t number, uint32_t type) {
    ShaderBinding b;
    b.set = set;
    b.binding = number;
    b.descriptor_type = type;
    return b;
}

TEST(ResourcesRecord, RolesOfStorageBuffers) {
    // The expected offset is four times the recorded one: 0x84 = 132 gives 528. Slots are 16 bytes
    // apart: in compute 784 is slot 0 and 1024 is slot (1024 - 784) / 16 = 15, while 1040 would be
    // slot 16 and gets no role. The base depends on the stage, so 528 has a role in compute and
    // none in vertex.
    struct Case {
        ShaderStage stage;
        const char* record;
        bool matches;
        BindingKind role;
        int slot, offset;
    } cases[] = {
        {ShaderStage::compute, "sb[c0+0x84]=s1b0", true, BindingKind::uniform_block_as_storage, 0,
         528},
        {ShaderStage::compute, "sb[c0+0xc4]=s1b0", true, BindingKind::storage_buffer, 0, 784},
        {ShaderStage::compute, "sb[c0+0x100]=s1b0", true, BindingKind::storage_buffer, 15, 1024},
        {ShaderStage::compute, "sb[c0+0x104]=s1b0", true, BindingKind::none, -1, 1040},
        {ShaderStage::compute, "sb[c0+0x85]=s1b0", true, BindingKind::none, -1, 532},
        {ShaderStage::vertex, "sb[c0+0x44]=s1b0", true, BindingKind::storage_buffer, 0, 272},
        {ShaderStage::vertex, "sb[c0+0x84]=s1b0", true, BindingKind::none, -1, 528},
        {ShaderStage::fragment, "sb[c0+0x148]=s1b0", true, BindingKind::storage_buffer, 1, 1312},
        {ShaderStage::fragment, "sb[c1+0x148]=s1b0", false, BindingKind::none, -1, -1},
        {ShaderStage::fragment, "sb[c0+0x148]=s0b3", false, BindingKind::none, -1, -1},
        {ShaderStage::fragment, "sb[c0+0x148]=s1b9", false, BindingKind::none, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        // Binding s0b3 exists but has another type than s1b0, so a record naming it fails just as
        // one naming the absent s1b9 does.
        ShaderReflection r = reflection_with(c.stage, {binding(0, 3, 6), binding(1, 0, 7)});
        std::vector<ResourceEntry> entries;
        ASSERT_TRUE(ParseResourcesRecord(c.record, entries));
        // A match does not promise a role: 0x104 fits its binding yet leaves the role at none.
        EXPECT_EQ(check_resources_record(r, entries), c.matches);
        EXPECT_EQ(r.bindings[1].role, c.role);
        EXPECT_EQ(r.bindings[1].slot, c.slot);
        EXPECT_EQ(r.bindings[1].storage_buffer_offset, c.offset);
    }
}

TEST(ResourcesRecord, RolesOfTexturesAndImages) {
    // Texture handles in buffer 2 start at offset 8 and step by 2, so 70 is slot (70 - 8) / 2 =
    // 31. Offsets 6, 9 and 72 fall before, between and after the slots. Images start at 72
    // instead. An index of -1 is read as buffer 2 with the unknown flag set.
    struct Case {
        const char* record;
        uint32_t type;
        BindingKind role;
        int slot, cbuf, offset;
        bool unknown;
    } cases[] = {
        {"tex[c-1:8]=s0b2", 1, BindingKind::sampler_binding, 0, 2, 8, true},
        {"texTexture2D[c2:70]=s0b2", 1, BindingKind::sampler_binding, 31, 2, 70, false},
        {"tex[c2:72]=s0b2", 1, BindingKind::none, -1, 2, 72, false},
        {"tex[c2:9]=s0b2", 1, BindingKind::none, -1, 2, 9, false},
        {"tex[c2:6]=s0b2", 1, BindingKind::none, -1, 2, 6, false},
        {"tex[c5:6]=s0b2", 1, BindingKind::handle_in_uniform_block, 2, 5, 6, false},
        {"img[c2:72]=s0b2", 3, BindingKind::image_binding, 0, 2, 72, false},
        {"img[c2:8]=s0b2", 3, BindingKind::none, -1, 2, 8, false},
        {"img[c5:72]=s0b2", 3, BindingKind::none, -1, 5, 72, false},
        {"cb9=s0b2", 1, BindingKind::none, -1, -1, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        ShaderReflection r = reflection_with(ShaderStage::fragment, {binding(0, 2, c.type)});
        std::vector<ResourceEntry> entries;
        ASSERT_TRUE(ParseResourcesRecord(c.record, entries));
        EXPECT_TRUE(check_resources_record(r, entries));
        EXPECT_EQ(r.bindings[0].role, c.role);
        EXPECT_EQ(r.bindings[0].slot, c.slot);
        EXPECT_EQ(r.bindings[0].cbuf, c.cbuf);
        EXPECT_EQ(r.bindings[0].handle_offset, c.offset);
        EXPECT_EQ(r.bindings[0].handle_buffer_unknown, c.unknown);
    }
}

TEST(ResourcesRecord, NamesWinOverRecordsAndMismatchesStillApply) {
    ShaderBinding named = binding(0, 2, 1);
    // Offset 0x10 is slot (16 - 8) / 2 = 4, as if the name had already settled it. The record
    // below says offset 8, which would be slot 0.
    named.handle_offset = 0x10;
    named.cbuf = 2;
    named.role = BindingKind::sampler_binding;
    named.slot = 4;
    ShaderReflection r = reflection_with(ShaderStage::fragment, {named, binding(0, 5, 1)});
    std::vector<ResourceEntry> entries;
    ASSERT_TRUE(ParseResourcesRecord("tex[c2:8]=s0b2 cb1=s7b7 tex[c2:12]=s0b5", entries));
    EXPECT_FALSE(check_resources_record(r, entries)); // s7b7 is absent
    EXPECT_EQ(r.bindings[0].slot, 4);                 // assigned by name: kept
    // Offset 12 gives (12 - 8) / 2 = 2, so a failed entry does not stop the ones after it.
    EXPECT_EQ(r.bindings[1].slot, 2);                 // applied after the mismatch
}

TEST(Sha1, FipsVectorsAndHashlib) {
    EXPECT_EQ(sha1_hex("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1_hex("", 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // These 56 bytes leave no room for the padding byte and the 8-byte length in one 64-byte
    // block, so a second block is needed.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(sha1_hex(two_blocks.data(), two_blocks.size()),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    Sha1 million;
    const std::string chunk(1000, 'a');
    for (int i = 0; i < 1000; ++i) {
        // Pieces of 333 and 667 bytes are not multiples of 64, so leftover bytes have to carry
        // over from one update to the next.
        million.update(chunk.data(), 333);
        million.update(chunk.data() + 333, 667);
    }
    const auto digest = million.finish();
    EXPECT_EQ(digest[0], 0x34);
    EXPECT_EQ(digest[19], 0x6f); // 34aa973c...65346f
    // The key is the first 16 hex digits of the digest.
    EXPECT_EQ(shader_key("abc", 3), "a9993e364706816a");

    std::istringstream vectors(test::fixture_text("sha1.txt"));
    int checked = 0;
    for (size_t length; vectors >> length;) {
        std::string hex;
        vectors >> hex;
        std::string data(length, '\0');
        // Has to repeat the byte pattern behind the digests in the text file: 3, 10, 17 and so on,
        // wrapping from 255 at i = 36 to 6 at i = 37.
        for (size_t i = 0; i < length; ++i) data[i] = char((i * 7 + 3) & 0xFF);
        EXPECT_EQ(sha1_hex(data.data(), data.size()), hex) << length;
        ++checked;
    }
    // An empty file would otherwise pass without checking anything.
    EXPECT_GT(checked, 0);
}

} // namespace
} // namespace nx::nvn
