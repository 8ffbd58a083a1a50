// Native materials on the software driver: plans and their recipes, the
// memo's rules, the linker's two paths and its output lists, the descriptor
// set cache, the verifying mode's checks in child processes, and the
// allocation-free steady state. Shader records are built in code; their
// bindings carry the roles the reflection would give them.
#include "nx/core/process_exit.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/draw/buffer_sources.h"
#include "nx/nvn/draw/material_linker.h"
#include "nx/nvn/draw/material_memo.h"
#include "nx/nvn/draw/material_plans.h"
#include "nx/nvn/draw/material_ranges.h"
#include "nx/nvn/draw/material_sets.h"
#include "nx/nvn/draw/material_switches.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/context_testing.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/skin/replay_ranges.h"
#include "tests/nx/nvn/draw/host_pool.h"
#include "tests/nx/skin/compute_written.h"
#include "tests/support/child_process.h"
#include "tests/support/heap_count.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace nx::nvn {
namespace {

// Backs the guest ranges the tests bind, 256 KiB at fixed offsets. Nothing clears it between
// tests, so a test that depends on certain bytes writes them first, and one that needs a change
// flips bits rather than storing a fixed value.
alignas(4096) uint8_t g_memory[1 << 18];
uint64_t g_gpu_base = 0;

// The static registers the pool on the first call; later calls store the same address again.
// install_host_pool keeps a static of its own for each array size, so a second array of this size
// would get this pool's address back, not one of its own.
void install_pool() {
    static const uint64_t gpu = nx::test::install_host_pool(0x7200000000, g_memory);
    g_gpu_base = gpu;
}

// The defaults describe a single descriptor with no slot and no constant buffer number. A count of
// 0 stands for a runtime array, as the plan cases below use it.
ShaderBinding binding(uint32_t set, uint32_t number, uint32_t type, BindingKind role,
                      int32_t slot = -1, uint32_t count = 1, int32_t cbuf = -1) {
    ShaderBinding b;
    b.set = set;
    b.binding = number;
    b.descriptor_type = type;
    b.role = role;
    b.slot = slot;
    b.count = count;
    b.cbuf = cbuf;
    return b;
}

// Records live for the process, as the shader cache keeps them.
const ShaderRecord* shader(ShaderStage stage, std::vector<ShaderBinding> bindings,
                           std::string key = "0123456789abcdef") {
    // A deque keeps earlier records where they are when it grows, so the pointers handed out stay
    // good; a vector would move them. Each call adds a new record even for equal bindings, so a
    // test that wants the same shader twice must keep the pointer.
    static std::deque<ShaderRecord> records;
    ShaderRecord& r = records.emplace_back();
    r.key = std::move(key);
    r.stage = stage;
    r.reflection.stage = stage;
    r.reflection.bindings = std::move(bindings);
    r.complete = true;
    return &r;
}

constexpr uint32_t kUbo = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
constexpr uint32_t kSsbo = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
constexpr uint32_t kSampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;

// Layout records without Vulkan objects: the set cache's default leaves every
// write without a destination, so nothing is allocated from them.
DescriptorLayoutRecord* layout_record(uint64_t dynamic_mask = 0) {
    // A deque for the same reason as the shader records: callers hold the pointers. Bit n of the
    // mask stands for binding n, so 1u << 4 makes binding 4 a dynamic uniform buffer.
    static std::deque<DescriptorLayoutRecord> layouts;
    DescriptorLayoutRecord& l = layouts.emplace_back();
    l.dynamic_ubo_mask = dynamic_mask;
    return &l;
}

// A vertex shader with a support buffer, driver constants, constant data
// and a uniform block, and a fragment shader with a uniform block and a
// texture: the common draw.
std::vector<const ShaderRecord*> common_program() {
    // Five uniform buffers in set 0 and one texture in set 2. In link order the buffers are
    // bindings 0, 1, 2, 4 and 23, which is why tests below expect five writes and find binding 4
    // at index 3. Every call makes two new records, so nothing kept for an earlier program applies
    // to this one.
    const ShaderRecord* vs =
        shader(ShaderStage::vertex, {binding(0, 0, kUbo, BindingKind::support_buffer),
                                     binding(0, 1, kUbo, BindingKind::driver_constants, -1, 1, 0),
                                     binding(0, 2, kUbo, BindingKind::constant_data, -1, 1, 1),
                                     binding(0, 4, kUbo, BindingKind::uniform_block, 1, 1, 4)});
    const ShaderRecord* fs =
        shader(ShaderStage::fragment, {binding(0, 23, kUbo, BindingKind::uniform_block, 1, 1, 4),
                                       binding(2, 0, kSampled, BindingKind::sampler_binding, 3)});
    return {vs, fs};
}

// One device serves the suite, and each test holds the Vulkan mutex from SetUp to TearDown. The
// mutex is recursive, so code under test may lock it again on this thread.
class Materials : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::lock_guard lock(vulkan_mutex());
        created_ = create_vulkan_device();
    }
    static void TearDownTestSuite() { nx::nvn::testing::destroy_vulkan_context(); }
    void SetUp() override {
        ASSERT_TRUE(created_);
        install_pool();
        // Taken before the shared upload and replay state is reset, and kept in the member so that
        // the test body runs under it too.
        lock_ = std::unique_lock(vulkan_mutex());
        reset_upload_bump();
        // Starts a new upload generation as well, after which memo entries stored by earlier tests
        // miss. Without it a test could hit on what another one left behind.
        forget_upload_reuse();
        replay_state() = ReplayState{};
        nx::test::clear_compute_written();
    }
    void TearDown() override {
        lock_.unlock();
        // Validation errors don't stop the call that caused them. Collecting them here turns each
        // one into a failure of the test that has just run.
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }
    // Binds a range of the pool to a uniform slot. Size 0 leaves address 0 as well, an empty slot.
    // The stage index is 0 for vertex, 1 for fragment and 5 for compute, as the programs below use
    // it.
    void bind_uniform(int32_t stage, uint32_t slot, uint64_t offset, uint64_t size) {
        replay_state().uniform[stage][slot] = {size ? g_gpu_base + offset : 0, size};
    }
    static inline bool created_ = false;
    std::unique_lock<std::recursive_mutex> lock_;
};

