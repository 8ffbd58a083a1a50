/*
 * Produces the words a pipeline's shader module is made from and answers what can be derived from
 * a record: its two binding masks, the fragment inputs the vertex stage leaves unwritten, and the
 * integer class of a vertex format. Patching works on a copy, so a record's own words stay as they
 * are. The result of unwritten_input_mask has the form that patch_shader_for_pipeline takes, while
 * the clip depth patch is a separate call on words already copied. Masks of a record not yet
 * complete are kept in one process-wide map under a mutex, looked up by the record's address.
 */
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/vk_formats.h"
#include "nx/nvn/shader/shader_masks.h"
#include "nx/nvn/shader/shader_switches.h"
#include "nx/nvn/shader/spirv_rewrite.h"

#include <vulkan/vulkan_core.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace nx::nvn {
namespace {

// The two masks are computed at different times, so each has its own flag; a mask of 0 is a real
// answer and cannot mean "not yet computed".
struct PendingMasks {
    // The words the masks were computed from: a record at a reused address
    // is another record.
    const uint32_t* words = nullptr;
    size_t word_count = 0;
    bool have_rewrite = false, have_written = false;
    uint64_t rewrite = 0, written = 0;
};

// Masks of records still being built, so that asking twice computes once.
struct PendingMaskMap {
    std::mutex mutex;
    std::unordered_map<const ShaderRecord*, PendingMasks> masks;
};

// A function-local static is constructed at first use, and C++ makes that construction
// thread-safe.
PendingMaskMap& pending() {
    static PendingMaskMap map;
    return map;
}

// Compares the address and length of the words, not their contents, so a record's words must not
// be edited in place while it has an entry here.
bool same_words(const PendingMasks& masks, const ShaderRecord& record) {
    return masks.words == record.words.data() && masks.word_count == record.words.size();
}

// The map's entry for the record, emptied when it was made for other words.
PendingMasks& entry_for(PendingMaskMap& map, const ShaderRecord& record) {
    // The caller must hold the map's mutex for as long as it uses the returned reference. A new
    // entry has null words, so it normally fails the comparison below and gets filled in.
    PendingMasks& entry = map.masks[&record];
    if (!same_words(entry, record)) {
        // Clears both flags as well, so neither mask of an earlier record at this address
        // survives.
        entry = PendingMasks{};
        entry.words = record.words.data();
        entry.word_count = record.words.size();
    }
    return entry;
}

// Runs the index clamp on a throwaway copy just for the mask it reports.
uint64_t compute_rewrite_mask(const ShaderRecord& record) {
    std::vector<uint32_t> words = record.words;
    uint64_t mask = 0;
    clamp_uniform_indices(words, &mask, false);
    return mask;
}

} // namespace

// A complete record answers from its own field without the lock. Otherwise the mask is computed
// with the mutex released, so a long computation does not hold up other records; two threads may
// both do the work, and they store the same value.
uint64_t shader_rewrite_binding_mask(const ShaderRecord& record) {
    if (record.complete) return record.rewrite_mask;
    PendingMaskMap& map = pending();
    {
        std::lock_guard hold(map.mutex);
        auto it = map.masks.find(&record);
        if (it != map.masks.end() && same_words(it->second, record) && it->second.have_rewrite)
            return it->second.rewrite;
    }
    const uint64_t mask = compute_rewrite_mask(record);
    std::lock_guard hold(map.mutex);
    // Looked up afresh, because the map may have changed while the mutex was free.
    PendingMasks& entry = entry_for(map, record);
    entry.have_rewrite = true;
    entry.rewrite = mask;
    return mask;
}

// Works like shader_rewrite_binding_mask, but scans the record's words directly and needs no copy.
// Storing this mask leaves a rewrite mask already in the entry untouched.
uint64_t shader_written_binding_mask(const ShaderRecord& record) {
    if (record.complete) return record.written_mask;
    PendingMaskMap& map = pending();
    {
        std::lock_guard hold(map.mutex);
        auto it = map.masks.find(&record);
        if (it != map.masks.end() && same_words(it->second, record) && it->second.have_written)
            return it->second.written;
    }
    const uint64_t mask = spirv_written_binding_mask(record.words.data(), record.words.size());
    std::lock_guard hold(map.mutex);
    PendingMasks& entry = entry_for(map, record);
    entry.have_written = true;
    entry.written = mask;
    return mask;
}

// Erasing a record that has no entry does nothing. Nothing else in this file removes entries, so
// without this call they stay in the map.
void forget_pending_masks(const ShaderRecord& record) {
    PendingMaskMap& map = pending();
    std::lock_guard hold(map.mutex);
    map.masks.erase(&record);
}

