// Shader records end to end: each scenario runs in a child (a copy of this
// executable in a scratch folder that is its working folder, its pack folder
// and its LOCALAPPDATA), because the table, the pack and the cache are once
// per process. The child looks every case up twice and marks its output, so
// the parent compares the whole transcript with the table.

#include "nx/assets/setup_tool.h"
#include "nx/nvn/shader/sha1.h"
#include "nx/nvn/shader/shader_cache.h"
#include "nx/nvn/shader/shader_masks.h"
#include "nx/nvn/shader/spirv_ops.h"
#include "tests/nx/assets/pack_test_support.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// The case table names only the fields each case sets; the others keep their
// defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace nx::nvn {
namespace {

namespace fs = std::filesystem;
namespace cs = control_section;
using namespace spv;

// Google Test by default exits with 0 also when a filter matches no test, so the child reports
// success with a number of its own; the parent then knows that the named test ran to its end.
constexpr DWORD child_passed = 42;
// The addresses are fixed because the expected lines hold the control address as text, 7000200000.
// The second control region starts 0x10000 higher, just where the first one ends.
constexpr uintptr_t kControl = 0x7000200000;
constexpr uintptr_t kOtherControl = 0x7000210000;
constexpr uintptr_t kCode = 0x7001000000;
constexpr size_t kCodeRegion = 0x1001000;

enum class Group { no_table, table, pack, stress };

// One lookup scenario. Parent and child run the same executable and so share the table: run_group
// turns a case into files, fill_control into a control section, and expected_transcript into the
// lines both lookups should print.
struct Case {
    Group group;
    const char* name;
    uint32_t magic = cs::magic_value;
    uint32_t code_size = 0x40;
    // Two more forms: #six and #empty stand for raw bytes that are no module, and ! before a
    // fixture name puts the module into the pack instead of a loose file.
    std::string module;     // the loose .spv: a fixture name, "@" + built module, or "" for none
    // Left empty, run_group writes no row for the case.
    std::string resources;  // the results.tsv cell; "-" for no row
    std::string translated; // a prepared translation: fixture name ("" none)
    std::string translated_resources;
    uint32_t data_size = 0, data_offset = 0;
    uint32_t local[3] = {0, 0, 0};
    size_t readable = SIZE_MAX;
    // Expected lines ("K" stands for the key); the second lookup is silent
    // unless `again` says otherwise.
    std::vector<std::string> first;
    // Only faults found before the code has a key repeat their line: a bad section, or code that
    // runs past its pool. A failure under a key is remembered, and the second lookup just returns
    // null.
    std::vector<std::string> again;
    bool builds = false;
};

// Small modules no compiler writes.
std::vector<uint32_t> built_module(const std::string& which) {
    test::SpirvBuilder b;
    // A SPIR-V header has five words; this one stops after the id bound. The name five below is
    // the whole header with no instruction after it.
    if (which == "four") return {0x07230203, 0x00010000, 0, 10};
    if (which == "five") return b.done();
    if (which == "zero") {
        auto w = b.op(OpCapability, {1}).done();
        // The upper half of an instruction's first word is its length in words, itself included.
        // With 0 a reader that steps by this length would stay on the same word for ever.
        w.push_back(0); // a word count of 0
        return w;
    }
    if (which == "past") {
        auto w = b.done();
        // Claims four words where only two are left, so its last two would lie beyond the end of
        // the module.
        w.push_back(4u << 16 | OpCapability);
        w.push_back(1);
        return w;
    }
    if (which == "huge bound") {
        std::vector<uint32_t> w = test::fixture_words("uniform_index_1_0");
        // Word 3 of the header is the id bound, which must be above every id in use. The rest of
        // the module stays as it was, so only the bound can be refused.
        w[3] = 0xFFFFFFFF;
        return w;
    }
    if (which == "id at the bound") {
        // Reflects (an entry point, nothing to bind) but decorates id 12.
        test::SpirvBuilder small;
        // A bound of 12 allows ids 1 to 11. The header takes words 0 to 4 and the entry point
        // words 5 to 9, its name filling two with the closing zero, so the decoration starts at
        // word 10, the place the expected line names.
        small.words[3] = 12;
        small.op_string(OpEntryPoint, {Fragment, 1}, "main");
        small.op(OpDecorate, {12, Location, 0});
        return small.done();
    }
    b.op_string(OpEntryPoint, {Fragment, 1}, "main");
    b.op(OpDecorate, {20, DescriptorSet, 0}).op(OpDecorate, {20, Binding, 0});
    // Type 55 is declared nowhere, so what variable 20 binds cannot be told. The next case does
    // declare the type, but a float is nothing a descriptor can be in this storage class.
    if (which == "unknown") b.op(OpTypePointer, {10, UniformConstant, 55});
    if (which == "unexpected")
        b.op(OpTypeFloat, {2, 32}).op(OpTypePointer, {10, UniformConstant, 2});
    b.op(OpVariable, {10, 20, UniformConstant});
    return b.done();
}

const std::vector<Case>& cases() {
    // Built once and in a fixed order. The order matters: run_cases and expected_transcript both
    // walk the table from the top, and the opening line is expected at the first case with a good
    // control section.
    static const std::vector<Case> table = [] {
        std::vector<Case> t;
        auto add = [&](Case c) { t.push_back(std::move(c)); };
        const std::string bad = "nvn: shader control 7000200000: bad section ";
        // -- no results.tsv, no pack; misses are dumped
        add({.group = Group::no_table,
             .name = "bad magic",
             .magic = 0x12345678,
             .first = {bad + "(magic 12345678, code size 0x40)"},
             .again = {bad + "(magic 12345678, code size 0x40)"}});
        add({.group = Group::no_table,
             .name = "size zero",
             .code_size = 0,
             .first = {bad + "(magic 98761234, code size 0)"},
             .again = {bad + "(magic 98761234, code size 0)"}});
        // One byte above the limit; the next case sits exactly on it and builds, so the pair fixes
        // the limit as inclusive.
        add({.group = Group::no_table,
             .name = "size too big",
             .code_size = 0x1000001,
             .first = {bad + "(magic 98761234, code size 0x1000001)"},
             .again = {bad + "(magic 98761234, code size 0x1000001)"}});
        add({.group = Group::no_table,
             .name = "largest size",
             .code_size = 0x1000000,
             .module = "uniform_index_1_0",
             .builds = true});
        // One byte short of the 0x40 bytes the section claims. The line shows the control address
        // and no key, as the code cannot be hashed when part of it may not be read.
        add({.group = Group::no_table,
             .name = "past the pool",
             .readable = 0x3F,
             .first = {"nvn: shader control 7000200000: code size 0x40 runs past its memory pool"},
             .again = {
                 "nvn: shader control 7000200000: code size 0x40 runs past its memory pool"}});
        add({.group = Group::no_table,
             .name = "no spv",
             .first = {"nvn: shader K (code 0x40 bytes, control 7000200000): no "
                       "./assets/spirv/K.spv"}});
        // The loose file cannot be used, but a prepared translation exists under the same key and
        // takes its place without a line being logged.
        add({.group = Group::no_table,
             .name = "six bytes",
             .module = "#six",
             .translated = "uniform_index_1_0",
             .translated_resources = "cb3=s0b5",
             .builds = true});
        // A file that is there but no module says what is wrong with it.
        add({.group = Group::no_table,
             .name = "empty spv",
             .module = "#empty",
             .first = {"nvn: shader K (code 0x40 bytes, control 7000200000): "
                       "./assets/spirv/K.spv is empty"}});
        add({.group = Group::no_table,
             .name = "six bytes untranslated",
             .module = "#six",
             .first = {"nvn: shader K (code 0x40 bytes, control 7000200000): "
                       "./assets/spirv/K.spv has 6 bytes, not a whole number of 32-bit words"}});
        // Modules the reflection reads but the driver must never get.
        add({.group = Group::no_table,
             .name = "huge bound",
             .module = "@huge bound",
             .first = {"nvn: shader K: id bound 4294967295 outside 1 to 4194303"}});
        add({.group = Group::no_table,
             .name = "id at the bound",
             .module = "@id at the bound",
             .first = {"nvn: shader K: instruction at word 10 (opcode 71): id 12 not below the "
                       "bound 12"}});
        // Runtime translation is outside input too.
        add({.group = Group::no_table,
             .name = "translated huge bound",
             .translated = "@huge bound",
             .translated_resources = "",
             .first = {"nvn: shader K: id bound 4294967295 outside 1 to 4194303"}});
        for (auto [module, text] : {std::pair{"five", "no OpEntryPoint"},
                                    {"four", "not a SPIR-V module"},
                                    {"zero", "truncated instruction"},
                                    {"past", "truncated instruction"},
                                    {"unknown", "descriptor of unknown type"},
                                    {"unexpected", "descriptor of unexpected type"}})
            add({.group = Group::no_table,
                 .name = module,
                 .module = std::string("@") + module,
                 .first = {std::string("nvn: shader K: ") + text}});
        // 16 bytes from offset 56 end at 72, beyond the 64 bytes of code.
        add({.group = Group::no_table,
             .name = "data past the end",
             .module = "uniform_index_1_0",
             .data_size = 16,
             .data_offset = 0x40 - 8,
             .first = {"nvn: shader K: constant data outside the code block"}});
        // In 32 bits 0xFFFFFFF8 + 16 wraps to 8, which would look like an end inside the block;
        // the bounds check has to refuse the offset all the same.
        add({.group = Group::no_table,
             .name = "data offset wraps",
             .module = "uniform_index_1_0",
             .data_size = 16,
             .data_offset = 0xFFFFFFF8,
             .first = {"nvn: shader K: constant data outside the code block"}});
        // 48 + 16 is 64, just the size of the block, and still allowed.
        add({.group = Group::no_table,
             .name = "data at the end",
             .module = "uniform_index_1_0",
             .data_size = 16,
             .data_offset = 0x40 - 16,
             .builds = true});
        // The section gives 0, 4 and 0 as work group sizes; check_record expects the record to
        // hold 1, 4 and 1.
        add({.group = Group::no_table,
             .name = "compute",
             .module = "compute_1_5",
             .local = {0, 4, 0},
             .builds = true});
        // -- a results.tsv with a row per case
        for (const char* record : {"sb[?]=s0b1", "cb=s0b1", "cb1=s0b", "cb1=t0b1"})
            add({.group = Group::table,
                 .name = record,
                 .module = "uniform_index_1_0",
                 .resources = record,
                 .first = {"nvn: shader K: unreadable resources record"}});
        // These records can be read but do not fit the module. A pack case below builds the same
        // module with cb3=s0b5, so cb3=s0b9 is wrong only in its binding.
        for (const char* record : {"sb[c0+0x84]=s0b5", "cb3=s0b9"})
            add({.group = Group::table,
                 .name = record,
                 .module = "uniform_index_1_0",
                 .resources = record,
                 .first = {"nvn: shader K: resources record does not match the SPIR-V"}});
        add({.group = Group::table,
             .name = "texture role",
             .module = "resources_1_3",
             .resources = "tex[c-1:8]=s2b2 texTexture2D[c2:8]=s2b0",
             .builds = true});
        add({.group = Group::table,
             .name = "compute sb",
             .module = "compute_1_5",
             .resources = "sb[c0+0x84]=s1b0 sb[c0+0xc4]=s1b1 cb3=s0b1",
             .builds = true});
        // -- a pack: loose files are not read, translation replaces the row
        add({.group = Group::pack,
             .name = "loose ignored",
             .module = "@four",
             .resources = "cb=s0b1",
             .translated = "uniform_index_1_0",
             .translated_resources = "cb3=s0b5",
             .builds = true});
        // The module is in the pack alone, with no loose copy. In the case above both the loose
        // file and the row are unusable, so that one can build only from its translation.
        add({.group = Group::pack,
             .name = "pack entry",
             .module = "!uniform_index_1_0",
             .resources = "cb3=s0b5",
             .builds = true});
        // -- four shaders looked up from many threads at once
        for (const char* name : {"stress a", "stress b", "stress c", "stress d"})
            add({.group = Group::stress,
                 .name = name,
                 .module = "uniform_index_1_0",
                 .builds = true});
        return t;
    }();
    return table;
}

// The code bytes of a case: its name, then zeros.
std::vector<uint8_t> code_of(const Case& c) {
    // The name makes the bytes, and so the key, differ from case to case, so names must be unique
    // within a group. The buffer has at least 0x40 bytes even for a code size of 0, which leaves
    // room for the name; a longer name is cut there.
    std::vector<uint8_t> code(std::max<uint32_t>(c.code_size, 0x40), 0);
    std::memcpy(code.data(), c.name, std::min<size_t>(std::strlen(c.name), 0x40));
    return code;
}

std::string key_of(const Case& c) {
    const std::vector<uint8_t> code = code_of(c);
    return shader_key(code.data(), c.code_size);
}

std::string module_bytes(const std::string& spec) {
    if (spec == "#six") return "SPIRV!";
    if (spec == "#empty") return "";
    std::vector<uint32_t> words =
        spec[0] == '@' ? built_module(spec.substr(1)) : test::fixture_words(spec);
    return std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4);
}