// --- Plans ---

TEST_F(Materials, PlansFollowTheShadersReflection) {
    // `linked` counts bindings, not descriptors: an array of 2 is one linked binding. A runtime
    // array, count 0, clears all_single just as a fixed array does, and a program with nothing to
    // link keeps it true.
    struct Case {
        const char* what;
        std::vector<ShaderBinding> bindings;
        size_t linked;
        bool all_single;
    };
    const std::vector<Case> cases = {
        {"no set-0/1 bindings",
         {binding(2, 0, kSampled, BindingKind::sampler_binding, 0)},
         0,
         true},
        {"single bindings",
         {binding(0, 0, kUbo, BindingKind::support_buffer),
          binding(1, 0, kSsbo, BindingKind::storage_buffer, 0)},
         2,
         true},
        {"storage array of 2", {binding(1, 0, kSsbo, BindingKind::storage_buffer, 0, 2)}, 1, false},
        {"runtime array", {binding(1, 0, kSsbo, BindingKind::storage_buffer, 0, 0)}, 1, false},
    };
    for (const Case& c : cases) {
        // A new record and a new layout for each case, so no plan from the case before can be
        // found instead.
        const std::vector<const ShaderRecord*> program = {shader(ShaderStage::vertex, c.bindings)};
        const MaterialPlan& plan = find_material_plan(program, layout_record());
        EXPECT_EQ(plan.linked.size(), c.linked) << c.what;
        EXPECT_EQ(plan.all_single, c.all_single) << c.what;
    }
}

TEST_F(Materials, RecipesCarryTheirRolesFlags) {
    // The record is changed before the first shader_material_source call, so the recipes are built
    // with the mask in place. The cast is sound because the deque holds the records as non-const
    // objects.
    ShaderRecord* vs = const_cast<ShaderRecord*>(
        shader(ShaderStage::vertex, {binding(0, 4, kUbo, BindingKind::uniform_block, 1, 1, 3),
                                     binding(0, 64, kUbo, BindingKind::uniform_block, 2, 1, 5)}));
    // All 64 bits are set, yet binding 64 must not count as rewritten: the mask's last bit is 63,
    // and a shift by 64 would be undefined. Binding 4 has a bit and is flagged.
    vs->rewrite_mask = ~uint64_t{0};
    const ShaderMaterialSource& source = shader_material_source(*vs);
    ASSERT_EQ(source.recipes.size(), 2u);
    const MaterialRecipe& c3 = source.recipes[0].recipe;
    EXPECT_TRUE(c3.vertex_c3);
    EXPECT_TRUE(c3.rewritten);
    EXPECT_TRUE(c3.set0_uniform);
    const MaterialRecipe& high = source.recipes[1].recipe;
    EXPECT_TRUE(high.set0_uniform);
    EXPECT_FALSE(high.rewritten);
    EXPECT_EQ(high.static_extent, 0u);
    EXPECT_EQ(high.slot, 2u);
    // The recognised skinning key flags the compute shader's first storage
    // slot only.
    const std::vector<ShaderBinding> storage = {
        binding(1, 0, kSsbo, BindingKind::storage_buffer, 0),
        binding(1, 1, kSsbo, BindingKind::storage_buffer, 1)};
    // Three records separate the conditions: the right key on a compute shader, the same key with
    // one character more, and the right key on a vertex shader. The second shows that a matching
    // prefix isn't enough, the third that the stage counts too.
    const ShaderRecord* skin = shader(ShaderStage::compute, storage, "eb49fe48c6f84ebf");
    const ShaderRecord* other = shader(ShaderStage::compute, storage, "eb49fe48c6f84ebf0");
    const ShaderRecord* vertex = shader(ShaderStage::vertex, storage, "eb49fe48c6f84ebf");
    EXPECT_TRUE(shader_material_source(*skin).recipes[0].recipe.special_key);
    EXPECT_FALSE(shader_material_source(*skin).recipes[1].recipe.special_key);
    EXPECT_FALSE(shader_material_source(*other).recipes[0].recipe.special_key);
    EXPECT_FALSE(shader_material_source(*vertex).recipes[0].recipe.special_key);
    // Compute driver constants hold its uniform bindings too: never memoised.
    const ShaderRecord* cs =
        shader(ShaderStage::compute, {binding(0, 1, kUbo, BindingKind::driver_constants)});
    const ShaderRecord* gs =
        shader(ShaderStage::vertex, {binding(0, 1, kUbo, BindingKind::driver_constants)});
    // A null memo_hit is how a recipe says that it has no memo lookup. The same binding in a
    // vertex shader has one, so the stage decides and not the role alone.
    EXPECT_EQ(shader_material_source(*cs).recipes[0].memo_hit, nullptr);
    EXPECT_NE(shader_material_source(*gs).recipes[0].memo_hit, nullptr);
}

TEST_F(Materials, APlanPerShaderOrderAndLayout) {
    // The two records are made once and reused, so the reversed program differs from the first in
    // order alone and the prefix in length alone.
    const std::vector<const ShaderRecord*> program = common_program();
    const std::vector<const ShaderRecord*> reversed = {program[1], program[0]};
    DescriptorLayoutRecord* layout = layout_record();
    DescriptorLayoutRecord* other = layout_record();
    // The address is held while two more plans are made, then compared with a repeated lookup.
    // That needs the store to leave a plan where it is when others are added.
    const MaterialPlan* a = &find_material_plan(program, layout);
    EXPECT_NE(a, &find_material_plan(reversed, layout));
    EXPECT_NE(a, &find_material_plan(program, other));
    EXPECT_EQ(a, &find_material_plan(program, layout));
    const std::vector<const ShaderRecord*> prefix = {program[0]};
    EXPECT_NE(a, &find_material_plan(prefix, layout));
    // Index 1 is the fragment stage, whose texture sits in slot 3, giving 1 << 3 = 8. The texture
    // is in set 2 and so isn't among the five set 0 entries.
    EXPECT_EQ(a->texture_mask[1], 1u << 3);
    EXPECT_EQ(a->set0.size(), 5u);
}

