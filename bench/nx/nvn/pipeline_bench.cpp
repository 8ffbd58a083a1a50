// Graphics pipeline lookup and the pipeline cache file.
//  1. GetGraphicsPipeline over 1,000 keys: the last-hit comparison and the map
//     hit, against std::unordered_map<std::string, VkPipeline> over the same
//     712-byte keys, measured in the same run. Creation is faked here (no
//     device), since only the lookup is measured.
//  2. Two runs of 200 fixed creations over one data root on the device: run 1
//     starts without a file and saves at the tenth report, run 2 (fresh
//     records, the cache reloaded from the file) creates the same states.
//     Prints the file size, the bytes loaded, the cache-hit rate the driver
//     reports through VkPipelineCreationFeedback and run 2's time over run
//     1's.
#include "bench/bench_clock.h"
#include "nx/nvn/shader/graphics_pipeline.h"
#include "nx/nvn/shader/pipeline_cache.h"
#include "nx/nvn/shader/pipeline_layout.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace nx::nvn;
using nx::bench::now_ns;

// Started without an argument, the program runs itself once per part and waits for each in turn.
// The lookup part puts fakes in the function table, fills both maps with the same keys and times
// three ways of finding them. The cache part creates a real device, wraps pipeline creation with a
// counter and calls creation_run twice over one temporary data folder. The second run depends on
// the file that the first leaves behind, so their order matters.
constexpr int kKeys = 1000;
// The number of pipelines created in each cache run. It isn't a count of timing rounds; the lookup
// part has its own.
constexpr int kRounds = 200;

// The offset keeps every fake handle from being null, which would read as a failed creation.
template <typename H> H fake_handle(uint64_t n) {
    return reinterpret_cast<H>(static_cast<uintptr_t>(0x100000 + n));
}
// Shared by all the fakes, so no two handles are equal even across types. The first is 0x100001.
uint64_t fake_count = 0;

