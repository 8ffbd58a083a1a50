// Native materials: a memo lookup beside an unordered map keyed by the
// binding's address doing the same byte compare; a linked draw with plans
// and memo hits beside the same draw with plans and the memo off (measured
// by this program run again with both switched off); and a descriptor-set
// cache hit beside allocating and writing the set on the software driver.
// Every baseline is measured in the same run.
#include "bench/bench_clock.h"
#include "nx/nvn/draw/material_linker.h"
#include "nx/nvn/draw/material_memo.h"
#include "nx/nvn/draw/material_plans.h"
#include "nx/nvn/draw/material_sets.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/descriptors.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <windows.h>

namespace {

using namespace nx::nvn;
using nx::bench::now_ns;

// Three comparisons run over one 64 KiB block of host memory that install_pool registers as a GPU
// range. memo_figure and link_ns point uniform slots into that range through replay_state, so the
// pool has to be installed and filled with bytes before either runs. link_ns also runs in a child
// process started by baseline_link_ns, which reads the child's figure from its output.
// set_cache_figure needs the real device, and builds its own layouts and command buffer around one
// recorded list of descriptor writes.
constexpr int kRounds = 7;
// Storing a result in a volatile counts as a visible effect, so the loops that produced it have to
// be carried out.
volatile uint64_t sink;

// Returns the time of the whole body, not of one call; callers divide by their own loop count. The
// indirect call through std::function is paid once per round and is lost among thousands of
// iterations.
double best_ns(const std::function<void()>& body) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double start = now_ns();
        body();
        best = std::min(best, now_ns() - start);
    }
    return best;
}

alignas(4096) uint8_t g_memory[1 << 16];
uint64_t g_gpu_base = 0;

// Ties g_memory to a GPU range, so that g_gpu_base + x and g_memory + x name the same byte. The
// pool's fields are filled in before the range is registered, and g_gpu_base is 0 until this has
// run.
void install_pool() {
    MemoryPool* pool = initialize_object<MemoryPool>(0x7500000000);
    pool->memory = reinterpret_cast<uintptr_t>(g_memory);
    pool->size = sizeof g_memory;
    pool->gpu_address = allocate_gpu_range(sizeof g_memory);
    register_pool_gpu_range(pool);
    g_gpu_base = pool->gpu_address;
}

// Every binding is a uniform buffer whatever its role. The default slot of -1 is for roles that
// don't name one of the guest's uniform slots.
ShaderBinding binding(uint32_t set, uint32_t number, BindingKind role, int32_t slot = -1) {
    ShaderBinding b;
    b.set = set;
    b.binding = number;
    b.descriptor_type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    b.role = role;
    b.slot = slot;
    return b;
}

// A typical draw: support buffer, driver constants and constant data in the
// vertex shader, four uniform blocks of 64 to 256 bytes over both stages.
std::vector<const ShaderRecord*> program() {
    // The records are static because the linker is given raw pointers to them and to their
    // bindings; both must stay where they are for the whole run.
    static std::deque<ShaderRecord> records(2);
    ShaderRecord& vs = records[0];
    vs.key = "0b0b0b0b0b0b0b0b";
    vs.stage = ShaderStage::vertex;
    // Five bindings here and two in the fragment shader make the seven buffer bindings named in
    // the printed result.
    vs.reflection.bindings = {
        binding(0, 0, BindingKind::support_buffer), binding(0, 1, BindingKind::driver_constants),
        binding(0, 2, BindingKind::constant_data), binding(0, 4, BindingKind::uniform_block, 1),
        binding(0, 5, BindingKind::uniform_block, 2)};
    vs.constant_data.assign(64, 7);
    ShaderRecord& fs = records[1];
    fs.key = "0f0f0f0f0f0f0f0f";
    fs.stage = ShaderStage::fragment;
    fs.reflection.bindings = {binding(0, 23, BindingKind::uniform_block, 1),
                              binding(0, 24, BindingKind::uniform_block, 2)};
    // Stage 0 is the vertex shader and stage 1 the fragment shader. Slot 2 of stage 1 lands at
    // 0x2000 + 0x400 = 0x2400 and is 256 bytes long, so the last block ends at 0x2500. No two
    // blocks overlap, and all lie below the 0x3000 block that memo_figure uses.
    for (int stage : {0, 1})
        for (uint32_t slot : {1u, 2u})
            replay_state().uniform[stage][slot] = {g_gpu_base + 0x1000 * slot + 0x400 * stage,
                                                   slot == 1 ? 64u : 256u};
    return {&vs, &fs};
}