TEST_F(Materials, TheDynamicMaskMakesDynamicLinkedBindings) {
    const std::vector<const ShaderRecord*> program = common_program();
    // Bit 4 is the vertex uniform block and bit 23 the fragment one. The other three buffers must
    // keep the plain uniform type.
    const MaterialPlan& plan = find_material_plan(program, layout_record(1u << 4 | 1u << 23));
    for (const LinkedBinding& l : plan.linked) {
        const bool dynamic = l.binding_number == 4 || l.binding_number == 23;
        EXPECT_EQ(l.dynamic, dynamic) << l.binding_number;
        // 8 is VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC; the plain uniform buffer type is 6.
        EXPECT_EQ(l.descriptor_type, dynamic ? 8u : kUbo) << l.binding_number;
    }
}

// The program's end runs the static destructors while the replay thread may
// still look up a shader's source: the store outlives them. Wine's heap
// checking in the child fills freed blocks, so a lookup in a destroyed store
// faults at once.
TEST(MaterialPlanStore, OutlivesTheProgramsEnd) {
    // The variable is changed before EXPECT_EXIT because the child inherits its parent's
    // environment when it starts. The old value is kept so that later tests run under the setting
    // they had.
    char debug[256] = {};
    const DWORD kept = GetEnvironmentVariableA("WINEDEBUG", debug, sizeof debug);
    SetEnvironmentVariableA("WINEDEBUG", "-all,warn+heap");
    EXPECT_EXIT(
        {
            static ShaderRecord record;
            static std::atomic<bool> looked_up{false};
            std::thread([] {
                // Looks up without end on a detached thread, so that a lookup is likely to be
                // under way whenever the process tears down.
                for (;;) {
                    shader_material_source(record);
                    looked_up.store(true);
                }
            }).detach();
            while (!looked_up.load()) Sleep(1);
            nx::finish_process(0);
        },
        ::testing::ExitedWithCode(0), "");
    // A length of 0 means there was no value, and passing nullptr removes the variable again.
    SetEnvironmentVariableA("WINEDEBUG", kept > 0 && kept < sizeof debug ? debug : nullptr);
}

TEST(MaterialSwitches, LookupModeIsExactlyOneOrTwo) {
    struct Case {
        const char* value;
        int mode;
    };
    // "12" and "1 " would pass a parser that looked at the first character or stopped at the first
    // non-digit. They must give 0, so the whole string has to match.
    for (const Case c : {Case{nullptr, 0}, Case{"1", 1}, Case{"2", 2}, Case{"12", 0}, Case{"1 ", 0},
                         Case{"", 0}, Case{"0", 0}})
        EXPECT_EQ(parse_material_plan_lookup(c.value), c.mode) << (c.value ? c.value : "unset");
}

// --- Memo ---

TEST_F(Materials, MemoRulesByRole) {
    // With the memo switched off no lookup could hit, and the expectations below would fail
    // without saying anything about its rules.
    if (!material_memo_enabled()) GTEST_SKIP() << "memo off";
    const ShaderRecord* vs =
        shader(ShaderStage::vertex, {binding(0, 0, kUbo, BindingKind::support_buffer),
                                     binding(0, 1, kUbo, BindingKind::driver_constants),
                                     binding(0, 4, kUbo, BindingKind::uniform_block, 1, 1, 4),
                                     binding(0, 5, kUbo, BindingKind::uniform_block, 2, 1, 3),
                                     binding(0, 6, kUbo, BindingKind::uniform_block, 3, 1, 6)});
    const ShaderMaterialSource& source = shader_material_source(*vs);
    // Recipes come in the order of the shader's bindings, so the indices 0 to 4 follow the list
    // above.
    const PlannedRecipe& support = source.recipes[0];
    const PlannedRecipe& driver = source.recipes[1];
    const PlannedRecipe& block = source.recipes[2];
    const PlannedRecipe& c3 = source.recipes[3];
    const PlannedRecipe& empty = source.recipes[4];
    // The handle is an invented number. It is stored and compared but never given to Vulkan, so no
    // real buffer is needed.
    const MaterialBufferBinding result{reinterpret_cast<VkBuffer>(uintptr_t{0x1234}), 256, 64};
    MaterialBufferBinding out{};
    // The default size is the one used by the stores below, so a call with the recipe alone asks
    // for an exact repeat.
    auto hit = [&](const PlannedRecipe& r, float w = 1280, float h = 720) {
        return material_memo_lookup(r, w, h, out);
    };
    for (int i = 0; i < 256; ++i) g_memory[0x2000 + i] = uint8_t(i);
    // 256 bytes is the largest block the memo keeps. Slot 3 is left unbound on purpose: SetUp has
    // reset the replay state, so the last recipe sees an empty slot.
    bind_uniform(0, 1, 0x2000, 256);
    bind_uniform(0, 2, 0x2000, 64);
    for (const PlannedRecipe* r : {&support, &driver, &block, &c3, &empty})
        material_memo_store(*r, 1280, 720, result);
    EXPECT_TRUE(hit(support));
    EXPECT_EQ(std::memcmp(&out, &result, sizeof out), 0);
    EXPECT_TRUE(hit(driver));
    EXPECT_TRUE(hit(block)) << "256 bytes are kept";
    EXPECT_FALSE(hit(c3)) << "a vertex c3 block is never stored";
    EXPECT_TRUE(hit(empty)) << "an empty slot stores length 0";
    // A new render size misses the support buffer only.
    EXPECT_FALSE(hit(support, 1920, 1080));
    EXPECT_TRUE(hit(block, 1920, 1080));
    // Changed bytes, a changed storage table.
    g_memory[0x2000 + 255] ^= 1;
    // Only the last of the 256 bytes was changed, so a comparison that stopped short of the end
    // would still hit here.
    EXPECT_FALSE(hit(block));
    // Binding storage slot 3 of the vertex stage must make the stored driver constants stale,
    // although no uniform range has changed.
    replay_state().storage[0][3] = {g_gpu_base, 16};
    EXPECT_FALSE(hit(driver));
    // 257 bytes are never kept; compute-written bytes neither.
    bind_uniform(0, 1, 0x2000, 257);
    // One byte over the limit: the store keeps nothing, and the entry left from the 256-byte block
    // must not answer for the longer range.
    material_memo_store(block, 1280, 720, result);
    EXPECT_FALSE(hit(block));
    bind_uniform(0, 1, 0x2000, 128);
    // Four bytes at 0x2010 lie inside the bound range 0x2000 to 0x2080. This small overlap is
    // enough to refuse the store; once the record is cleared, the same store succeeds.
    nx::test::insert_compute_written(g_memory + 0x2010, 4);
    material_memo_store(block, 1280, 720, result);
    EXPECT_FALSE(hit(block));
    nx::test::clear_compute_written();
    material_memo_store(block, 1280, 720, result);
    EXPECT_TRUE(hit(block));
    // A new upload generation: every entry misses once.
    material_memo_store(support, 1280, 720, result);
    // The support entry was stored just before, so its miss can come only from the new generation.
    // Storing it again afterwards makes it hit, which shows that the memo goes on working.
    forget_upload_reuse();
    EXPECT_FALSE(hit(support));
    EXPECT_FALSE(hit(block));
    material_memo_store(support, 1280, 720, result);
    EXPECT_TRUE(hit(support));
}