std::string replace_key(std::string line, const std::string& key) {
    // Searches from the start after each change, so it ends only because a key holds no capital K.
    // The line for a missing module has two places to fill: the key and the file name.
    for (size_t at; (at = line.find('K')) != std::string::npos;) {
        // "K" is only ever a whole word or followed by ".spv".
        line.replace(at, 1, key);
    }
    return line;
}

// The folder of the embedded tool for the child's LOCALAPPDATA.
fs::path tool_folder(const fs::path& local) {
    // The folder name is the hash, in hex, of the setup tool beside the test executable. Another
    // build of the tool gives another folder, so the name is worked out and not written down.
    const std::string tool =
        nx::test::read_file((nx::test::executable_folder() / "VorelinAssetSetup.exe").wstring());
    char hash[20];
    std::snprintf(
        hash, sizeof hash, "%llx",
        static_cast<unsigned long long>(nx::assets::setup_tool_hash(tool.data(), tool.size())));
    return local / "Vorelin" / "AssetTools" / hash;
}

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets up the folder for a group, runs its child, returns its output.
nx::test::ChildResult run_group(const nx::test::ScratchFolder& folder, Group group,
                                const std::string& scenario,
                                std::vector<std::pair<std::wstring, std::wstring>> environment) {
    const fs::path root = folder.path();
    const fs::path spirv = root / "assets" / "spirv";
    fs::create_directories(spirv);
    std::string table = "hash\tgroup\tstage\tresources\tnotes\n";
    size_t rows = 0;
    nx::packwriter::PackInput pack = nx::assets::test::sample_input(1000);
    // The sample pack may bring spirv entries of its own; with those removed it holds only the
    // shaders and the table of this group.
    std::erase_if(pack.files, [](const auto& e) { return e.name.rfind("spirv/", 0) == 0; });
    for (const Case& c : cases()) {
        if (c.group != group) continue;
        const std::string key = key_of(c);
        if (!c.module.empty() && c.module[0] == '!') {
            nx::packwriter::ZipEntry e;
            e.name = "spirv/" + key + ".spv";
            const std::string bytes = module_bytes(c.module.substr(1));
            e.data.assign(bytes.begin(), bytes.end());
            pack.files.push_back(std::move(e));
        } else if (!c.module.empty()) {
            write(spirv / (key + ".spv"), module_bytes(c.module));
        }
        if (!c.resources.empty()) {
            table += key + "\tg\tfragment\t" + c.resources + "\t\n";
            ++rows;
        }
        if (!c.translated.empty()) {
            write(tool_folder(root) / (key + ".spv"), module_bytes(c.translated));
            write(tool_folder(root) / (key + ".resources"), c.translated_resources);
        }
    }
    // The group without a table must not even have an empty one, since its transcript opens with
    // the line for a missing file.
    if (group != Group::no_table) write(spirv / "results.tsv", table);
    if (group == Group::pack) {
        nx::packwriter::ZipEntry e;
        e.name = "spirv/results.tsv";
        e.data.assign(table.begin(), table.end());
        pack.files.push_back(std::move(e));
        nx::assets::test::write_sample(folder.file(L"assets.pak"), pack);
    }
    const std::wstring copy = folder.file(L"shader-child.exe");
    EXPECT_TRUE(CopyFileW(nx::test::executable_path().c_str(), copy.c_str(), FALSE));
    nx::test::ChildOptions options;
    options.folder = folder.path();
    options.output = nx::test::ChildOutput::capture;
    environment.push_back({L"LOCALAPPDATA", folder.path()});
    environment.push_back({L"NX_DATA_ROOT", L""});
    options.environment = std::move(environment);
    // The child tests are named DISABLED_ so that an ordinary run passes them by. The filter picks
    // one, since a process can play only one scenario.
    const std::wstring filter = L"Child.DISABLED_" + std::wstring(scenario.begin(), scenario.end());
    return nx::test::run_child(copy, nx::test::gtest_child_arguments(filter), options);
}