DescriptorLayoutRecord g_layout;

// Per linked draw, ns.
double link_ns() {
    const std::vector<const ShaderRecord*> p = program();
    // A hundred untimed draws come first, so that plans and memo entries exist when timing starts
    // and the figure shows the steady state.
    for (int i = 0; i < 100; ++i) LinkNativeMaterials(VK_NULL_HANDLE, p, &g_layout);
    constexpr int kDraws = 2000;
    return best_ns([&] {
               for (int i = 0; i < kDraws; ++i) {
                   // Each draw stages afresh what the memo cannot keep; the
                   // ring starts over so a long run never fills it.
                   if ((i & 255) == 0) reset_upload_bump();
                   // The layout record is empty and the command buffer null: the loop measures the
                   // linking of the materials, with nothing recorded for a GPU to run.
                   LinkNativeMaterials(VK_NULL_HANDLE, p, &g_layout);
               }
           }) /
           kDraws;
}

// The linked draw of this program run again with plans and memo off.
double baseline_link_ns(const char* self) {
    // The child inherits this process's environment when it starts, so the switches are set just
    // before _popen and removed right after. Later figures in this process are taken without them.
    SetEnvironmentVariableA("VORELIN_VULKAN_MATERIAL_PLANS", "0");
    SetEnvironmentVariableA("VORELIN_PARALLEL87", "0");
    // _popen hands the string to cmd, which strips the outermost pair of quotes. The inner pair
    // survives and keeps a program path with spaces in one piece: ""C:\a b\x.exe" --link-only" is
    // run as "C:\a b\x.exe" --link-only.
    std::string command = std::string("\"\"") + self + "\" --link-only\"";
    FILE* pipe = _popen(command.c_str(), "r");
    SetEnvironmentVariableA("VORELIN_VULKAN_MATERIAL_PLANS", nullptr);
    SetEnvironmentVariableA("VORELIN_PARALLEL87", nullptr);
    // Zero means that there is no baseline, and main then prints the planned figure alone. The
    // result also stays 0 when the child prints no figure, as when it finds no device.
    if (!pipe) return 0;
    double ns = 0;
    char line[256];
    // Other output on the pipe is skipped. A line such as "link 812.500" matches on its first five
    // characters, and the number is read from the sixth.
    while (std::fgets(line, sizeof line, pipe))
        if (std::strncmp(line, "link ", 5) == 0) ns = std::atof(line + 5);
    _pclose(pipe);
    return ns;
}