TEST_F(Materials, CollidingBindingsEvictEachOther) {
    if (!material_memo_enabled()) GTEST_SKIP() << "memo off";
    // Two support-buffer bindings of one array whose addresses share a slot.
    static ShaderBinding pool[8192];
    // Searches for two array elements whose addresses give the same memo slot. The inner loop
    // looks at earlier elements, so first < second, and the outer loop ends once a pair is found.
    // At worst it tries 8192 * 8191 / 2, about 33.5 million pairs.
    int first = -1, second = -1;
    for (int i = 0; i < 8192 && second < 0; ++i)
        for (int j = 0; j < i; ++j)
            if (material_memo_slot(&pool[i]) == material_memo_slot(&pool[j])) {
                first = j;
                second = i;
                break;
            }
    // Without a pair both indices would still be -1 and the array accesses below would be out of
    // bounds, so this has to be fatal.
    ASSERT_GE(second, 0);
    const ShaderRecord* vs = shader(ShaderStage::vertex, {});
    PlannedRecipe a = make_planned_recipe(pool[first], *vs, StaticExtents{});
    PlannedRecipe b = make_planned_recipe(pool[second], *vs, StaticExtents{});
    // The memo slot comes from the binding's address, so each recipe must point at its own array
    // element for the two to collide.
    a.recipe.binding = &pool[first];
    b.recipe.binding = &pool[second];
    const MaterialBufferBinding ra{reinterpret_cast<VkBuffer>(uintptr_t{1}), 0, 16};
    const MaterialBufferBinding rb{reinterpret_cast<VkBuffer>(uintptr_t{2}), 0, 16};
    MaterialBufferBinding out{};
    material_memo_store(a, 1280, 720, ra);
    EXPECT_TRUE(material_memo_lookup(a, 1280, 720, out));
    material_memo_store(b, 1280, 720, rb);
    // A slot holds one entry. Storing b replaces a, and a must then miss rather than return b's
    // buffer, so the memo has to check whose entry it found.
    EXPECT_FALSE(material_memo_lookup(a, 1280, 720, out));
    EXPECT_TRUE(material_memo_lookup(b, 1280, 720, out));
    EXPECT_EQ(out.buffer, rb.buffer);
}

// The direct forms take the shader, binding and stage in place of a planned recipe. A compute
// shader's driver constants stay out of the memo here too, and a uniform block bound as storage is
// compared by its bytes.
TEST_F(Materials, DirectMemoFormsFollowTheSameRules) {
    if (!material_memo_enabled()) GTEST_SKIP() << "memo off";
    const ShaderRecord* cs = shader(
        ShaderStage::compute, {binding(0, 1, kUbo, BindingKind::driver_constants),
                               binding(0, 4, kUbo, BindingKind::uniform_block_as_storage, 1)});
    const ShaderBinding& driver = cs->reflection.bindings[0];
    const ShaderBinding& block = cs->reflection.bindings[1];
    const MaterialBufferBinding result{reinterpret_cast<VkBuffer>(uintptr_t{9}), 0, 32};
    MaterialBufferBinding out{};
    bind_uniform(5, 1, 0x3000, 32);
    material_memo_store_direct(*cs, driver, 5, 1280, 720, result);
    material_memo_store_direct(*cs, block, 5, 1280, 720, result);
    EXPECT_FALSE(material_memo_lookup_direct(*cs, driver, 5, 1280, 720, out));
    EXPECT_TRUE(material_memo_lookup_direct(*cs, block, 5, 1280, 720, out));
    // Flipping all eight bits changes the byte whatever an earlier test left in it.
    g_memory[0x3000] ^= 0xff;
    EXPECT_FALSE(material_memo_lookup_direct(*cs, block, 5, 1280, 720, out));
}

TEST(MaterialMemoSwitch, OffOnlyWithALeadingZero) {
    struct Case {
        const wchar_t* value;
        bool on;
    };
    // Each value needs a process of its own, since the environment is set as the child starts.
    // "0x" turns the memo off and "x" leaves it on, so the first character decides.
    for (const Case c :
         {Case{L"0x", false}, Case{L"0", false}, Case{L"x", true}, Case{L"1", true}}) {
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture;
        options.environment = {{L"VORELIN_PARALLEL87", c.value}};
        const nx::test::ChildResult r =
            nx::test::run_this_test(L"MaterialMemoSwitch.DISABLED_Report", options);
        ASSERT_TRUE(r.started) << r.problem;
        // Neither text contains the other, so a plain search can't take "memo off" for "memo on".
        EXPECT_NE(r.output.find(c.on ? "memo on" : "memo off"), std::string::npos) << r.output;
    }
}