// The child's "nvn" lines and case marks.
std::vector<std::string> transcript(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("nvn", 0) == 0 || line.rfind("> ", 0) == 0 || line.rfind("= ", 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

// Plays run_cases on paper: the case mark, the lines of the first lookup, its result, the lines of
// the second, its result. The line about the table comes once, before the first lookup that gets
// as far as reading it.
std::vector<std::string> expected_transcript(Group group, const std::string& opening) {
    std::vector<std::string> lines;
    bool opened = false;
    for (const Case& c : cases()) {
        if (c.group != group) continue;
        const std::string key = key_of(c);
        lines.push_back(std::string("> ") + c.name);
        // These are refused before the table is loaded. In the group without a table the first
        // three cases are of this kind, so the opening line comes under the fourth, largest size.
        const bool bad_section = c.magic != cs::magic_value || c.code_size == 0 ||
                                 c.code_size > cs::max_code_size || c.readable < c.code_size;
        if (!opened && !bad_section) {
            lines.push_back(opening);
            opened = true;
        }
        for (const std::string& line : c.first) lines.push_back(replace_key(line, key));
        lines.push_back(c.builds ? "= record" : "= null");
        for (const std::string& line : c.again) lines.push_back(replace_key(line, key));
        lines.push_back(c.builds ? "= record" : "= null");
    }
    return lines;
}

TEST(ShaderRecords, WithoutATable) {
    nx::test::ScratchFolder folder(L"shader-records");
    auto result = run_group(folder, Group::no_table, "NoTable", {{L"NX_DUMP_SHADER_MISSES", L"1"}});
    EXPECT_EQ(result.exit_code, child_passed) << result.output;
    EXPECT_EQ(transcript(result.output),
              expected_transcript(Group::no_table,
                                  "nvn: no ./assets/spirv/results.tsv: storage buffers of "
                                  "translated shaders cannot be bound"));
    EXPECT_EQ(result.output.find("warn:heap"), std::string::npos) << result.output;
    // Every miss left its code and control section.
    for (const Case& c : cases()) {
        // Picks the cases whose first line says that the file is missing; a module that is there
        // but bad is passed over. In the present table this leaves one case, no spv.
        if (c.group != Group::no_table || c.first.empty() ||
            c.first[0].find("no ./assets") == std::string::npos)
            continue;
        const std::wstring base = folder.file(L"shader_misses\\");
        const std::string key = key_of(c);
        const std::wstring wkey(key.begin(), key.end());
        EXPECT_EQ(nx::test::read_file(base + L"code_" + wkey + L".bin").size(), 0x40u) << key;
        EXPECT_EQ(nx::test::read_file(base + L"ctrl_" + wkey + L".bin").size(), cs::size) << key;
    }
}

TEST(ShaderRecords, WithATable) {
    nx::test::ScratchFolder folder(L"shader-records");
    auto result = run_group(folder, Group::table, "Table", {});
    EXPECT_EQ(result.exit_code, child_passed) << result.output;
    // The count of 8 is the number of rows: four unreadable records, two that do not match the
    // module, and two that build.
    EXPECT_EQ(
        transcript(result.output),
        expected_transcript(Group::table, "nvn: 8 shader records from ./assets/spirv/results.tsv"));
    EXPECT_FALSE(fs::exists(fs::path(folder.path()) / "shader_misses"));
}

TEST(ShaderRecords, FromThePack) {
    nx::test::ScratchFolder folder(L"shader-records");
    auto result = run_group(folder, Group::pack, "Pack", {});
    EXPECT_EQ(result.exit_code, child_passed) << result.output;
    EXPECT_EQ(
        transcript(result.output),
        expected_transcript(Group::pack, "nvn: 2 shader records from ./assets/spirv/results.tsv"));
}

TEST(ShaderRecords, ConcurrentLookupsBuildEachKeyOnce) {
    nx::test::ScratchFolder folder(L"shader-records");
    // Only the exit code counts here: this child prints no case marks, so there is no transcript
    // to compare.
    auto result = run_group(folder, Group::stress, "Stress", {});
    EXPECT_EQ(result.exit_code, child_passed) << result.output;
}

// The built-in sample's shaders (its picture's three, the frame's vertex
// shader placed by a model transform, and the skinning shader that places its
// corners, the renderer tour's two, its movie's fragment shader and its
// background instance's vertex shader) build records from its loose assets.
TEST(ShaderRecords, TheSamplesPictureShaders) {
    nx::test::ScratchFolder folder(L"shader-records");
    const fs::path sample = nx::test::executable_folder().parent_path() / "sample";
    ASSERT_TRUE(fs::exists(sample / "shader-code")) << sample;
    // fs::copy makes the last folder of its target but not the ones above it, so assets has to be
    // there first.
    fs::create_directories(fs::path(folder.path()) / "assets");
    fs::copy(sample / "assets" / "spirv", fs::path(folder.path()) / "assets" / "spirv");
    fs::copy(sample / "shader-code", fs::path(folder.path()) / "shader-code");
    const std::wstring copy = folder.file(L"shader-child.exe");
    ASSERT_TRUE(CopyFileW(nx::test::executable_path().c_str(), copy.c_str(), FALSE));
    nx::test::ChildOptions options;
    options.folder = folder.path();
    options.output = nx::test::ChildOutput::capture;
    options.environment = {{L"LOCALAPPDATA", folder.path()}, {L"NX_DATA_ROOT", L""}};
    auto result = nx::test::run_child(
        copy, nx::test::gtest_child_arguments(L"Child.DISABLED_Sample"), options);
    EXPECT_EQ(result.exit_code, child_passed) << result.output;
    // The table has nine rows though the child looks up eight shaders. A complaint from a lookup
    // would begin with nvn too and add a line, so this also shows that the lookups were silent.
    EXPECT_EQ(transcript(result.output),
              std::vector<std::string>{"nvn: 9 shader records from ./assets/spirv/results.tsv"});
}

// ---- the children ----

class Child : public ::testing::Test {
protected:
    // Leaves at once with the agreed code when nothing failed; after a failure Google Test
    // finishes and returns its own code. No second test can run in the same child after a success.
    void TearDown() override {
        if (!HasFailure()) std::exit(static_cast<int>(child_passed));
    }
};

uint8_t* reserve(uintptr_t address, size_t size) {
    void* p = VirtualAlloc(reinterpret_cast<void*>(address), size, MEM_RESERVE | MEM_COMMIT,
                           PAGE_READWRITE);
    // VirtualAlloc gives null when something already lies at the address. That fails the child, as
    // it counts on the fixed addresses. The pages come zeroed and are kept until the process ends.
    EXPECT_EQ(p, reinterpret_cast<void*>(address));
    return static_cast<uint8_t*>(p);
}

void put(uint8_t* control, size_t offset, uint32_t value) {
    std::memcpy(control + offset, &value, 4);
}

void fill_control(uint8_t* control, const Case& c) {
    std::memset(control, 0, cs::size);
    put(control, cs::magic, c.magic);
    put(control, cs::code_size, c.code_size);
    put(control, cs::constant_data_size, c.data_size);
    put(control, cs::constant_data_offset, c.data_offset);
    put(control, cs::local_size_x, c.local[0]);
    put(control, cs::local_size_y, c.local[1]);
    put(control, cs::local_size_z, c.local[2]);
}

// What a built record of a case must hold.
void check_record(const Case& c, const ShaderRecord& r, const uint8_t* code) {
    EXPECT_EQ(r.key, key_of(c));
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(find_shader_by_key(r.key), &r);
    if (c.data_size) {
        EXPECT_EQ(r.constant_data,
                  std::vector<uint8_t>(code + c.data_offset, code + c.data_offset + c.data_size));
    }
    if (std::string(c.name) == "compute") {
        EXPECT_EQ(r.stage, ShaderStage::compute);
        EXPECT_EQ(r.local_size[0], 1u);
        EXPECT_EQ(r.local_size[1], 4u);
        EXPECT_EQ(r.local_size[2], 1u);
        EXPECT_EQ(r.control_local_xy[1], 4u);
    }
    if (std::string(c.name) == "texture role") {
        // In tex[c-1:8]=s2b2 the part after the equals sign is set 2, binding 2. The handle's
        // buffer is not known, but the binding still gets its sampler role and slot 0.
        const ShaderBinding* shadow = find_shader_binding(r.reflection, 2, 2);
        ASSERT_NE(shadow, nullptr);
        EXPECT_TRUE(shadow->handle_buffer_unknown);
        EXPECT_EQ(shadow->role, BindingKind::sampler_binding);
        EXPECT_EQ(shadow->slot, 0);
        const ShaderBinding* named = find_shader_binding(r.reflection, 2, 0);
        EXPECT_EQ(named->slot, 4); // its name said 0x10; the record's 8 does not replace it
    }
    if (std::string(c.name) == "compute sb") {
        // Both bindings are written as sb in the record, yet they get different roles: the first
        // is a uniform block used as storage, the second a plain storage buffer.
        EXPECT_EQ(find_shader_binding(r.reflection, 1, 0)->role,
                  BindingKind::uniform_block_as_storage);
        EXPECT_EQ(find_shader_binding(r.reflection, 1, 1)->role, BindingKind::storage_buffer);
    }
    if (c.module == "uniform_index_1_0" || c.translated == "uniform_index_1_0") {
        EXPECT_EQ(r.rewrite_mask, 1ull << 5);
    }
}

void run_cases(Group group) {
    uint8_t* control = reserve(kControl, 0x10000);
    uint8_t* other = reserve(kOtherControl, 0x10000);
    uint8_t* code = reserve(kCode, kCodeRegion);
    for (const Case& c : cases()) {
        if (c.group != group) continue;
        const std::vector<uint8_t> bytes = code_of(c);
        // Wipes the whole region, so that code of the case before cannot be left behind the
        // shorter code of this one and change its key.
        std::memset(code, 0, kCodeRegion);
        std::memcpy(code, bytes.data(), std::min<size_t>(bytes.size(), kCodeRegion));
        fill_control(control, c);
        // The marks stand between the lines the lookups print, which lets the parent tell which
        // case and which lookup a line belongs to.
        std::fprintf(stderr, "> %s\n", c.name);
        const ShaderRecord* first = LookupShaderRecord(code, c.readable, control);
        std::fprintf(stderr, "= %s\n", first ? "record" : "null");
        // Asks the same again: a record must come back as the same pointer, and a failure under a
        // key must stay silent.
        const ShaderRecord* again = LookupShaderRecord(code, c.readable, control);
        std::fprintf(stderr, "= %s\n", again ? "record" : "null");
        EXPECT_EQ(first, again) << c.name;
        // The same code under another control section is the same record.
        std::memcpy(other, control, cs::size);
        // Left out after a failure: a bad section would print one more line, with the other
        // address, which the expected transcript does not have.
        if (first) {
            EXPECT_EQ(LookupShaderRecord(code, c.readable, other), first) << c.name;
        }
        EXPECT_EQ(first != nullptr, c.builds) << c.name;
        if (first) check_record(c, *first, code);
    }
    EXPECT_EQ(LookupShaderRecord(nullptr, 0x40, control), nullptr);
    EXPECT_EQ(LookupShaderRecord(code, 0x40, nullptr), nullptr);
}

TEST_F(Child, DISABLED_NoTable) {
    run_cases(Group::no_table);
}

TEST_F(Child, DISABLED_Table) {
    run_cases(Group::table);
}

TEST_F(Child, DISABLED_Pack) {
    run_cases(Group::pack);
}

TEST_F(Child, DISABLED_Sample) {
    uint8_t* memory = reserve(kCode, 0x40000);
    // Filled in the order of the names below. The checks further down pick their shader by this
    // index, so a new name belongs at the end and needs a longer array.
    const ShaderRecord* records[8] = {};
    int i = 0;
    for (const char* shader :
         {"picture.vert", "picture.frag", "solid.frag", "tour_uniform.frag", "tour_fill.comp",
          "movie.frag", "skin_quad.comp", "picture_model.vert"}) {
        const std::string code = nx::test::read_file(
            L"shader-code\\" + std::wstring(shader, shader + std::strlen(shader)) + L".code");
        const std::string control = nx::test::read_file(
            L"shader-code\\" + std::wstring(shader, shader + std::strlen(shader)) + L".control");
        ASSERT_EQ(control.size(), cs::size) << shader;
        // Each shader has 0x8000 bytes, code in the lower half and control in the upper; eight of
        // them fill the 0x40000 bytes reserved. Code longer than 0x4000 bytes would run into its
        // own control section.
        uint8_t* code_at = memory + 0x8000 * i;
        uint8_t* control_at = memory + 0x8000 * i + 0x4000;
        std::memcpy(code_at, code.data(), code.size());
        std::memcpy(control_at, control.data(), control.size());
        records[i] = LookupShaderRecord(code_at, code.size(), control_at);
        ASSERT_NE(records[i], nullptr) << shader;
        EXPECT_EQ(records[i]->constant_data.size(), 16u);
        ++i;
    }
    // The vertex shader reads its two inputs and nothing bound.
    EXPECT_EQ(records[0]->stage, ShaderStage::vertex);
    EXPECT_TRUE(records[0]->reflection.bindings.empty());
    EXPECT_EQ(records[1]->stage, ShaderStage::fragment);
    const ShaderBinding* picture = find_shader_binding(records[1]->reflection, 2, 0);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->role, BindingKind::sampler_binding);
    EXPECT_EQ(picture->slot, 0);
    EXPECT_EQ(picture->handle_offset, 8);
    EXPECT_EQ(unwritten_input_mask(records[0], records[1]), 0u);
    EXPECT_TRUE(shader_is_read_only_graphics(records[1]));
    // The solid shader: a fragment shader of its own key that binds nothing.
    EXPECT_EQ(records[2]->stage, ShaderStage::fragment);
    EXPECT_NE(records[2]->key, records[1]->key);
    EXPECT_TRUE(records[2]->reflection.bindings.empty());
    EXPECT_EQ(unwritten_input_mask(records[0], records[2]), 0u);
    // The renderer tour's: a fragment shader reading uniform block 0, and a
    // compute shader reading the support buffer and uniform block 0 and
    // writing storage slot 0.
    EXPECT_EQ(records[3]->stage, ShaderStage::fragment);
    const ShaderBinding* colour = find_shader_binding(records[3]->reflection, 0, 22);
    ASSERT_NE(colour, nullptr);
    EXPECT_EQ(colour->role, BindingKind::uniform_block);
    EXPECT_EQ(colour->slot, 0);
    EXPECT_EQ(records[4]->stage, ShaderStage::compute);
    const ShaderBinding* support = find_shader_binding(records[4]->reflection, 0, 0);
    const ShaderBinding* block = find_shader_binding(records[4]->reflection, 0, 4);
    const ShaderBinding* storage = find_shader_binding(records[4]->reflection, 1, 0);
    ASSERT_TRUE(support && block && storage);
    EXPECT_EQ(support->role, BindingKind::support_buffer);
    EXPECT_EQ(block->role, BindingKind::uniform_block);
    EXPECT_EQ(block->slot, 0);
    EXPECT_EQ(storage->role, BindingKind::storage_buffer);
    EXPECT_EQ(storage->slot, 0);
    // The movie's: the picture's texture slot under a key of its own.
    EXPECT_EQ(records[5]->stage, ShaderStage::fragment);
    EXPECT_NE(records[5]->key, records[1]->key);
    const ShaderBinding* movie = find_shader_binding(records[5]->reflection, 2, 0);
    ASSERT_NE(movie, nullptr);
    EXPECT_EQ(movie->role, BindingKind::sampler_binding);
    EXPECT_EQ(movie->handle_offset, 8);
    EXPECT_EQ(unwritten_input_mask(records[0], records[5]), 0u);
    // The skinning shader: the game's plain skinning layout (arguments in
    // uniform block 0; source, palette and the written destination in
    // storage slots 1, 0 and 2) in a work group of 64.
    const ShaderRecord& skin = *records[6];
    EXPECT_EQ(skin.stage, ShaderStage::compute);
    EXPECT_EQ(skin.local_size[0], 64u);
    EXPECT_EQ(skin.local_size[1], 1u);
    EXPECT_EQ(skin.local_size[2], 1u);
    const ShaderBinding* arguments = find_shader_binding(skin.reflection, 0, 4);
    ASSERT_NE(arguments, nullptr);
    EXPECT_EQ(arguments->role, BindingKind::uniform_block);
    EXPECT_EQ(arguments->slot, 0);
    // Pairs of binding and slot. The first two are crossed, so taking the binding number for the
    // slot would fail.
    for (const auto& [binding, slot] : {std::pair{0, 1}, std::pair{1, 0}, std::pair{2, 2}}) {
        const ShaderBinding* b = find_shader_binding(skin.reflection, 1, binding);
        ASSERT_NE(b, nullptr) << binding;
        EXPECT_EQ(b->role, BindingKind::storage_buffer) << binding;
        EXPECT_EQ(b->slot, slot) << binding;
    }
    // Only the destination is written, and its binding and slot are both 2, so the mask is 4
    // either way; the bits of the palette and the source stay 0.
    EXPECT_EQ(skin.written_mask, 1u << 2);
    // The frame's vertex shader: the picture's inputs and outputs, and its
    // model transform read from the vertex stage's uniform block 0, the
    // game's constant buffer 3.
    const ShaderRecord& model = *records[7];
    EXPECT_EQ(model.stage, ShaderStage::vertex);
    const ShaderBinding* transform = find_shader_binding(model.reflection, 0, 4);
    ASSERT_NE(transform, nullptr);
    EXPECT_EQ(transform->role, BindingKind::uniform_block);
    EXPECT_EQ(transform->slot, 0);
    EXPECT_EQ(transform->cbuf, 3);
    EXPECT_EQ(unwritten_input_mask(&model, records[1]), 0u);
}

TEST_F(Child, DISABLED_Stress) {
    std::vector<const Case*> stress;
    for (const Case& c : cases())
        if (c.group == Group::stress) stress.push_back(&c);
    // The rows of seen have four places and the threads pick with % 4, so another number of cases
    // needs both changed.
    ASSERT_EQ(stress.size(), 4u);
    uint8_t* memory = reserve(kCode, 0x10000);
    std::vector<uint8_t*> codes, controls;
    for (size_t i = 0; i < stress.size(); ++i) {
        uint8_t* code = memory + 0x1000 * i;
        uint8_t* control = memory + 0x8000 + 0x1000 * i;
        const std::vector<uint8_t> bytes = code_of(*stress[i]);
        std::memcpy(code, bytes.data(), bytes.size());
        fill_control(control, *stress[i]);
        codes.push_back(code);
        controls.push_back(control);
    }
    constexpr int kThreads = 8, kRounds = 1000;
    // Each thread writes its own row only, so no lock is needed. The rows exist before the first
    // thread starts and are compared only after the joins.
    std::vector<std::array<const ShaderRecord*, 4>> seen(kThreads);
    std::atomic<int> mismatches{0};
    // Holds the threads back until all are created, so that the first lookups of a key fall close
    // together.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                // In round 0 threads 0 and 4 ask for shader 0, threads 1 and 5 for shader 1 and so
                // on: each key is first asked for by two threads at about the same time.
                const size_t k = size_t(round + t) % 4;
                const ShaderRecord* r = LookupShaderRecord(codes[k], 0x40, controls[k]);
                if (!r || (seen[t][k] && seen[t][k] != r)) ++mismatches;
                seen[t][k] = r;
            }
        });
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
    // The records are counted under the cache's own mutex. Four keys must leave four records; one
    // more would mean that a key was filed twice.
    std::lock_guard hold(shader_cache().mutex);
    EXPECT_EQ(shader_cache().records.size(), 4u);
}

} // namespace
} // namespace nx::nvn
