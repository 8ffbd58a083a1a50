// Texture handles at a replay mark: a handle-cache hit beside the direct
// resolution it saves, a published-pool lookup beside the pool history's
// search at the mark, and the static-extent analysis of a 1 MiB module in
// MB/s beside a walk that reads every instruction word; each baseline is
// measured in the same run.
#include "bench/bench_clock.h"
#include "nx/nvn/draw/pool_lookup.h"
#include "nx/nvn/draw/texture_handles.h"
#include "nx/nvn/draw/uniform_extents.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/texture.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace nx::nvn;
using nx::bench::now_ns;

constexpr int kRounds = 9;
constexpr int kPasses = 2000;
constexpr uint32_t kHandles = 64;
constexpr uint64_t kTexturePool = 0x7400000000, kSamplerPool = 0x7400001000;
constexpr uint64_t kTextures = 0x7400100000;

double best_ns(const std::function<void()>& body) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double start = now_ns();
        body();
        best = std::min(best, now_ns() - start);
    }
    return best;
}

volatile uint64_t sink;

// Pools of 64 textures and samplers, each slot changed eight times, so a
// lookup at an early mark finds its answer in the history.
uint64_t make_pools() {
    DescriptorPool* textures = initialize_object<DescriptorPool>(kTexturePool);
    DescriptorPool* samplers = initialize_object<DescriptorPool>(kSamplerPool);
    for (uint32_t i = 0; i < kHandles; ++i) {
        Texture* t = initialize_object<Texture>(kTextures + 0x100 * i);
        t->width = t->height = 64;
        t->format = 37;
    }
    const uint64_t mark = current_mark();
    ExclusiveRegistryLock lock;
    for (uint32_t i = 0; i < kHandles; ++i) {
        textures->registered_textures[i] = kTextures + 0x100 * i;
        std::memcpy(samplers->samplers[i].data(), &kHandles, 4);
        for (int change = 0; change < 8; ++change) {
            native_pools::TextureSlot before;
            before.has_texture = 1;
            before.texture_key = kTextures + 0x100 * i;
            TextureSlot record{};
            std::memcpy(record.bytes, &before, sizeof before);
            record_texture_slot_change(kTexturePool, i, record);
        }
    }
    return mark;
}

// A publication of the texture pool: every slot with eight older versions.
void publish(const DescriptorPool* pool, uint64_t mark) {
    PoolPublisher& p = pool_publisher();
    PoolPublication r;
    r.guest_pool = kTexturePool;
    r.pool = const_cast<DescriptorPool*>(pool);
    r.live = 1;
    r.newest_version_marks[0] = mark + 8;
    for (uint32_t i = 0; i < kHandles; ++i) {
        native_pools::TextureSlot slot;
        slot.has_texture = 1;
        slot.texture_key = kTextures + 0x100 * i;
        r.texture_slots[i] = std::make_shared<const native_pools::TextureSlot>(slot);
        for (uint64_t v = 0; v < 8; ++v)
            r.versions[0][i].push_back(
                {mark + 1 + v, std::make_shared<const native_pools::TextureSlot>(slot)});
    }
    // As every publisher write: under the registry's exclusive lock.
    ExclusiveRegistryLock registry;
    PublisherLock lock;
    p.records.push_back(std::move(r));
}

// The lookup as it was made before it stopped taking the publisher's lock
// and searching the publications on every call: the baseline of the same
// run.
const SnapshotVersion* version_after(const SnapshotVersionMap& versions, uint32_t id,
                                     uint64_t mark) {
    const auto it = versions.find(id);
    if (it == versions.end()) return nullptr;
    for (const SnapshotVersion& v : it->second)
        if (v.mark > mark) return &v;
    return nullptr;
}
std::atomic<uint64_t> locked_lookups{0};
bool locked_lookup(uint64_t address, const DescriptorPool* pool, uint32_t id, uint64_t mark,
                   native_pools::TextureSlot& slot) {
    locked_lookups.fetch_add(1, std::memory_order_relaxed);
    AcquireSRWLockExclusive(&pool_publisher().lock);
    const PoolPublication* found = nullptr;
    for (const PoolPublication& r : pool_publisher().records) {
        if (r.guest_pool != address) continue;
        if (r.live && !r.retired && r.pool == pool &&
            current_object(address) == static_cast<const Object*>(pool))
            found = &r;
        break;
    }
    if (found) {
        const auto current = found->texture_slots.find(id);
        const native_pools::TextureSlot* chosen =
            current == found->texture_slots.end() ? nullptr : current->second.get();
        if (const SnapshotVersion* v = version_after(found->versions[0], id, mark)) {
            const auto* old = static_cast<const native_pools::TextureSlot*>(v->snapshot.get());
            if (old && old->has_texture) chosen = old;
        }
        if (chosen) slot = *chosen;
        locked_lookups.fetch_add(1, std::memory_order_relaxed);
    }
    ReleaseSRWLockExclusive(&pool_publisher().lock);
    return found != nullptr;
}