// The disabled prefix keeps this out of ordinary runs. The test above starts it by name in a child
// and reads the line it prints.
TEST(MaterialMemoSwitch, DISABLED_Report) {
    std::printf("%s\n", material_memo_enabled() ? "memo on" : "memo off");
}

// --- Linker ---

TEST_F(Materials, PlanAndDirectPathsWriteTheSameBindings) {
    const std::vector<const ShaderRecord*> program = common_program();
    DescriptorLayoutRecord* layout = layout_record(1u << 4);
    for (int i = 0; i < 64; ++i) g_memory[0x1000 + i] = uint8_t(3 * i);
    bind_uniform(0, 1, 0x1000, 64);
    bind_uniform(1, 1, 0x1000, 48);
    LinkNativeMaterials(VK_NULL_HANDLE, program, layout);
    // A reference to the lists of the latest link, not a copy: the next LinkNativeMaterials call
    // changes what it shows.
    const MaterialWrites& out = material_writes();
    ASSERT_EQ(out.writes.size(), 5u);
    EXPECT_FALSE(out.compact_on) << "dynamic layouts are never compact";
    uint32_t dynamic_writes = 0;
    for (size_t i = 0; i < out.writes.size(); ++i) {
        const VkWriteDescriptorSet& w = out.writes[i];
        EXPECT_EQ(w.sType, VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        EXPECT_EQ(w.dstSet, VK_NULL_HANDLE) << "the set cache gives destinations";
        ASSERT_NE(w.pBufferInfo, nullptr);
        // Every write must point at the entry with its own index in the list returned beside it. A
        // pointer taken before that list grew would refer to freed memory.
        EXPECT_EQ(w.pBufferInfo, &out.buffer_infos[i]);
        if (w.descriptorType == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) {
            ++dynamic_writes;
            EXPECT_EQ(w.dstBinding, 4u);
            // Vulkan adds the dynamic offset given at bind time to the offset in the descriptor.
            // The descriptor holds 0, so the block's place must come from the bind alone.
            EXPECT_EQ(w.pBufferInfo->offset, 0u);
        }
    }
    EXPECT_EQ(dynamic_writes, 1u);
    EXPECT_EQ(out.dynamic_present, 1u << 4);
    EXPECT_EQ(out.set_indices, (std::vector<uint8_t>{0, 0, 0, 0, 0}));
}

// The support buffer and the driver constants come from the submission's
// block caches, except under NX_DRAW_SLOW "u", which builds both at every
// draw (a run of its own).
TEST_F(Materials, BlockCachesServeUnlessUniformsAreSlow) {
    const std::vector<const ShaderRecord*> program = common_program();
    // A render size of its own, so the memo has nothing for the support buffer.
    replay_state().viewport[2] = 1111;
    replay_state().viewport[3] = 555;
    replay_state().viewport_set = true;
    // The counters run on through the process, so a copy is taken before the link and the
    // differences are checked. One link builds or fetches each block once, so cached and fresh add
    // up to 1 for both.
    const BufferSourceCounts before = buffer_source_counts();
    LinkNativeMaterials(VK_NULL_HANDLE, program, layout_record());
    const BufferSourceCounts after = buffer_source_counts();
    const uint64_t cached = draw_slow_has(kDrawSlowUniforms) ? 0 : 1;
    EXPECT_EQ(after.support_cached - before.support_cached, cached);
    EXPECT_EQ(after.support_fresh - before.support_fresh, 1 - cached);
    EXPECT_EQ(after.driver_cached - before.driver_cached, cached);
    EXPECT_EQ(after.driver_fresh - before.driver_fresh, 1 - cached);
}

// With 1100 bindings the info list has to grow far beyond an ordinary draw. If it moved after the
// writes had taken their pointers, the early writes would show it. The role is none, and each
// binding still gets its write.
TEST_F(Materials, ALargeProgramsWritesPointAtTheirOwnInfos) {
    std::vector<ShaderBinding> bindings;
    for (uint32_t i = 0; i < 1100; ++i) bindings.push_back(binding(1, i, kSsbo, BindingKind::none));
    const std::vector<const ShaderRecord*> program = {shader(ShaderStage::vertex, bindings)};
    LinkNativeMaterials(VK_NULL_HANDLE, program, layout_record());
    const MaterialWrites& out = material_writes();
    ASSERT_EQ(out.writes.size(), 1100u);
    for (size_t i = 0; i < out.writes.size(); ++i) {
        ASSERT_EQ(out.writes[i].pBufferInfo, &out.buffer_infos[i]) << i;
        EXPECT_EQ(out.writes[i].dstBinding, i);
    }
}

TEST_F(Materials, ArrayBindingsTakeTheDirectPathWithOneLine) {
    const std::vector<const ShaderRecord*> program = {
        shader(ShaderStage::compute, {binding(1, 0, kSsbo, BindingKind::storage_buffer, 0, 2)})};
    const uint64_t before = material_counters().fallbacks;
    // Each pass uses a new layout, so no plan carries over from the one before. The array binding
    // gives one write, not two, and each of the 1000 links counts as a fallback.
    for (int i = 0; i < 1000; ++i) LinkNativeMaterials(VK_NULL_HANDLE, program, layout_record());
    EXPECT_EQ(material_writes().writes.size(), 1u);
    // In mode 0 plans are off, and the fallback count is left unchecked.
    if (material_plans_enabled_mode() != 0) {
        EXPECT_EQ(material_counters().fallbacks - before, 1000u);
    }
}

TEST_F(Materials, AnUnmappedStorageSlotIsZerosWithoutPreparation) {
    std::vector<std::string> calls;
    // The observer is a lambda without captures, so it reaches the local vector through this
    // static pointer.
    static std::vector<std::string>* seen = nullptr;
    seen = &calls;
    // Bytes made readable for graphics: none, since nothing is mapped.
    replay::set_range_call_observer([](const char* call, const void*, uint64_t length) {
        if (length) seen->push_back(call);
    });
    // The written mask is set before the link and marks storage slot 0 as written by the shader.
    // The test then shows that even a written slot prepares nothing when no memory is mapped
    // behind it.
    ShaderRecord* cs = const_cast<ShaderRecord*>(
        shader(ShaderStage::compute, {binding(1, 0, kSsbo, BindingKind::storage_buffer, 0)}));
    cs->written_mask = 1;
    replay_state().storage[5][0] = {g_gpu_base + (1ull << 30), 4096}; // no pool maps it
    LinkNativeMaterials(VK_NULL_HANDLE, {cs}, layout_record());
    // Removed before the checks, since the observer writes to a vector that dies with this test.
    replay::set_range_call_observer(nullptr);
    for (const std::string& c : calls) EXPECT_NE(c, "resolve_range_for_graphics");
    const MaterialWrites& out = material_writes();
    ASSERT_EQ(out.buffer_infos.size(), 1u);
    // The slot asks for 4096 bytes but the descriptor covers 65536, so the range comes from the
    // zero buffer put in its place and not from the binding.
    EXPECT_EQ(out.buffer_infos[0].range, 65536u);
}

// What the descriptor-buffer writer was handed.
struct Handed {
    size_t compact = 0, writes = 0, set_indices = 0;
    int calls = 0;
};
// The writers below are lambdas without captures, so they leave their counts in this function's
// static. The test clears it before each call it wants to measure.
Handed& handed() {
    static Handed h;
    return h;
}

TEST_F(Materials, DescriptorBufferLayoutsGoToTheirWriter) {
    // Static because layout records live for the process and keep this pointer.
    static const DescriptorSetLayoutOffsets offsets{};
    DescriptorLayoutRecord* plain = layout_record();
    plain->offsets[0] = &offsets;
    DescriptorLayoutRecord* dynamic = layout_record(1u << 4);
    dynamic->offsets[0] = &offsets;
    DescriptorBufferWriters writers;
    writers.write_sets_compact = [](VkCommandBuffer, VkPipelineBindPoint,
                                    const DescriptorLayoutRecord*,
                                    const std::vector<CompactDescriptorValue>& values) {
        handed().compact = values.size();
        ++handed().calls;
    };
    writers.write_sets = [](VkCommandBuffer, VkPipelineBindPoint, const DescriptorLayoutRecord*,
                            const std::vector<VkWriteDescriptorSet>& writes,
                            const std::vector<uint8_t>& set_indices) {
        handed().writes = writes.size();
        handed().set_indices = set_indices.size();
        ++handed().calls;
    };
    set_descriptor_buffer_writers(writers);
    const std::vector<const ShaderRecord*> program = common_program();
    LinkNativeMaterials(VK_NULL_HANDLE, program, plain);
    const bool compact = compact_descriptor_values_switch();
    std::vector<CompactDescriptorValue> kept;
    EXPECT_EQ(take_compact_descriptor_values(kept), compact);
    // The switch decides which list a link fills: compact values with the write list empty, or
    // writes alone. The test follows the switch, so it holds in both settings.
    EXPECT_EQ(material_writes().writes.empty(), compact);
    if (compact) {
        ASSERT_EQ(kept.size(), 5u);
        EXPECT_EQ(kept[3].binding, 4u);
        EXPECT_EQ(kept[3].is_buffer, 1u);
        // Taking the values leaves the linker's own list readable, so the copy can be compared
        // with it. Index 3 is binding 4, the vertex uniform block.
        EXPECT_EQ(kept[3].buffer.buffer, material_writes().compact[3].buffer.buffer);
    }
    handed() = {};
    EXPECT_TRUE(
        write_and_bind_material_sets(VK_NULL_HANDLE, VK_PIPELINE_BIND_POINT_GRAPHICS, plain));
    EXPECT_EQ(handed().calls, 1);
    EXPECT_EQ(handed().compact, compact ? 5u : 0u);
    // Dynamic uniform buffers keep the write lists, with no sets made.
    LinkNativeMaterials(VK_NULL_HANDLE, program, dynamic);
    EXPECT_FALSE(take_compact_descriptor_values(kept));
    for (const VkWriteDescriptorSet& w : material_writes().writes)
        EXPECT_EQ(w.dstSet, VK_NULL_HANDLE);
    handed() = {};
    EXPECT_TRUE(
        write_and_bind_material_sets(VK_NULL_HANDLE, VK_PIPELINE_BIND_POINT_GRAPHICS, dynamic));
    EXPECT_EQ(handed().writes, 5u);
    EXPECT_EQ(handed().set_indices, 5u);
    // Empty writers are put back so that later tests don't reach the lambdas above.
    set_descriptor_buffer_writers({});
}

TEST_F(Materials, BoundRangesAreCutToTheirPool) {
    // The range starts 32 bytes before the pool's end and asks for 4096, so 32 remain. One that
    // starts past the end has no host bytes at all.
    bind_uniform(0, 3, sizeof g_memory - 32, 4096);
    const HostBytes cut = stage_uniform_range(0, 3);
    EXPECT_EQ(cut.host, g_memory + sizeof g_memory - 32);
    EXPECT_EQ(cut.size, 32u);
    replay_state().storage[1][2] = {g_gpu_base + sizeof g_memory + 4096, 64};
    EXPECT_EQ(stage_storage_range(1, 2).host, nullptr);
    EXPECT_EQ(stage_uniform_range(0, 18).host, nullptr) << "slot past the table";
    EXPECT_EQ(stage_storage_range(0, 16).host, nullptr) << "slot past the table";
}

TEST_F(Materials, IndexRangesAreStagedByTheirType) {
    // In the table below, NVN index types 0, 1 and 2 are 8, 16 and 32 bits, while Vulkan type 0 is
    // 16 bits and 1 is 32. Eight indices take 16 or 32 bytes; 8-bit ones are widened and take 16.
    // The last case wants 32 bytes with 8 left in the pool, and gets 8.
    for (int i = 0; i < 64; ++i) g_memory[0x4000 + i] = uint8_t(i);
    struct Case {
        const char* what;
        bool indexed, typed;
        uint32_t nvn_type, vk_type;
        uint64_t offset;
        int32_t count;
        bool staged;
        uint64_t bytes;
    };
    const uint64_t unmapped = sizeof g_memory + 0x10000;
    for (const Case c :
         {Case{"not indexed", false, false, 1, 0, 0x4000, 8, false, 0},
          Case{"16-bit", true, false, 1, 0, 0x4000, 8, true, 16},
          Case{"32-bit", true, false, 2, 1, 0x4000, 8, true, 32},
          Case{"typed", true, true, 1, 0, 0x4000, 8, true, 20},
          Case{"8-bit, widened to 16 bits", true, false, 0, 0, 0x4000, 8, true, 16},
          Case{"past the pool", true, false, 2, 1, sizeof g_memory - 8, 8, true, 8}}) {
        Cmd draw{};
        draw.mask = c.nvn_type;
        draw.a0 = g_gpu_base + c.offset;
        draw.i[0] = c.count;
        // A tagged draw carries its own byte size in a4 and its Vulkan type in the upper half of
        // a8. The size of 20 differs from the 16 bytes that eight 16-bit indices would need, so
        // the result shows which one was used.
        if (c.typed) {
            draw.a4 = 20;
            draw.a5 = kIndexedDrawTag;
            draw.a8 = uint64_t{c.vk_type} << 32;
        }
        DrawIndexState state;
        // Success doesn't mean that something was staged: a draw without indices returns true and
        // leaves the buffer null.
        EXPECT_TRUE(stage_draw_index_range(VK_NULL_HANDLE, nullptr, c.indexed, draw, state))
            << c.what;
        EXPECT_EQ(state.index.buffer != VK_NULL_HANDLE, c.staged) << c.what;
        if (c.staged) {
            EXPECT_EQ(state.index_type, c.vk_type) << c.what;
            EXPECT_EQ(state.index.range, c.bytes) << c.what;
        }
    }
    Cmd draw{};
    draw.mask = 1;
    draw.a0 = g_gpu_base + unmapped;
    draw.i[0] = 4;
    DrawIndexState state;
    // A range wholly outside the pool fails the call, unlike one that is merely cut at the pool's
    // end.
    EXPECT_FALSE(stage_draw_index_range(VK_NULL_HANDLE, nullptr, true, draw, state));
    const MaterialBufferBinding zeros = default_uniform_block64();
    EXPECT_EQ(zeros.range, 64u);
    EXPECT_NE(zeros.buffer, VK_NULL_HANDLE);
}

// --- Verifying mode, in child processes ---

void corrupt_recipe_slot() {
    const std::vector<const ShaderRecord*> program = common_program();
    const MaterialPlan& plan = find_material_plan(program, layout_record());
    // Index 3 is the vertex uniform block, whose slot 1 becomes 7. The link below uses another
    // layout and so another plan, but the recipe belongs to the shader and is shared, so the
    // change still reaches it.
    const_cast<PlannedRecipe*>(plan.linked[3].recipe)->recipe.slot = 7;
    LinkNativeMaterials(VK_NULL_HANDLE, program, layout_record());
}

TEST(MaterialsVerifiedMode, EachSeamedDifferenceEndsTheProcess) {
    struct Case {
        const wchar_t* test;
        const char* message;
    };
    // Each child plants one difference and must end with code 4 and its own message. The clean
    // child plants none and must end with 0, which shows that the checks don't fire on correct
    // links.
    for (const Case c : {
             Case{L"MaterialsVerified.DISABLED_Recipe",
                  "Native material recipe differs from shader reflection"},
             Case{L"MaterialsVerified.DISABLED_Memo",
                  "Native material memo hit differs from legacy bytes/decision"},
             Case{L"MaterialsVerified.DISABLED_Destination",
                  "Native material linked Vulkan destination differs from legacy"},
             Case{L"MaterialsVerified.DISABLED_Storage",
                  "Native storage source/write policy differs from legacy"},
             Case{L"MaterialsVerified.DISABLED_Clean", nullptr},
         }) {
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture;
        options.environment = {{L"VORELIN_VULKAN_MATERIAL_PLANS", L"2"},
                               {L"VORELIN_MATERIAL_PLAN_LOOKUP", L"2"},
                               {L"NX_HEADLESS", L"1"},
                               {L"VORELIN_VULKAN_IMAGE_MATERIALS", L"0"}};
        const nx::test::ChildResult r = nx::test::run_this_test(c.test, options);
        ASSERT_TRUE(r.started) << r.problem;
        if (c.message) {
            EXPECT_EQ(r.exit_code, 4u) << r.output;
            EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        } else {
            EXPECT_EQ(r.exit_code, 0u) << r.output;
        }
    }
}

// A suite name of its own lets the parent start these by name. The parent's suite is separate
// because gtest doesn't allow tests with and without this fixture in one suite.
class MaterialsVerified : public Materials {};

TEST_F(MaterialsVerified, DISABLED_Recipe) {
    corrupt_recipe_slot();
}

TEST_F(MaterialsVerified, DISABLED_Memo) {
    const std::vector<const ShaderRecord*> program = common_program();
    LinkNativeMaterials(VK_NULL_HANDLE, program, layout_record());
    // The first link fills the memo, so the second, with the same shader records, gets hits for
    // the seam to shift by 16 bytes. Set on a program never linked before, it would have nothing
    // to change.
    set_material_memo_test_seam([](MaterialBufferBinding& hit) { hit.offset += 16; });
    LinkNativeMaterials(VK_NULL_HANDLE, program, layout_record());
}

TEST_F(MaterialsVerified, DISABLED_Destination) {
    const std::vector<const ShaderRecord*> program = common_program();
    // One layout for both calls, since the destination belongs to the linked plan: with a new
    // layout the link would build another plan and miss the altered binding.
    DescriptorLayoutRecord* layout = layout_record();
    const MaterialPlan& plan = find_material_plan(program, layout);
    const_cast<LinkedBinding&>(plan.linked[1]).binding_number = 9;
    LinkNativeMaterials(VK_NULL_HANDLE, program, layout);
}

TEST_F(MaterialsVerified, DISABLED_Storage) {
    const std::vector<const ShaderRecord*> program = {
        shader(ShaderStage::compute, {binding(1, 0, kSsbo, BindingKind::storage_buffer, 0)})};
    replay_state().storage[5][0] = {g_gpu_base, 256};
    // Makes the source 240 bytes where the bound range has 256. The slot is bound to mapped memory
    // first, so there is a real source to compare.
    set_storage_source_test_seam([](StorageSlotSource& s) { s.size -= 16; });
    LinkNativeMaterials(VK_NULL_HANDLE, program, layout_record());
}

TEST_F(MaterialsVerified, DISABLED_Clean) {
    const std::vector<const ShaderRecord*> program = common_program();
    const std::vector<const ShaderRecord*> compute = {
        shader(ShaderStage::compute, {binding(0, 1, kUbo, BindingKind::driver_constants),
                                      binding(1, 0, kSsbo, BindingKind::storage_buffer, 0)})};
    replay_state().storage[5][0] = {g_gpu_base, 256};
    bind_uniform(0, 1, 0x1000, 64);
    DescriptorLayoutRecord* layout = layout_record(1u << 4);
    // The first round stores in the memo, and later rounds can hit and so be compared. The loop
    // mixes graphics and compute, with a dynamic binding in the graphics layout.
    for (int i = 0; i < 3; ++i) {
        LinkNativeMaterials(VK_NULL_HANDLE, program, layout);
        LinkNativeMaterials(VK_NULL_HANDLE, compute, layout_record());
        material_plan_summary(program, layout);
    }
    const MaterialCounters& c = material_counters();
    // A zero exit alone would also come from a run that verified nothing. The counters prove that
    // the comparisons took place.
    EXPECT_GT(c.recipe_comparisons, 0u);
    EXPECT_GT(c.memo_comparisons, 0u);
    EXPECT_EQ(c.tower_comparisons, 3u);
}

// --- First lines of a process ---

TEST(MaterialLines, TheFirstCallsPrintTheirStatistics) {
    // The statistics lines count from the start of a process and come with its first calls, so
    // they need a fresh child with no other tests before them.
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    options.environment = {{L"VORELIN_MATERIAL_PLAN_LOOKUP", L"1"},
                           {L"VORELIN_VULKAN_MATERIAL_PLANS", L"1"},
                           {L"NX_HEADLESS", L"1"},
                           {L"VORELIN_VULKAN_IMAGE_MATERIALS", L"0"}};
    const nx::test::ChildResult r =
        nx::test::run_this_test(L"MaterialLinesChild.DISABLED_FirstDraw", options);
    ASSERT_TRUE(r.started) << r.problem;
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("Material plan lookup: calls 1 lastHits 0 lookups 1 hits 0 misses 1 "
                            "insertCopies 1 oracleCopies 0 compared 0\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Native materials: 1 shader plans, 1 linked plans, 3 writes, 0 memo "
                            "hits, 0 recipe comparisons, 0 memo comparisons, 0 uniform "
                            "comparisons, 0 tower comparisons\n"),
              std::string::npos)
        << r.output;
    // The child links the same program twice, and the second call must not print this line again.
    EXPECT_EQ(r.output.find("Material plan lookup: calls 2"), std::string::npos) << r.output;
    const std::string fallback = "Native material compatibility fallback: buffer descriptor "
                                 "array/runtime count (legacy set 0/1 execution)\n";
    const size_t at = r.output.find(fallback);
    EXPECT_NE(at, std::string::npos) << r.output;
    // Searches on from just after the first match. The child takes this path 1000 times, so a line
    // printed at every draw would be found again.
    EXPECT_EQ(r.output.find(fallback, at + 1), std::string::npos) << "printed once";
}

