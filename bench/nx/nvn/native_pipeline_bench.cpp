// The native pipeline memo's last hit and associative hit against
// GetReplayPipeline (key build and map) and against a std::unordered_map
// keyed by the 239 words; the descriptor byte cache's hit against a 64-byte
// memcpy. Baselines are measured in the same run, ratio first.
#include "bench/bench_clock.h"
#include "nx/nvn/draw/descriptor_payload.h"
#include "nx/nvn/draw/pipeline_memo.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace {

using namespace nx::nvn;
using nx::bench::now_ns;

// Two pipeline requests that differ in one blend factor are pushed through three lookups: the
// memo, which starts from the request, GetReplayPipeline, which starts from an assembled
// definition, and a plain map keyed by the words built from that definition. Pipelines come from
// fake_creator and descriptors from fake_get_descriptor, so no device is created. Both fakes must
// be in place before the first call that could need them, and each structure is filled before or
// within the first round, so that the best round holds hits alone.
constexpr int kRounds = 9;
constexpr int kIterations = 200000;

// One volatile store per iteration keeps every lookup from being optimised away.
volatile uintptr_t sink;

// Nanoseconds per iteration, best of the rounds.
double best_ns(const std::function<void(int)>& body) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double start = now_ns();
        // The body loops by itself, so the indirect call through std::function is spread over
        // 200,000 iterations.
        body(kIterations);
        best = std::min(best, (now_ns() - start) / kIterations);
    }
    return best;
}

// Hands out distinct handles that are not null: 0x1010, 0x1020 and so on. They are compared and
// stored but not dereferenced.
VkPipeline fake_creator(const NativePipelineDefinition&, const PipelineLayoutRecord&) {
    static uintptr_t next = 0x1000;
    return reinterpret_cast<VkPipeline>(next += 16);
}

struct Words {
    std::array<uint32_t, kNativeKeyWords> w;
    bool operator==(const Words& o) const { return w == o.w; }
};
// Hashing the raw bytes agrees with operator== because an array of uint32_t has no padding: equal
// words mean equal bytes.
struct WordsHash {
    size_t operator()(const Words& k) const {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(k.w.data()), sizeof k.w));
    }
};

// Fills exactly the size asked for with a fixed byte, standing for the driver's encoding.
VKAPI_ATTR void VKAPI_CALL fake_get_descriptor(VkDevice, const VkDescriptorGetInfoEXT*, size_t size,
                                               void* out) {
    std::memset(out, 0x5A, size);
}

} // namespace

