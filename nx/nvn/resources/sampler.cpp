/*
 * Fills a SamplerValues record from a guest sampler builder and stores such records in the slots
 * of a descriptor pool. Reading goes through eight getters in turn, with guest scratch memory
 * carrying the results that come back through pointers. Registering works under the registry lock:
 * it takes the slot's old bytes, records a change if the new bytes differ, overwrites the slot and
 * then publishes it. Both halves treat the record as 64 plain bytes, so its layout must stay as
 * the header asserts.
 */
#include "nx/nvn/resources/sampler.h"

#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/driver_proc.h"
#include "nx/nvn/entry/driver_switches.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/native_getters.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/state_getters.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/pool_publication.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/resources_switches.h"
#include "nx/nvn/resources/vk_conversions.h"

#include <algorithm>
#include <cstring>

namespace nx::nvn {
namespace {

// The builder getters in the order they are called: kind, output count.
struct BuilderGetter {
    uint32_t kind;
    uint32_t outputs; // 4-byte outputs, or 1 for the 16-byte border
};

} // namespace

Sampler* find_sampler(uint64_t a) {
    return find_object<Sampler, ObjectKind::sampler>(a);
}

SamplerValues read_sampler_builder(CPU& cpu, uint64_t builder) {
    // Kinds 3, 6 and 7 have no outputs because their answer is the return value: a float for 3 and
    // 6, an integer for 7.
    static constexpr BuilderGetter kOrder[] = {{0, 2}, {1, 3}, {2, 2}, {3, 0},
                                               {4, 2}, {5, 1}, {6, 0}, {7, 0}};
    SamplerValues v;
    uint8_t* scratch = static_cast<uint8_t*>(guest_scratch(cpu, 32));
    const uint64_t out = reinterpret_cast<uintptr_t>(scratch);
    const int mode = native_sampler_builder_mode();
    for (const BuilderGetter& g : kOrder) {
        // Without this, a getter that can't be resolved would leave the previous outputs in place:
        // kind 4 would read the LOD bits of kind 2 as its compare mode. With it, such fields
        // become 0, which also replaces record defaults such as max_lod 1000.
        std::memset(scratch, 0, 32);
        const uint64_t getter = resolve_driver_proc(cpu, kSamplerBuilderGetters[g.kind].name);
        const bool float_result = g.kind == 3 || g.kind == 6;
        uint64_t result = 0;
        bool served = false;
        // A nonzero return means the native path has answered, and the guest function is then not
        // called for this kind.
        if (mode != 0)
            served = native_sampler_builder_getter(&cpu, g.kind, getter, builder, out, mode == 2,
                                                   &result) != 0;
        float f = 0.0f;
        if (!served && getter) {
            if (float_result) {
                f = call_guest_float(cpu, getter, {builder});
            } else if (g.outputs == 0) {
                result = call_guest_u64(cpu, getter, {builder});
            } else if (g.kind == 5) {
                call_guest_u64(cpu, getter, {builder, out});
            } else {
                // The pointers are 4 bytes apart, so the outputs land in words[0] to words[2]
                // below.
                call_guest_u64(cpu, getter,
                               {builder, out, out + 4, out + 8}); // unused pointers are ignored
            }
        } else if (served && float_result) {
            // The native path hands a float back as its bit pattern in the low half of the result,
            // so the bits are copied, not converted.
            const uint32_t bits = static_cast<uint32_t>(result);
            std::memcpy(&f, &bits, 4);
        }
        uint32_t words[4];
        std::memcpy(words, scratch, 16);
        switch (g.kind) {
        case 0:
            v.min_filter = words[0];
            v.mag_filter = words[1];
            break;
        case 1:
            v.wrap_s = words[0];
            v.wrap_t = words[1];
            v.wrap_r = words[2];
            break;
        case 2:
            // The LODs are floats although words is an integer array; an assignment would convert
            // 0x3F800000 to about 1.07e9 instead of giving 1.0.
            std::memcpy(&v.min_lod, &words[0], 4);
            std::memcpy(&v.max_lod, &words[1], 4);
            break;
        case 3:
            v.lod_bias = f;
            break;
        case 4:
            v.compare_mode = words[0];
            v.compare_function = words[1];
            break;
        case 5:
            std::memcpy(v.border, words, 16);
            break;
        case 6:
            v.max_anisotropy = f;
            break;
        case 7:
            v.reduction_filter = static_cast<uint32_t>(result);
            break;
        }
    }
    return v;
}

// Does nothing for an unknown pool. Otherwise the lock is held until return, so that comparing,
// recording, storing and publishing form one step for others who take it.
void register_sampler_values(uint64_t pool_address, uint32_t slot, const SamplerValues& values) {
    DescriptorPool* pool = find_descriptor_pool(pool_address);
    if (!pool) return;
    ExclusiveRegistryLock lock;
    PreviousSampler previous{false, {}};
    // A slot never written before reports the default record as its previous value, with had left
    // false.
    const SamplerValues defaults;
    std::memcpy(previous.values, &defaults, 64);
    const auto it = pool->samplers.find(slot);
    if (it != pool->samplers.end()) {
        previous.had = true;
        std::memcpy(previous.values, it->second.data(), 64);
    }
    // A first registration counts as a change even if it equals the defaults. The comparison is by
    // bytes, so 0.0 and -0.0 differ.
    const bool changed = !previous.had || std::memcmp(previous.values, &values, 64) != 0;
    if (changed) {
        // The change record carries the bytes from before this write, and extra tells a real
        // earlier value (1) from the defaults (0).
        SamplerSlot record{};
        std::memcpy(record.bytes, previous.values, 64);
        record.extra = previous.had ? 1 : 0;
        record_sampler_slot_change(pool_address, slot, record);
    }
    const uint64_t mark = current_mark();
    // Indexing creates a missing slot, so the next registration finds it. Storing and publishing
    // also happen when nothing changed; the publisher is told through the changed flag.
    std::memcpy(pool->samplers[slot].data(), &values, 64);
    publish_sampler_slot(pool_address, pool, slot, mark, changed, previous,
                         reinterpret_cast<const uint8_t*>(&values));
}

} // namespace nx::nvn