class MaterialLinesChild : public Materials {};

TEST_F(MaterialLinesChild, DISABLED_FirstDraw) {
    const std::vector<const ShaderRecord*> arrays = {
        shader(ShaderStage::compute, {binding(1, 0, kSsbo, BindingKind::storage_buffer, 0, 0)})};
    const std::vector<const ShaderRecord*> program = {
        shader(ShaderStage::vertex, {binding(0, 0, kUbo, BindingKind::support_buffer),
                                     binding(0, 1, kUbo, BindingKind::driver_constants),
                                     binding(0, 4, kUbo, BindingKind::uniform_block, 1, 1, 4)})};
    DescriptorLayoutRecord* layout = layout_record();
    // The graphics program goes first so that the first statistics show one shader plan, one
    // linked plan and three writes, one for each of its buffers. The array program follows and so
    // can't alter those numbers.
    LinkNativeMaterials(VK_NULL_HANDLE, program, layout);
    LinkNativeMaterials(VK_NULL_HANDLE, program, layout);
    for (int i = 0; i < 1000; ++i) LinkNativeMaterials(VK_NULL_HANDLE, arrays, layout);
}

// --- Steady state ---

TEST_F(Materials, TenThousandDrawsAllocateNothing) {
    if (draw_slow_has(kDrawSlowLists)) GTEST_SKIP() << "lists made afresh every draw";
    const std::vector<const ShaderRecord*> program = common_program();
    DescriptorLayoutRecord* layout = layout_record();
    bind_uniform(0, 1, 0x1000, 64);
    bind_uniform(1, 1, 0x1400, 64);
    // Warms up: plans, lists and caches are made and grow to their size in these links. The
    // allocation count is read after them, so what follows must run entirely on memory already
    // held.
    for (int i = 0; i < 4; ++i) LinkNativeMaterials(VK_NULL_HANDLE, program, layout);
    const uint64_t before = nx::test::heap_allocations();
    for (int i = 0; i < 10000; ++i) {
        // Successive values differ, also where 255 wraps to 0, so the memo can't serve this block
        // and its bytes are handled anew at each draw. The vertex block at 0x1000 stays the same,
        // which puts both paths inside the measured loop.
        g_memory[0x1400] = uint8_t(i); // the fragment block changes every draw
        LinkNativeMaterials(VK_NULL_HANDLE, program, layout);
    }
    EXPECT_EQ(nx::test::heap_allocations() - before, 0u);
}

} // namespace
} // namespace nx::nvn
