// Programs through their host entries: stage records resolved through a real
// memory pool and the real shader lookup (loose SPIR-V in a scratch data
// root), replay at an older mark, and a stress of lists swapped under
// readers.

#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/pool_entries.h"
#include "nx/nvn/shader/program.h"
#include "nx/nvn/shader/sha1.h"
#include "tests/nx/nvn/entry/driver_test_support.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace nx::nvn {
namespace {

using nx::test::driver::BridgedScope;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
namespace cs = control_section;

// Every test works on this one program address, so a program left alive by one test would be
// visible to the next; TearDown ends it. The tests allocate nothing there and only pass the
// address on as a handle.
constexpr uint64_t kProgram = 0x7000300000;
constexpr uint32_t kCodeSize = 0x40;

// Arguments go into x0, x1, x2 and so on in list order, and the answer is read back from x0.
// Setting one stage puts the program in x0, the count 1 in x1 and the address of the words in x2.
uint64_t call(void (*entry)(nx::CPU&), std::initializer_list<uint64_t> args) {
    BridgedScope scope;
    uint32_t k = 0;
    for (uint64_t a : args) scope.cpu.x[k++] = a;
    entry(scope.cpu);
    return scope.cpu.x[0];
}

// Pool builders hold memory at 16, size at 24 and flags at 32.
struct alignas(8) PoolBuilder {
    uint8_t bytes[64] = {};
    PoolBuilder(uint64_t memory, uint64_t size) {
        const uint64_t flags = 0x9;
        std::memcpy(bytes + 16, &memory, 8);
        std::memcpy(bytes + 24, &size, 8);
        std::memcpy(bytes + 32, &flags, 8);
    }
};

struct alignas(16) Control {
    uint8_t bytes[cs::size] = {};
};

// One pool holding three code blocks, their control sections, and the keys
// their SPIR-V is filed under in the scratch data root.
struct Shaders {
    // The pool is made over this buffer, so the vector must never grow or be replaced after the
    // constructor. The blocks start at 0, 0x1000 and 0x2000.
    std::vector<uint8_t> storage = std::vector<uint8_t>(0x10000);
    uint64_t pool_object = 0x7000380000;
    uint64_t gpu = 0;
    Control controls[3];
    std::string keys[3];
    nx::test::ScratchFolder root{L"programs"};

    uint64_t code(int i) const { return gpu + 0x1000 * uint64_t(i); }
    uint64_t control(int i) const { return reinterpret_cast<uintptr_t>(controls[i].bytes); }

    Shaders() {
        const char* modules[3] = {"stages_1_0", "interfaces_1_1", "modern_1_4"};
        const std::filesystem::path spirv = std::filesystem::path(root.path()) / "assets/spirv";
        std::filesystem::create_directories(spirv);
        for (int i = 0; i < 3; ++i) {
            uint8_t* code_bytes = storage.data() + 0x1000 * i;
            // The blocks begin with 0, 37 and 74 and count up from there, so no two have the same
            // bytes and each gets a key, and so a module, of its own.
            for (uint32_t b = 0; b < kCodeSize; ++b) code_bytes[b] = uint8_t(i * 37 + b);
            const uint32_t magic = cs::magic_value;
            std::memcpy(controls[i].bytes + cs::magic, &magic, 4);
            std::memcpy(controls[i].bytes + cs::code_size, &kCodeSize, 4);
            keys[i] = shader_key(code_bytes, kCodeSize);
            const std::vector<uint32_t> words = test::fixture_words(modules[i]);
            // The unnamed stream closes at the end of this statement, so the file is complete
            // before any lookup opens it. Without the binary flag Windows would write each byte
            // 0x0A as 0x0D 0x0A and spoil the module.
            std::ofstream(spirv / (keys[i] + ".spv"), std::ios::binary)
                .write(reinterpret_cast<const char*>(words.data()),
                       std::streamsize(words.size() * 4));
        }
        SetEnvironmentVariableW(L"NX_DATA_ROOT", root.path().c_str());
        PoolBuilder b(reinterpret_cast<uintptr_t>(storage.data()), storage.size());
        call(&MemoryPoolInitialize, {pool_object, reinterpret_cast<uintptr_t>(b.bytes)});
        gpu = call(&MemoryPoolGetBufferAddress, {pool_object});
    }
};

// Built on first use and never destroyed, so the pool memory and the control sections outlast
// every test that points at them.
Shaders& shaders() {
    static Shaders* s = new Shaders;
    return *s;
}

// Stage records as the game lays them out: code, control and, for the Ext
// form, a third word nobody reads.
std::vector<uint64_t> stage_words(std::initializer_list<std::pair<uint64_t, uint64_t>> stages,
                                  bool ext) {
    std::vector<uint64_t> w;
    for (auto [code, control] : stages) {
        w.push_back(code);
        w.push_back(control);
        if (ext) w.push_back(0xDEADBEEFDEADBEEF);
    }
    w.push_back(0); // never empty
    return w;
}

// A missing program and a program with no resolved stage both give an empty vector; tests that
// must tell them apart look at the pointer itself.
std::vector<std::string> keys_of(const ProgramShaders* list) {
    std::vector<std::string> out;
    if (list)
        for (const ShaderRecord* r : *list) out.push_back(r->key);
    return out;
}

// Keeps only lines that begin with the prefix, since rfind from position 0 can match nowhere else.
// Other output during the call, such as messages about shader records, does not disturb the
// comparison.
std::vector<std::string> program_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("nvn: program", 0) == 0) out.push_back(line);
    return out;
}