// The slower lookups run a tenth of the passes; the figures are scaled back
// to all of them.
constexpr int kTenth = kPasses / 10;

// The pool history's search at `mark` for every handle: the publisher
// lookup's baseline.
double history_ns(const DescriptorPool* pool, uint64_t mark) {
    return best_ns([&] {
               uint64_t n = 0;
               TextureSlot slot;
               SharedRegistryLock lock;
               for (int pass = 0; pass < kTenth; ++pass)
                   for (uint32_t h = 0; h < kHandles; ++h) {
                       if (!texture_pool_slot_at_mark(kTexturePool, h, mark, slot))
                           n += pool->registered_textures.at(h);
                       n += slot.bytes[8];
                   }
               sink = n;
           }) *
           10;
}

// The publisher lookup at `mark` for every handle, counting the lookups it
// admitted; with `move_registry` the registry's count moves before each one,
// as when a guest thread registers anything.
double published_ns(const DescriptorPool* pool, uint64_t mark, bool move_registry,
                    uint64_t& admitted) {
    std::atomic<uint64_t>& modifications = object_registry_lock().modifications;
    return best_ns([&] {
               uint64_t n = 0;
               native_pools::TextureSlot slot;
               std::shared_ptr<const native_pools::SamplerPlan> plan;
               SharedRegistryLock lock;
               for (int pass = 0; pass < kTenth; ++pass)
                   for (uint32_t h = 0; h < kHandles; ++h) {
                       if (move_registry)
                           modifications.store(modifications.load() + 1, std::memory_order_relaxed);
                       admitted += published_pool_lookup(kTexturePool, pool, h, 0, nullptr, 0, mark,
                                                         slot, plan);
                       n += slot.texture_key;
                   }
               sink = n;
           }) *
           10;
}

void handles_and_lookups() {
    const uint64_t mark = make_pools();
    set_thread_replay_marks(1, mark);
    begin_texture_handle_epoch();
    const double cached_ns = best_ns([&] {
        uint64_t n = 0;
        for (int pass = 0; pass < kPasses; ++pass)
            for (uint32_t h = 0; h < kHandles; ++h)
                n += cached_texture_handle(h, kTexturePool, kSamplerPool)->texture;
        sink = n;
    });
    const double direct_ns = best_ns([&] {
                                 uint64_t n = 0;
                                 DirectTextureAnswer answer;
                                 for (int pass = 0; pass < kTenth; ++pass)
                                     for (uint32_t h = 0; h < kHandles; ++h)
                                         n += resolve_texture_handle_direct(
                                                  h, kTexturePool, kSamplerPool, answer) != nullptr;
                                 sink = n;
                             }) *
                             10;
    const double calls = double(kPasses) * kHandles;
    std::printf("%.2fx  handle-cache hit %.1f ns against the direct resolution at a mark %.1f ns "
                "(aim <= 0.2x)\n",
                cached_ns / direct_ns, cached_ns / calls, direct_ns / calls);

    const DescriptorPool* pool = find_descriptor_pool(kTexturePool);
    publish(pool, mark);
    uint64_t admitted = 0;
    const double lookup_ns = published_ns(pool, mark, false, admitted);
    if (admitted != uint64_t(kRounds) * kTenth * kHandles)
        std::printf("publisher lookups not all admitted: %llu\n",
                    static_cast<unsigned long long>(admitted));
    const double history_lookup_ns = history_ns(pool, mark);
    const double locked_ns = best_ns([&] {
                                 uint64_t n = 0;
                                 native_pools::TextureSlot slot;
                                 SharedRegistryLock lock;
                                 for (int pass = 0; pass < kTenth; ++pass)
                                     for (uint32_t h = 0; h < kHandles; ++h) {
                                         locked_lookup(kTexturePool, pool, h, mark, slot);
                                         n += slot.texture_key;
                                     }
                                 sink = n;
                             }) *
                             10;
    // A guest thread that registers anything moves the registry's count:
    // the pool's publication is searched again.
    uint64_t moved_admitted = 0;
    const double moved_ns = published_ns(pool, mark, true, moved_admitted);
    std::printf("%.2fx  publisher lookup %.1f ns against the history lookup at a mark %.1f ns "
                "(aim <= 0.5x); %.2fx with the registry changed before each lookup (%.1f ns); "
                "before, under the publisher's lock, %.2fx (%.1f ns)\n",
                lookup_ns / history_lookup_ns, lookup_ns / calls, history_lookup_ns / calls,
                moved_ns / history_lookup_ns, moved_ns / calls, locked_ns / history_lookup_ns,
                locked_ns / calls);
    // Most lookups come at a mark after every replacement: the current
    // contents answer without a version walk.
    const uint64_t now = mark + 9;
    set_thread_replay_marks(2, now);
    uint64_t current_admitted = 0;
    const double current_ns = published_ns(pool, now, false, current_admitted);
    const double history_current_ns = history_ns(pool, now);
    std::printf("%.2fx  publisher lookup after every replacement %.1f ns against the history "
                "lookup there %.1f ns\n",
                current_ns / history_current_ns, current_ns / calls, history_current_ns / calls);
    set_thread_replay_marks(0, 0);
}