// `count` bindings with 256-byte blocks, looked up in turn; every lookup
// hits. A draw's few bindings stay in the cache; 256 spread over the table.
void memo_figure(int count) {
    // Memo and map are both keyed by the address of a binding, so the shaders must outlive the
    // call. A deque doesn't move its elements when it grows, and a new record per call gives the
    // second figure bindings with addresses of their own.
    static std::deque<ShaderRecord> shaders;
    ShaderRecord& vs = shaders.emplace_back();
    vs.stage = ShaderStage::vertex;
    // All bindings have to be in the vector before the loop below takes their addresses, as growth
    // would move them.
    for (int i = 0; i < count; ++i)
        vs.reflection.bindings.push_back(binding(0, uint32_t(i), BindingKind::uniform_block, 1));
    // Every binding reads the same slot and so the same 256 bytes. The entries differ by binding
    // address alone.
    replay_state().uniform[0][1] = {g_gpu_base + 0x3000, 256};
    std::vector<PlannedRecipe> recipes;
    for (const ShaderBinding& b : vs.reflection.bindings)
        recipes.push_back(make_planned_recipe(b, vs, StaticExtents{}));
    // The buffer handle is a made-up number. It is stored and copied as a value here and isn't
    // passed to any Vulkan call.
    const MaterialBufferBinding result{reinterpret_cast<VkBuffer>(uintptr_t{1}), 256, 256};
    // Distinct slots only, so both sides hold every binding.
    std::vector<const PlannedRecipe*> kept;
    std::vector<bool> used(kMaterialMemoEntries);
    for (const PlannedRecipe& r : recipes) {
        const uint32_t slot = material_memo_slot(r.recipe.binding);
        // The first binding to claim a slot keeps it. If three bindings map to slots 5, 9 and 5,
        // the third is dropped and two are measured, which is why the output prints kept.size()
        // and not count.
        if (used[slot]) continue;
        used[slot] = true;
        kept.push_back(&r);
        material_memo_store(r, 1280, 720, result);
    }
    // The map's entry carries its own copy of the bytes, so a lookup can tell whether the guest's
    // block has changed since it was stored.
    struct MapEntry {
        uint64_t length;
        uint8_t bytes[256];
        MaterialBufferBinding result;
    };
    std::unordered_map<const ShaderBinding*, MapEntry> map;
    for (const PlannedRecipe* r : kept) {
        MapEntry e{256, {}, result};
        // This is the host side of g_gpu_base + 0x3000, the block that the timed loop compares
        // against. main has filled g_memory by now, so the compare succeeds.
        std::memcpy(e.bytes, g_memory + 0x3000, 256);
        map.emplace(r->recipe.binding, e);
    }
    // Keeps the work about equal for both sizes: 8 bindings take 6,400 loops and 256 take 200,
    // which is 51,200 lookups either way before dropped bindings are counted out.
    const int kLoops = 51200 / count;
    uint64_t hits = 0;
    // The width and height match those given to material_memo_store above; they are part of what a
    // lookup is asked for.
    const double memo = best_ns([&] {
        MaterialBufferBinding out;
        for (int l = 0; l < kLoops; ++l)
            for (const PlannedRecipe* r : kept) hits += material_memo_lookup(*r, 1280, 720, out);
    });
    uint64_t map_hits = 0;
    const double plain = best_ns([&] {
        for (int l = 0; l < kLoops; ++l)
            for (const PlannedRecipe* r : kept) {
                const auto it = map.find(r->recipe.binding);
                // The address is translated inside the loop, so the map's figure includes finding
                // the guest's bytes as well as comparing them.
                const HostRange h = gpu_address_to_host_range(g_gpu_base + 0x3000);
                if (it != map.end() && it->second.length == 256 &&
                    std::memcmp(it->second.bytes, reinterpret_cast<const void*>(h.host), 256) == 0)
                    ++map_hits;
            }
    });
    sink = hits + map_hits;
    const double n = double(kLoops) * double(kept.size());
    std::printf("material memo hit, %zu bindings: %.2fx an unordered_map lookup by binding with "
                "the same 256-byte compare (%.1f vs %.1f ns)\n",
                kept.size(), memo / plain, memo / n, plain / n);
}