std::string hex(uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

class Programs : public ::testing::Test {
protected:
    void SetUp() override {
        s = &shaders();
        ASSERT_NE(s->gpu, 0u);
    }
    // Runs after tests that already ended the program themselves too, so finalising a program that
    // is gone has to be harmless.
    void TearDown() override { call(&ProgramFinalize, {kProgram}); }
    Shaders* s;
};

TEST_F(Programs, SetShadersResolvesEachStageThroughItsPool) {
    // The count is held in 64 bits so that this mark stays apart from 0xFFFFFFFF, which is
    // 4294967295 there. In 32 bits both would be the same value and the last row would pass a
    // count of 1.
    constexpr int64_t kAll = -1;
    struct Case {
        const char* name;
        int64_t count;                           // kAll: as many as listed
        std::vector<std::pair<int, int>> stages; // (code, control) indexes; control -1 is 0
        bool ext;
        std::vector<int> keys;           // the expected records
        std::vector<int> missing_stages; // stages logged as not found
        uint32_t unresolved = 0;         // stages the list knows it lacks
    };
    // In the row with control 0 the middle stage fails: the list holds keys 0 and 2 with no gap,
    // unresolved is 1 and one line names stage 1. The rows with count 0 and 0xFFFFFFFF still pass
    // one good stage, so their empty lists come from the count and not from a failed lookup.
    const Case cases[] = {
        {"count 0", 0, {{0, 0}}, false, {}, {}},
        {"two stages", kAll, {{0, 0}, {1, 1}}, false, {0, 1}, {}},
        {"control 0: logged, the others resolve",
         kAll,
         {{0, 0}, {1, -1}, {2, 2}},
         false,
         {0, 2},
         {1},
         1},
        {"one key twice", kAll, {{1, 1}, {1, 1}}, false, {1, 1}, {}},
        {"Ext: the third word is not read", kAll, {{2, 2}, {0, 0}}, true, {2, 0}, {}},
        {"count 0xFFFFFFFF: no stage", 0xFFFFFFFF, {{0, 0}}, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(call(&ProgramInitialize, {kProgram}), 1u);
        std::vector<std::pair<uint64_t, uint64_t>> stages;
        for (auto [code, control] : c.stages)
            stages.push_back({s->code(code), control < 0 ? 0 : s->control(control)});
        std::vector<uint64_t> words;
        for (auto [code, control] : stages) {
            words.push_back(code);
            words.push_back(control);
            // If this word were taken for the next code address, the second stage would be read
            // from the wrong place and the expected keys 2 and 0 would not come out.
            if (c.ext) words.push_back(0xDEADBEEFDEADBEEF);
        }
        const uint32_t count = c.count == kAll ? uint32_t(stages.size()) : uint32_t(c.count);
        CaptureStderr();
        const uint64_t x0 = call(c.ext ? &ProgramSetShadersExt : &ProgramSetShaders,
                                 {kProgram, count, reinterpret_cast<uintptr_t>(words.data())});
        const std::vector<std::string> lines = program_lines(GetCapturedStderr());
        EXPECT_EQ(x0, 1u);
        std::vector<std::string> expected_keys;
        for (int k : c.keys) expected_keys.push_back(s->keys[k]);
        const ProgramShaders* list = find_program_shaders(kProgram);
        // A program that resolves nothing still has a list, an empty one; null is kept for no
        // program at all.
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(keys_of(list), expected_keys);
        EXPECT_EQ(list->unresolved, c.unresolved);
        if (c.keys.size() == 2 && c.keys[0] == c.keys[1]) {
            // Equal keys must share one record, so the pointers are compared and not just the
            // text.
            EXPECT_EQ((*list)[0], (*list)[1]);
        }
        std::vector<std::string> expected_lines;
        for (int stage : c.missing_stages)
            expected_lines.push_back("nvn: program " + hex(kProgram) + " stage " +
                                     std::to_string(stage) + ": code " +
                                     hex(stages[size_t(stage)].first) + " control 0 not found");
        EXPECT_EQ(lines, expected_lines);
        call(&ProgramFinalize, {kProgram});
    }
}

TEST_F(Programs, CodeOutsideEveryPoolIsNotFound) {
    call(&ProgramInitialize, {kProgram});
    const uint64_t nowhere = 0x10;
    std::vector<uint64_t> words = stage_words({{nowhere, s->control(0)}}, false);
    CaptureStderr();
    call(&ProgramSetShaders, {kProgram, 1, reinterpret_cast<uintptr_t>(words.data())});
    EXPECT_EQ(program_lines(GetCapturedStderr()),
              std::vector<std::string>{"nvn: program " + hex(kProgram) +
                                       " stage 0: code 10 control " + hex(s->control(0)) +
                                       " not found"});
    EXPECT_TRUE(keys_of(find_program_shaders(kProgram)).empty());
}

TEST_F(Programs, SetShadersWithoutAProgramChangesNothing) {
    std::vector<uint64_t> words = stage_words({{s->code(0), s->control(0)}}, false);
    // Asking before the program exists matters: if this null answer were kept, the lookup after
    // ProgramInitialize would still give null.
    EXPECT_EQ(find_program_shaders(kProgram), nullptr);
    EXPECT_EQ(call(&ProgramSetShaders, {kProgram, 1, reinterpret_cast<uintptr_t>(words.data())}),
              1u);
    EXPECT_EQ(find_program_shaders(kProgram), nullptr);
    call(&ProgramInitialize, {kProgram});
    EXPECT_NE(find_program_shaders(kProgram), nullptr);
    call(&ProgramFinalize, {kProgram});
    EXPECT_EQ(find_program_shaders(kProgram), nullptr); // cached non-null before: counter moved
    EXPECT_EQ(call(&ProgramSetShaders, {kProgram, 1, reinterpret_cast<uintptr_t>(words.data())}),
              1u);
    EXPECT_EQ(find_program_shaders(kProgram), nullptr);
}

TEST_F(Programs, ReplayAtAnOlderMarkFindsTheProgramOfThatMark) {
    call(&ProgramInitialize, {kProgram});
    std::vector<uint64_t> words =
        stage_words({{s->code(0), s->control(0)}, {s->code(1), s->control(1)}}, false);
    call(&ProgramSetShaders, {kProgram, 2, reinterpret_cast<uintptr_t>(words.data())});
    // Taken after the set and before the second initialise, so the mark lies between the two
    // lists: a replay at it must find the old program, a later one the new.
    const uint64_t recorded_at = current_mark();
    // Re-initialised while lists that bound the old one wait for replay.
    call(&ProgramInitialize, {kProgram});
    EXPECT_TRUE(keys_of(find_program_shaders(kProgram)).empty());

    begin_replay_marks(recorded_at);
    EXPECT_EQ(keys_of(find_program_shaders(kProgram)),
              (std::vector<std::string>{s->keys[0], s->keys[1]}));
    EXPECT_EQ(keys_of(find_program_shaders(kProgram)).size(), 2u); // the cached answer
    end_replay_marks();
    // At the newest mark a replay sees the new, empty program, so the older answer cached a moment
    // ago must not be used again. Nor may it survive outside replay, as the last check shows.
    begin_replay_marks(current_mark());
    EXPECT_TRUE(keys_of(find_program_shaders(kProgram)).empty());
    end_replay_marks();
    EXPECT_TRUE(keys_of(find_program_shaders(kProgram)).empty());
}

TEST_F(Programs, TraceListsTheResolvedKeys) {
    if (GetEnvironmentVariableA("NX_TRACE_PROGRAMS", nullptr, 0) == 0)
        GTEST_SKIP() << "runs with NX_TRACE_PROGRAMS set";
    call(&ProgramInitialize, {kProgram});
    std::vector<uint64_t> words = stage_words(
        {{s->code(2), s->control(2)}, {s->code(0), 0}, {s->code(1), s->control(1)}}, false);
    CaptureStderr();
    call(&ProgramSetShaders, {kProgram, 3, reinterpret_cast<uintptr_t>(words.data())});
    const std::vector<std::string> lines = program_lines(GetCapturedStderr());
    // Two lines are due: stage 1 has control 0 and is logged as not found, then the trace lists
    // the keys of stages 0 and 2, which are 2 and 1.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "nvn: program 7000300000 set: " + s->keys[2] + " " + s->keys[1]);
}

// Two lists swapped 10,000 times while a replaying and a recording thread
// walk them: each walk sees one list whole, and nothing is freed under it.
TEST_F(Programs, ListsSwappedUnderReadersStayWhole) {
    call(&ProgramInitialize, {kProgram});
    std::vector<uint64_t> first = stage_words({{s->code(0), s->control(0)}}, false);
    std::vector<uint64_t> second = stage_words(
        {{s->code(1), s->control(1)}, {s->code(2), s->control(2)}, {s->code(2), s->control(2)}},
        false);
    // The lists differ in length and share no key, so a mix of the two matches neither.
    const std::vector<std::string> a = {s->keys[0]};
    const std::vector<std::string> b = {s->keys[1], s->keys[2], s->keys[2]};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> torn{0}, walks{0};
    auto walk = [&] {
        const ProgramShaders* list = find_program_shaders(kProgram);
        if (!list) return;
        std::vector<std::string> seen;
        for (const ShaderRecord* r : *list) seen.push_back(r->key);
        // An empty list is no tear: it is what the program holds between its initialise and the
        // first swap.
        if (!seen.empty() && seen != a && seen != b) torn.fetch_add(1);
        walks.fetch_add(1, std::memory_order_relaxed);
    };
    std::thread replaying([&] {
        while (!done.load()) {
            begin_replay_marks(0);
            for (int i = 0; i < 4; ++i) walk();
            end_replay_marks();
        }
    });
    std::thread recording([&] {
        while (!done.load()) walk();
    });
    for (int i = 0; i < 10000; ++i) {
        // Even rounds set the one-stage list, odd rounds the three-stage list. Round 9999 is the
        // last, so the program ends with the second.
        const std::vector<uint64_t>& w = i % 2 ? second : first;
        call(&ProgramSetShaders,
             {kProgram, i % 2 ? 3u : 1u, reinterpret_cast<uintptr_t>(w.data())});
    }
    done = true;
    replaying.join();
    recording.join();
    EXPECT_EQ(torn.load(), 0u);
    // Guards against an empty pass: with no list ever walked, torn would be 0 as well.
    EXPECT_GT(walks.load(), 0u);
    // Once replay has passed every mark and the readers have ended (giving
    // their slots back), nothing replaced is kept.
    begin_replay_marks(0);
    end_replay_marks();
    EXPECT_NE(find_program_shaders(kProgram), nullptr); // this thread's slot: the current list
    EXPECT_EQ(reclaim_program_lists(), 0u);
}

} // namespace
} // namespace nx::nvn