std::vector<uint32_t> patch_shader_for_pipeline(const ShaderRecord& record,
                                                const uint8_t* vertex_classes,
                                                uint32_t unwritten_mask,
                                                bool* vertex_inputs_patched) {
    std::vector<uint32_t> words = record.words;
    bool vertex = false;
    if (vertex_classes) vertex = patch_vertex_input_types(words, vertex_classes);
    // Written even when no classes were given, so the caller's flag is false then and not left
    // unset.
    if (vertex_inputs_patched) *vertex_inputs_patched = vertex;
    // The tests run left to right: the patch is tried just for compute shaders with a non-zero
    // size, and the log line appears when the patch reports a change.
    if (record.stage == ShaderStage::compute && record.shared_memory_bytes != 0 &&
        patch_shared_memory_size(words, record.shared_memory_bytes))
        render_log("nvn/vk: shader %s: shared memory declared as %u bytes", record.key.c_str(),
                   record.shared_memory_bytes);
    if (unwritten_mask != 0) {
        const bool changed = patch_unwritten_inputs(words, unwritten_mask);
        render_log("nvn/vk: shader %s: inputs %#x not written by the vertex stage%s",
                   record.key.c_str(), unwritten_mask,
                   changed ? " read (0, 0, 0, 1)" : ", left as they are");
    }
    // Runs whatever the other patches did, on their result; null because the mask is not wanted
    // here.
    clamp_uniform_indices(words, nullptr);
    return words;
}

// Edits the words in place and does nothing while the switch is off. The stage is not tested here,
// so the caller chooses which shaders come through.
void maybe_patch_clip_z(const ShaderRecord& record, std::vector<uint32_t>& words) {
    if (!clip_z_patch_enabled()) return;
    if (!patch_clip_z(words))
        render_log("nvn/vk: shader %s: clip z not patched (no gl_Position found)",
                   record.key.c_str());
}

// Bit n stands for location n. A fragment input at location 1 with array length 3 sets bits 1 to 3
// (0xE); vertex outputs at 1 and 2 clear theirs, leaving 0x8. Components are not compared: an
// output covering part of a location clears the whole bit. If either record is null the result is
// 0.
uint32_t unwritten_input_mask(const ShaderRecord* vertex, const ShaderRecord* fragment) {
    if (!vertex || !fragment) return 0;
    auto bits = [](const ShaderInterfaceVar& v) {
        // Shifting a 32-bit value by 32 or more is undefined, so locations beyond the mask are
        // dropped here and the range is cut at 32 below.
        if (v.location < 0 || v.location >= 32) return 0u;
        // The sum is taken in 64 bits, so a huge array length cannot wrap round to a small end.
        const uint64_t end = std::min<uint64_t>(uint64_t(v.location) + v.array_length, 32);
        uint32_t mask = 0;
        for (uint64_t l = uint64_t(v.location); l < end; ++l) mask |= 1u << l;
        return mask;
    };
    uint32_t mask = 0;
    for (const ShaderInterfaceVar& in : fragment->reflection.inputs) mask |= bits(in);
    for (const ShaderInterfaceVar& out : vertex->reflection.outputs) mask &= ~bits(out);
    return mask;
}

// Returns 1 for formats read as unsigned integers, 2 for signed ones and 0 for everything else,
// unknown formats included.
uint8_t vertex_format_int_class(uint32_t nvn_format) {
    switch (to_vk_vertex_format(nvn_format)) {
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32B32_UINT:
    case VK_FORMAT_R32G32B32A32_UINT:
        // The integer-to-float formats land on these too; they read as floats.
        return nvn_format >= 85 && nvn_format <= 104 ? 0 : 1;
    case VK_FORMAT_R32_SINT:
    case VK_FORMAT_R32G32_SINT:
    case VK_FORMAT_R32G32B32_SINT:
    case VK_FORMAT_R32G32B32A32_SINT:
        return nvn_format >= 85 && nvn_format <= 104 ? 0 : 2;
    // The narrower and packed formats get their class from the Vulkan format alone, without the 85
    // to 104 test.
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_R8G8_UINT:
    case VK_FORMAT_R8G8B8_UINT:
    case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_A2B10G10R10_UINT_PACK32:
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R16G16B16_UINT:
    case VK_FORMAT_R16G16B16A16_UINT:
        return 1;
    case VK_FORMAT_R8_SINT:
    case VK_FORMAT_R8G8_SINT:
    case VK_FORMAT_R8G8B8_SINT:
    case VK_FORMAT_R8G8B8A8_SINT:
    case VK_FORMAT_A2B10G10R10_SINT_PACK32:
    case VK_FORMAT_R16_SINT:
    case VK_FORMAT_R16G16_SINT:
    case VK_FORMAT_R16G16B16_SINT:
    case VK_FORMAT_R16G16B16A16_SINT:
        return 2;
    default:
        return 0;
    }
}

// The reflection must describe these same words, since the test reads both.
bool shader_is_read_only_graphics(const ShaderRecord* record) {
    return record && spirv_is_read_only_graphics(record->reflection, record->words.data(),
                                                 record->words.size());
}

} // namespace nx::nvn