int main() {
    static ShaderRecord vertex, fragment;
    // Has to be set before the first lookup, since a lookup that finds nothing asks this function
    // for a pipeline.
    set_replay_pipeline_creator(fake_creator);
    ProducerFixedState producer = initial_producer_fixed_state();
    producer.attributes.count = 3;
    producer.streams.count = 2;
    Cmd draw{};
    draw.a2 = 3;
    draw.a3 = cmd_tag("UVKPTOP1");
    PipelineLayoutRecord layout;
    layout.layout = reinterpret_cast<VkPipelineLayout>(0x4400);
    uint32_t formats[8] = {VK_FORMAT_R8G8B8A8_UNORM};
    // The request holds pointers, not copies, so the shaders, draw, layout, formats and producer
    // must live as long as it is in use.
    const NativePipelineRequest request{&vertex, &fragment, &draw, &layout, formats,  0,
                                        1,       0,         1,     nullptr, &producer};
    // Two states differing in one blend factor: without the refinement
    // switch they share a bucket, so alternating them hits the other way.
    ProducerFixedState other = producer;
    // The one difference between the two states. Everything else, down to the shaders and the
    // layout, is shared.
    other.fixed.attachments[0].src_color_factor = 5;
    NativePipelineRequest second = request;
    second.producer = &other;
    // These two untimed lookups enter both states, so the timed loops below find them.
    native_pipeline_memo_lookup(request);
    native_pipeline_memo_lookup(second);
    // Checked and printed in the header line, because the associative figure means what it says
    // only if the two states meet in one bucket.
    const bool same_bucket = memo_bucket(request) == memo_bucket(second);

    const double last_hit = best_ns([&](int n) {
        for (int i = 0; i < n; ++i)
            sink = reinterpret_cast<uintptr_t>(native_pipeline_memo_lookup(request).pipeline);
    });
    // Even i looks up request and odd i looks up second, so the state found last is not the one
    // wanted next.
    const double associative = best_ns([&](int n) {
        for (int i = 0; i < n; ++i)
            sink = reinterpret_cast<uintptr_t>(
                native_pipeline_memo_lookup(i & 1 ? second : request).pipeline);
    });

    NativePipelineDefinition a, b;
    // Clearing first gives both definitions the same value in every byte that assembly doesn't
    // write, padding included, where stack leftovers would otherwise differ.
    std::memset(&a, 0, sizeof a);
    std::memset(&b, 0, sizeof b);
    assemble_native_definition(a, &vertex, &fragment, draw, producer, formats, 0, 1, 0, 1);
    assemble_native_definition(b, &vertex, &fragment, draw, other, formats, 0, 1, 0, 1);
    // The definitions are assembled beforehand, so this figure leaves out that step while the
    // memo's figure starts from the bare request. A creation in the first round is dropped by
    // taking the best.
    const double replay = best_ns([&](int n) {
        for (int i = 0; i < n; ++i)
            sink = reinterpret_cast<uintptr_t>(GetReplayPipeline(i & 1 ? b : a, layout));
    });

    std::unordered_map<Words, VkPipeline, WordsHash> map;
    NativePipelineKey ka, kb;
    build_native_pipeline_key(ka, a, layout);
    build_native_pipeline_key(kb, b, layout);
    Words wa, wb;
    std::memcpy(wa.w.data(), ka.words, sizeof wa.w);
    std::memcpy(wb.w.data(), kb.words, sizeof wb.w);
    map[wa] = fake_creator(a, layout);
    map[wb] = fake_creator(b, layout);
    // Adds 1,000 keys that differ from wa in word 200 alone, with values 7 to 1006, so that the
    // map is searched at a realistic size and not with two entries. Their null pipelines aren't
    // looked up.
    for (int k = 0; k < 1000; ++k) {
        Words filler = wa;
        filler.w[200] = k + 7;
        map[filler] = nullptr;
    }
    // Key building is inside the loop, as it is for GetReplayPipeline. The result of find is used
    // unchecked because both keys were inserted above.
    const double plain_map = best_ns([&](int n) {
        for (int i = 0; i < n; ++i) {
            const NativePipelineDefinition& d = i & 1 ? b : a;
            NativePipelineKey key;
            build_native_pipeline_key(key, d, layout);
            Words words;
            std::memcpy(words.w.data(), key.words, sizeof words.w);
            sink = reinterpret_cast<uintptr_t>(map.find(words)->second);
        }
    });

    std::printf("native pipeline bench (%d rounds of %d)%s\n", kRounds, kIterations,
                same_bucket ? "" : "; the two states fell in different buckets");
    // A ratio below 1 means that the first path named is the faster one.
    std::printf("%.2fx  memo last hit vs GetReplayPipeline (%.1f vs %.1f ns; aim 0.2x); %.2fx "
                "std::unordered_map of the words (%.1f ns)\n",
                last_hit / replay, last_hit, replay, last_hit / plain_map, plain_map);
    std::printf("%.2fx  memo associative hit vs GetReplayPipeline (%.1f vs %.1f ns; aim 0.5x); "
                "%.2fx std::unordered_map\n",
                associative / replay, associative, replay, associative / plain_map);
    std::printf("%.2fx  GetReplayPipeline vs std::unordered_map of the words\n",
                replay / plain_map);

    // A 64-byte descriptor found in the byte cache.
    VulkanContext& context = vulkan_context();
    // No device fills in these properties here, so the size is set by hand. It must match the 64
    // bytes of out.
    context.descriptor_buffer_properties.combinedImageSamplerDescriptorSize = 64;
    vkGetDescriptorEXT = fake_get_descriptor;
    const VkDescriptorImageInfo image{reinterpret_cast<VkSampler>(0x10),
                                      reinterpret_cast<VkImageView>(0x20),
                                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    alignas(64) uint8_t out[64];
    alignas(64) uint8_t source[64] = {};
    // This first encoding is not timed; it puts the descriptor in the byte cache for the loop to
    // find.
    encode_descriptor(out, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, nullptr, &image);
    const double cached = best_ns([&](int n) {
        for (int i = 0; i < n; ++i) {
            encode_descriptor(out, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, nullptr, &image);
            sink = out[i & 63];
        }
    });
    const double copy = best_ns([&](int n) {
        for (int i = 0; i < n; ++i) {
            // Changing one source byte per iteration stops the compiler from moving the copy out
            // of the loop. The mask turns i = 70 into index 6 and keeps every access inside the 64
            // bytes.
            source[i & 63] = static_cast<uint8_t>(i);
            std::memcpy(out, source, 64);
            // Emits no instruction, but tells the compiler that memory reachable from out may be
            // read and changed here, so the whole copy has to be done first.
            asm volatile("" ::"r"(out) : "memory");
            sink = out[i & 63];
        }
    });
    std::printf("%.2fx  descriptor byte-cache hit vs a 64-byte memcpy (%.1f vs %.1f ns; aim 2x)\n",
                cached / copy, cached, copy);
    return 0;
}