// This fake and the three after it ignore their input and report success, which lets the real
// lookup code run its miss path without a device.
VKAPI_ATTR VkResult VKAPI_CALL fake_module(VkDevice, const VkShaderModuleCreateInfo*,
                                           const VkAllocationCallbacks*, VkShaderModule* out) {
    *out = fake_handle<VkShaderModule>(++fake_count);
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_set_layout(VkDevice, const VkDescriptorSetLayoutCreateInfo*,
                                               const VkAllocationCallbacks*,
                                               VkDescriptorSetLayout* out) {
    *out = fake_handle<VkDescriptorSetLayout>(++fake_count);
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_layout(VkDevice, const VkPipelineLayoutCreateInfo*,
                                           const VkAllocationCallbacks*, VkPipelineLayout* out) {
    *out = fake_handle<VkPipelineLayout>(++fake_count);
    return VK_SUCCESS;
}
// Writes a single handle whatever the count, so it serves callers that create one pipeline at a
// time.
VKAPI_ATTR VkResult VKAPI_CALL fake_pipelines(VkDevice, VkPipelineCache, uint32_t,
                                              const VkGraphicsPipelineCreateInfo*,
                                              const VkAllocationCallbacks*, VkPipeline* out) {
    *out = fake_handle<VkPipeline>(++fake_count);
    return VK_SUCCESS;
}

// A file that can't be opened gives an empty vector, which the caller tests for. Bytes beyond the
// last whole word are dropped: 10 bytes give 2 words.
std::vector<uint32_t> read_words(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), {});
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// State keys hold the addresses of these records, so they must not move. A deque keeps its
// elements in place as more are added.
std::deque<ShaderRecord>& records() {
    static std::deque<ShaderRecord> r;
    return r;
}

// Each call adds a new record, even for a shader loaded before, so the second cache run works with
// fresh addresses and can't be served by pipelines keyed on the old ones.
const ShaderRecord* shader(const std::string& name, ShaderStage stage) {
    ShaderRecord& r = records().emplace_back();
    r.words = read_words("shader-fixtures/" + name + ".spv");
    std::string error;
    if (r.words.empty() || !ReflectSpirv(r.words.data(), r.words.size(), r.reflection, error))
        std::fprintf(stderr, "pipeline_bench: shader-fixtures/%s.spv unusable (%s)\n", name.c_str(),
                     error.c_str());
    r.stage = stage;
    // Depends on the stage alone, so the records of both cache runs carry the same keys although
    // their addresses differ.
    r.key = stage == ShaderStage::vertex ? "00000000000000a1" : "00000000000000a2";
    r.complete = true;
    return &r;
}

// Builds states that differ in nothing but the first stream's stride: i = 0 gives 32, i = 1 gives
// 36 and i = 999 gives 4028. Every i therefore needs a pipeline of its own.
PipelineStateKey key_for(const ShaderRecord* vs, const ShaderRecord* fs, int i) {
    PipelineStateKey key;
    // The key is also used as a string of raw bytes, so padding and unused array entries must be
    // zero for equal states to compare equal.
    std::memset(&key, 0, sizeof key);
    key.vertex_shader = reinterpret_cast<uintptr_t>(vs);
    key.fragment_shader = reinterpret_cast<uintptr_t>(fs);
    key.primitive = 4;
    key.attribute_count = 2;
    key.attributes[0] = {46, 0, 0};
    key.attributes[1] = {46, 16, 0};
    key.streams[0].stride = 32 + 4 * static_cast<uint32_t>(i);
    for (auto& b : key.blend) b = {0, 2, 1, 2, 1, 1, 1};
    key.channel_mask.mask[0] = 0xF;
    key.color_count = 1;
    key.color_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
    key.samples = 1;
    return key;
}

void lookup_benchmark() {
    // The slots are replaced before the first layout or pipeline is asked for; nothing after this
    // point in the process reaches a driver through them.
    vkCreateShaderModule = &fake_module;
    vkCreateDescriptorSetLayout = &fake_set_layout;
    vkCreatePipelineLayout = &fake_layout;
    vkCreateGraphicsPipelines = &fake_pipelines;
    const ShaderRecord* vs = shader("pipeline_inputs_vert", ShaderStage::vertex);
    const ShaderRecord* fs = shader("pipeline_color_frag", ShaderStage::fragment);
    const DescriptorLayoutRecord* layout = get_pipeline_layout({vs, fs});
    if (!layout) {
        std::printf("lookup: no layout\n");
        return;
    }
    std::vector<PipelineStateKey> keys;
    std::vector<std::string> strings;
    std::unordered_map<std::string, VkPipeline> baseline;
    for (int i = 0; i < kKeys; ++i) {
        keys.push_back(key_for(vs, fs, i));
        strings.emplace_back(reinterpret_cast<const char*>(&keys.back()), sizeof(PipelineStateKey));
        // Creates the pipeline, untimed, and gives the baseline map the same handle, so both sides
        // hold the same 1,000 entries. The string owns a copy of the key's bytes and isn't
        // affected when keys grows.
        baseline[strings.back()] = GetGraphicsPipeline(keys.back(), *layout);
    }
    const int passes = 200;
    double best_map = 1e30, best_last = 1e30, best_base = 1e30;
    uintptr_t sink = 0;
    for (int round = 0; round < 9; ++round) {
        double t0 = now_ns();
        // Walks through the keys in order, so no call asks for the key of the call before it, not
        // even at the step from 999 back to 0. The last-hit comparison fails every time and the
        // map answers.
        for (int p = 0; p < passes; ++p)
            for (int i = 0; i < kKeys; ++i)
                sink += reinterpret_cast<uintptr_t>(GetGraphicsPipeline(keys[i], *layout));
        best_map = std::min(best_map, (now_ns() - t0) / (double(passes) * kKeys));
        t0 = now_ns();
        // The index depends on p, not i, so a pass asks for one key 1,000 times. Its first call
        // changes the key and the other 999 take the last-hit path.
        for (int p = 0; p < passes; ++p)
            for (int i = 0; i < kKeys; ++i)
                sink += reinterpret_cast<uintptr_t>(GetGraphicsPipeline(keys[p % kKeys], *layout));
        best_last = std::min(best_last, (now_ns() - t0) / (double(passes) * kKeys));
        t0 = now_ns();
        // The strings are made beforehand, so the baseline pays for hashing and comparing but not
        // for building its key.
        for (int p = 0; p < passes; ++p)
            for (int i = 0; i < kKeys; ++i)
                sink += reinterpret_cast<uintptr_t>(baseline.find(strings[i])->second);
        best_base = std::min(best_base, (now_ns() - t0) / (double(passes) * kKeys));
    }
    std::printf("pipeline lookup, map hit: %.2fx std::unordered_map<std::string, VkPipeline> "
                "(%.1f vs %.1f ns, %d keys)\n",
                best_map / best_base, best_map, best_base, kKeys);
    std::printf("pipeline lookup, last hit: %.2fx that map (%.1f ns)\n", best_last / best_base,
                best_last);
    // Gives sink a visible use, so the sums in the timed loops can't be dropped.
    if (sink == 1) std::printf("\n");
}

// Cache hits the driver reports for the creations it saw.
struct Feedback {
    // The driver's function, saved before with_feedback takes its slot. It must be set before any
    // creation goes through the wrapper.
    PFN_vkCreateGraphicsPipelines real = nullptr;
    uint64_t creations = 0, hits = 0, reported = 0;
};
Feedback& feedback() {
    static Feedback f;
    return f;
}
// Stands in for the driver's creation function and asks it to say whether the cache served the
// pipeline. It works on a copy of the create info, as the caller's is const. One info is copied,
// so count has to be 1.
VKAPI_ATTR VkResult VKAPI_CALL with_feedback(VkDevice device, VkPipelineCache cache, uint32_t count,
                                             const VkGraphicsPipelineCreateInfo* infos,
                                             const VkAllocationCallbacks* allocator,
                                             VkPipeline* out) {
    VkGraphicsPipelineCreateInfo info = infos[0];
    VkPipelineCreationFeedback whole{};
    VkPipelineCreationFeedbackCreateInfo chain{};
    chain.sType = VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO;
    // Whatever the caller had chained stays linked behind the feedback structure, so the driver
    // still sees it.
    chain.pNext = info.pNext;
    chain.pPipelineCreationFeedback = &whole;
    info.pNext = &chain;
    const VkResult result = feedback().real(device, cache, count, &info, allocator, out);
    ++feedback().creations;
    // Counted apart from the hits, so that a driver which gives no feedback can be told from one
    // that reports no hits.
    if (whole.flags & VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT) ++feedback().reported;
    if (whole.flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT)
        ++feedback().hits;
    return result;
}

// Figures of one run: the time covers creations alone, and loaded is the size of the cache at the
// start of the run.
struct RunFigures {
    double ms = 0;
    uint64_t loaded = 0, hits = 0, reported = 0, created = 0;
};

// One full cycle: drop the cache in memory, load it again from the file, create the fixed states,
// then report until the cache is saved. If the layout can't be made, everything but loaded stays
// 0.
RunFigures creation_run() {
    RunFigures figures;
    testing::reset_pipeline_cache();
    get_pipeline_cache();
    // Read straight after the load, before a save in this run can change it. With no file in the
    // first run, it shows what the second run gained.
    figures.loaded = pipeline_cache_state().saved_size;
    const ShaderRecord* vs = shader("pipeline_inputs_vert", ShaderStage::vertex);
    const ShaderRecord* fs = shader("pipeline_color_frag", ShaderStage::fragment);
    const DescriptorLayoutRecord* layout = get_pipeline_layout({vs, fs});
    if (!layout) return figures;
    // Clears the counters for this run but carries the driver's function over; without it the
    // wrapper would call a null pointer.
    feedback() = {feedback().real};
    // Timing starts once shaders and layout are ready, so loading files and reflection are left
    // out.
    const double t0 = now_ns();
    // The comparison adds 1 for each pipeline that was really created, which makes created the
    // base of the hit rate.
    for (int i = 0; i < kRounds; ++i)
        figures.created += GetGraphicsPipeline(key_for(vs, fs, i), *layout) != VK_NULL_HANDLE;
    figures.ms = (now_ns() - t0) / 1e6;
    figures.hits = feedback().hits;
    figures.reported = feedback().reported;
    // The tenth report is the one that saves the file. This comes after the time is taken, so
    // writing to disk isn't part of it.
    for (int report = 0; report < 10; ++report) print_creation_statistics(60);
    return figures;
}

void cache_benchmark() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id gives each run of the program its own folder, so the first creation run
    // doesn't find a cache left by another.
    const std::wstring root =
        std::wstring(temp) + L"vorelin-pipeline-bench-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(root.c_str(), nullptr);
    // Set before anything below looks for the cache file, so that the file lands in the temporary
    // folder and not in the user's data.
    SetEnvironmentVariableW(L"NX_DATA_ROOT", root.c_str());
    set_window_handle_source(nullptr);
    std::lock_guard hold(vulkan_mutex());
    if (!create_vulkan_device()) {
        std::printf("pipeline cache: no Vulkan device\n");
        return;
    }
    // The slot is read after the device is created, when it holds the driver's function. The
    // wrapper then stays in place for both runs.
    feedback().real = vkCreateGraphicsPipelines;
    vkCreateGraphicsPipelines = &with_feedback;
    const RunFigures first = creation_run();
    const RunFigures second = creation_run();
    const std::string path = pipeline_cache_state().path;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    const std::wstring wide(path.begin(), path.end());
    // A file that isn't there is shown as 0 bytes.
    const uint64_t size =
        GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) ? data.nFileSizeLow : 0;
    std::printf("pipeline cache, run 2 of %d creations: %.2fx run 1 (%.1f vs %.1f ms), file %llu "
                "bytes, run 2 loaded %llu bytes\n",
                kRounds, second.ms / first.ms, second.ms, first.ms,
                static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(second.loaded));
    std::printf(
        "pipeline cache hits in run 2: %llu of %llu (%.0f%%; feedback reported for %llu)%s\n",
        static_cast<unsigned long long>(second.hits),
        static_cast<unsigned long long>(second.created),
        second.created ? 100.0 * double(second.hits) / double(second.created) : 0.0,
        static_cast<unsigned long long>(second.reported),
        vulkan_context().properties.vendorID == 0x10005
            ? " - lavapipe keeps no pipelines in its cache (its blob is a 32-byte header), "
              "so 0 by construction"
            : "");
    // The file goes first because RemoveDirectoryW refuses a folder that isn't empty.
    DeleteFileW(wide.c_str());
    RemoveDirectoryW(root.c_str());
}

} // namespace