// A vertex module of about 1 MiB: the translator's block and a function of
// constant-index access chains and loads.
std::vector<uint32_t> big_module(ShaderReflection& reflection) {
    std::vector<uint32_t> w{0x07230203, 0x00010000, 0, 64, 0};
    auto op = [&](uint32_t opcode, std::initializer_list<uint32_t> operands) {
        w.push_back(uint32_t(operands.size() + 1) << 16 | opcode);
        w.insert(w.end(), operands);
    };
    op(71, {8, 34, 0});
    op(71, {8, 33, 4});
    op(71, {5, 6, 16});
    op(71, {6, 2});
    op(72, {6, 0, 35, 0});
    op(21, {1, 32, 0});
    op(22, {2, 32});
    op(23, {3, 2, 4});
    op(43, {1, 4, 4096});
    op(28, {5, 3, 4});
    op(30, {6, 5});
    op(32, {7, 2, 6});
    op(59, {7, 8, 2});
    op(43, {1, 10, 0});
    op(43, {1, 11, 2});
    op(32, {14, 2, 3});
    op(19, {20});
    op(33, {21, 20});
    op(54, {20, 22, 0, 21});
    op(248, {23});
    while (w.size() < (1u << 18)) {
        op(65, {14, 30, 8, 10, 11});
        op(61, {3, 31, 30});
    }
    op(253, {});
    op(56, {});
    ShaderBinding b;
    b.set = 0;
    b.binding = 4;
    b.descriptor_type = descriptor::uniform_buffer;
    b.role = BindingKind::uniform_block;
    reflection.bindings.push_back(b);
    return w;
}

void extents() {
    ShaderReflection reflection;
    const std::vector<uint32_t> words = big_module(reflection);
    const double bytes = double(words.size()) * 4;
    const double analysis_ns = best_ns(
        [&] { sink = analyze_uniform_static_extents(words.data(), words.size(), reflection)[4]; });
    const double walk_ns = best_ns([&] {
        uint64_t sum = 0;
        for (size_t i = 5; i < words.size();) {
            const uint32_t count = words[i] >> 16;
            for (uint32_t k = 0; k < count; ++k) sum += words[i + k];
            i += count ? count : 1;
        }
        sink = sum;
    });
    const double mbs = bytes / analysis_ns * 1e3, walk_mbs = bytes / walk_ns * 1e3;
    std::printf("%.2fx  static-extent analysis %.0f MB/s against a walk reading every word "
                "%.0f MB/s (aim >= 0.2x)\n",
                mbs / walk_mbs, mbs, walk_mbs);
}

} // namespace

int main() {
    handles_and_lookups();
    extents();
    return 0;
}