void set_cache_figure() {
    VkDescriptorSetLayoutBinding b{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_ALL,
                                   nullptr};
    // Four copies of one template, numbered 0 to 3 by the loop, to match the four bindings of the
    // shader record below.
    VkDescriptorSetLayoutBinding bindings[4] = {b, b, b, b};
    for (uint32_t i = 0; i < 4; ++i) bindings[i].binding = i;
    auto info = vk_struct<VkDescriptorSetLayoutCreateInfo>(
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    info.bindingCount = 4;
    info.pBindings = bindings;
    DescriptorLayoutRecord layout;
    vkCreateDescriptorSetLayout(vk_device(), &info, nullptr, &layout.set_layouts[0]);
    auto pl = vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    pl.setLayoutCount = 1;
    pl.pSetLayouts = &layout.set_layouts[0];
    vkCreatePipelineLayout(vk_device(), &pl, nullptr, &layout.layout);
    // Static for the same reason as the other records: the linker keeps working from pointers into
    // it.
    static ShaderRecord vs;
    vs.stage = ShaderStage::vertex;
    for (uint32_t i = 0; i < 4; ++i)
        vs.reflection.bindings.push_back(binding(0, i, BindingKind::constant_data));
    vs.constant_data.assign(64, 1);
    const std::vector<const ShaderRecord*> p = {&vs};
    auto pool = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pool.queueFamilyIndex = vulkan_context().queue_family;
    VkCommandPool command_pool;
    vkCreateCommandPool(vk_device(), &pool, nullptr, &command_pool);
    auto alloc =
        vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    alloc.commandPool = command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cb;
    vkAllocateCommandBuffers(vk_device(), &alloc, &cb);
    auto begin = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    // Descriptor sets can be bound only while the command buffer is recording, so it is begun
    // before anything is linked or bound. It is never submitted; the figures are CPU time alone.
    vkBeginCommandBuffer(cb, &begin);
    reset_context_descriptor_pool();
    begin_submit_materials();
    LinkNativeMaterials(cb, p, &layout);
    constexpr int kDraws = 2000;
    // The writes stay the draw's: linked once, bound again and again.
    const MaterialWrites saved = material_writes();
    const double hit = best_ns([&] {
        for (int i = 0; i < kDraws; ++i) {
            // Each draw starts from the same lists whatever the call before it left there. The
            // cost of copying them counts towards the hit.
            material_writes().writes = saved.writes;
            material_writes().set_indices = saved.set_indices;
            write_and_bind_material_sets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, &layout);
        }
    });
    // A second copy, since the loop below writes its new set into each dstSet.
    std::vector<VkWriteDescriptorSet> writes = saved.writes;
    const double made = best_ns([&] {
        // Resetting the pool at the start of a round gives back the sets of the round before, so
        // it has to hold 2,000 of them and not 14,000. It also ends the life of the set that the
        // cache-hit loop was binding, so that loop has to come first.
        reset_context_descriptor_pool();
        for (int i = 0; i < kDraws; ++i) {
            VkDescriptorSet set = allocate_descriptor_set(layout.set_layouts[0]);
            for (VkWriteDescriptorSet& w : writes) w.dstSet = set;
            vkUpdateDescriptorSets(vk_device(), uint32_t(writes.size()), writes.data(), 0, nullptr);
            vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout.layout, 0, 1, &set,
                                    0, nullptr);
        }
    });
    vkEndCommandBuffer(cb);
    // Destroying the pool frees the command buffer allocated from it.
    vkDestroyCommandPool(vk_device(), command_pool, nullptr);
    std::printf("descriptor set cache hit: %.2fx allocating and writing the set (%.0f vs %.0f ns "
                "per draw, 4 buffer writes, bind included)\n",
                hit / made, hit / kDraws, made / kDraws);
}

} // namespace

int main(int argc, char** argv) {
    // This is how the child started by baseline_link_ns knows to print its one figure and stop.
    const bool link_only = argc > 1 && std::strcmp(argv[1], "--link-only") == 0;
    set_window_handle_source(nullptr);
    // The lock is held until main returns, covering device creation and everything that uses the
    // device after it.
    std::lock_guard hold(vulkan_mutex());
    if (!create_vulkan_device()) {
        std::printf("materials: no Vulkan device\n");
        return 0;
    }
    install_pool();
    // Must come before memo_figure, which copies these bytes into its map. As 7 is odd, 256 bytes
    // in a row hold every byte value once; index 37 holds 259 - 256 = 3.
    for (size_t i = 0; i < sizeof g_memory; ++i) g_memory[i] = uint8_t(i * 7);
    if (link_only) {
        std::printf("link %.3f\n", link_ns());
        return 0;
    }
    memo_figure(8);
    memo_figure(256);
    const double planned = link_ns();
    // Runs after the planned figure is taken, so the two processes don't compete for the machine
    // while either is being timed.
    const double direct = baseline_link_ns(argv[0]);
    if (direct > 0)
        std::printf("linked draw, plans and memo hits: %.2fx plans and memo off (%.0f vs %.0f ns, "
                    "7 buffer bindings)\n",
                    planned / direct, planned, direct);
    else
        std::printf("linked draw, plans and memo hits: %.0f ns (no baseline run)\n", planned);
    set_cache_figure();
    return 0;
}