// With an argument the process runs that one part; without a known one it acts as the parent that
// starts both.
int main(int argc, char** argv) {
    const bool lookup_only = argc > 1 && std::strcmp(argv[1], "lookup") == 0;
    const bool cache_only = argc > 1 && std::strcmp(argv[1], "cache") == 0;
    // The two parts swap function-table slots: each runs in a process of its own.
    if (!lookup_only && !cache_only) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        for (const wchar_t* part : {L"lookup", L"cache"}) {
            // CreateProcessW may write to the command line it is given, so it gets a buffer of its
            // own. The quotes keep a path with spaces together as the first argument.
            std::wstring command = L"\"" + std::wstring(self) + L"\" " + part;
            STARTUPINFOW startup{};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION process{};
            // Handles are inherited, so the child's results go to the same output as the parent's.
            // If a part can't be started, the program ends with 1.
            if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &startup, &process))
                return 1;
            // Waiting keeps the parts from running side by side, which would disturb their timings
            // and mix their output.
            WaitForSingleObject(process.hProcess, INFINITE);
            // Both handles belong to the parent and have to be closed, although it waits on the
            // process alone.
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        }
        return 0;
    }
    std::fflush(stdout);
    if (lookup_only) lookup_benchmark();
    if (cache_only) cache_benchmark();
    return 0;
}
