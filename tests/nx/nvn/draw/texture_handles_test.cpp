// Texture handles resolved at replay marks through the pool entries the game
// calls: the handle cache and its epochs, the snapshot rule, the text of a
// pool entry, and the publisher's versions, fallbacks, pruning and
// verification. Runs with the publisher off, on and verifying.
#include "guest/guest_driver.h"
#include "nx/nvn/draw/material_switches.h"
#include "nx/nvn/draw/pool_lookup.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/snapshot_versions.h"
#include "nx/nvn/draw/texture_handles.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/lock_order.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/resources_switches.h"
#include "nx/nvn/resources/textures.h"
#include "tests/nx/nvn/entry/driver_test_support.h"
#include "tests/nx/nvn/resources/pool_entries_fixture.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace nx::nvn {
namespace {

using namespace pool_fixture;

// The thread replays at the mark until the scope ends.
class ReplayAt {
public:
    // Each scope takes a new serial, so two scopes at the same mark still count as separate
    // replays. The first one gets 0x5001. A scope must end before the next one on the same thread
    // begins, because the destructor clears the marks instead of restoring earlier ones.
    explicit ReplayAt(uint64_t mark) { set_thread_replay_marks(++serial_, mark); }
    ~ReplayAt() { set_thread_replay_marks(0, 0); }

private:
    static inline uint64_t serial_ = 0x5000;
};

// Linear search by guest address, null when no record has it. It takes no lock itself, so callers
// hold the registry's or the publisher's lock while they use the pointer. The tests dereference
// the result directly and so must have registered something in the pool first.
PoolPublication* publication(uint64_t address) {
    for (PoolPublication& r : pool_publisher().records)
        if (r.guest_pool == address) return &r;
    return nullptr;
}

// Gives each test its own texture and sampler pool and drives them through the entry points, so
// the history and the publisher see the same calls a game would make. The tests reuse small
// handles such as 1 and 5, so SetUp also starts an epoch to leave behind what an earlier test
// cached.
class TextureHandles : public ::testing::Test {
protected:
    void SetUp() override {
        install_memory_pool();
        texture_pool = next_object();
        sampler_pool = next_object();
        // Both pools lie in one memory pool. The sampler pool starts at 0x1000, which leaves the
        // 64 texture entries 64 bytes each.
        entry("nvnTexturePoolInitialize", texture_pool, kMemoryPool, 0, 64);
        entry("nvnSamplerPoolInitialize", sampler_pool, kMemoryPool, 0x1000, 64);
        begin_texture_handle_epoch();
    }
    uint64_t texture(const Builder& b) {
        const uint64_t t = next_object();
        entry("nvnTextureInitialize", t, b.address());
        return t;
    }
    // Registering an id again replaces what the slot held and leaves a version behind for older
    // marks; several tests build their history this way.
    void register_texture(uint32_t id, uint64_t t) {
        entry("nvnTexturePoolRegisterTexture", texture_pool, id, t, 0);
    }
    // The bias serves as the sampler's identity: tests read it back as lod_bias to tell which
    // registration answered.
    void register_sampler(uint32_t id, float bias) {
        Builder s = sampler_builder(1, bias);
        entry("nvnSamplerPoolRegisterSamplerBuilder", sampler_pool, id, s.address());
    }
    // Null outside a replay. Inside one an entry comes back even when nothing is registered under
    // the handle's ids.
    HandleCacheEntry* cached(uint64_t handle) {
        return cached_texture_handle(handle, texture_pool, sampler_pool);
    }
    Entries entry;
    uint64_t texture_pool = 0, sampler_pool = 0;
};

TEST(DrawSlow, LettersGiveTheirBitsAndAnythingElseGivesAll) {
    struct Case {
        const char* value;
        uint32_t mask;
    };
    // h is 4 and s is 8, and a repeated s stays 8, so bits are combined with OR and not added. m
    // and u make 17, which leaves 2 for e in the full 31. A single unknown letter, as in "mx",
    // turns the whole value into 31 instead of being skipped.
    for (const Case c : {Case{nullptr, 0}, Case{"", 31}, Case{"x", 31}, Case{"mu", 17},
                         Case{"h", 4}, Case{"mehsu", 31}, Case{"mx", 31}, Case{"ss", 8}})
        EXPECT_EQ(parse_draw_slow(c.value), c.mask) << (c.value ? c.value : "(unset)");
}

TEST(Handles, SplitIntoTextureAndSamplerIds) {
    uint32_t sampler = 0;
    // The low 20 bits are the texture id and the 12 above them the sampler id: 0x00300005 splits
    // into 0x003 and 0x00005. All ones gives the largest ids, 0xFFFFF and 0xFFF, and shows that
    // neither part leaks into the other.
    EXPECT_EQ(split_texture_handle(0x00300005, sampler), 5u);
    EXPECT_EQ(sampler, 3u);
    EXPECT_EQ(split_texture_handle(0xFFFFFFFF, sampler), 0xFFFFFu);
    EXPECT_EQ(sampler, 0xFFFu);
}

TEST_F(TextureHandles, OutsideReplayTheCacheAnswersNoneAndTheDirectAnswerServes) {
    const uint64_t t = texture(texture_builder(8, 8));
    register_texture(5, t);
    register_sampler(3, 2.5f);
    // No ReplayAt is alive yet, so the cache has no mark to answer for.
    EXPECT_EQ(cached(0x00300005), nullptr);
    DirectTextureAnswer direct;
    const Texture* object =
        resolve_texture_handle_direct(0x00300005, texture_pool, sampler_pool, direct);
    ASSERT_NE(object, nullptr);
    // The answer carries a key as well as a pointer, and both must lead to the same object.
    EXPECT_EQ(object, find_texture(direct.texture));
    EXPECT_EQ(object->width, 8u);
    EXPECT_TRUE(direct.has_sampler);
    EXPECT_EQ(direct.sampler_values.lod_bias, 2.5f);
    // No pool: nothing.
    EXPECT_EQ(resolve_texture_handle_direct(5, next_object(), sampler_pool, direct), nullptr);
    // The traces' resolution: the cache entry inside replay, else the direct answer.
    replay_state().texture_pool = texture_pool;
    replay_state().sampler_pool = sampler_pool;
    DirectTextureAnswer traced;
    // resolve_texture_id is given no pools and reads them from replay_state. With no replay
    // running it takes the direct path.
    EXPECT_EQ(resolve_texture_id(0x00300005, traced), object);
    EXPECT_EQ(traced.sampler_values.lod_bias, 2.5f);
    // From here to the end of the test the thread replays, so the same call goes through the cache
    // and must give the same object and bias.
    ReplayAt replay(current_mark());
    EXPECT_EQ(resolve_texture_id(0x00300005, traced), object);
    EXPECT_EQ(traced.texture, cached(0x00300005)->texture);
    EXPECT_EQ(traced.sampler_values.lod_bias, 2.5f);
    // The replay state outlives the test, so the pools set above are cleared again.
    replay_state() = ReplayState{};
}

TEST_F(TextureHandles, AnUnknownHandleGetsNoTextureAndTheDefaultSamplerValues) {
    ReplayAt replay(current_mark());
    // Sampler id 7 and texture id 9, neither of them registered.
    const HandleCacheEntry* e = cached(0x00700009);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->texture, 0u);
    EXPECT_EQ(e->texture_object, nullptr);
    EXPECT_EQ(e->has_sampler, 0);
    // Read by byte offset into the sampler values. Both floats are non-zero by default, so an
    // entry that was merely zeroed would fail here.
    float at36 = 0, at44 = 0;
    std::memcpy(&at36, reinterpret_cast<const uint8_t*>(&e->sampler_values) + 36, 4);
    std::memcpy(&at44, reinterpret_cast<const uint8_t*>(&e->sampler_values) + 44, 4);
    EXPECT_EQ(at36, 1000.0f);
    EXPECT_EQ(at44, 1.0f);
}

TEST_F(TextureHandles, TheCacheAnswersAsTheDirectResolutionAtTheMark) {
    const uint64_t a = texture(texture_builder(8, 8));
    const uint64_t b = texture(texture_builder(16, 4));
    register_texture(1, a);
    register_sampler(2, 1.0f);
    // Read between the two pairs of registrations: a replay at this mark must still see texture a
    // and bias 1, while the current mark sees b and bias 3.
    const uint64_t first = current_mark();
    register_texture(1, b);
    register_sampler(2, 3.0f);
    for (const uint64_t mark : {first, current_mark()}) {
        ReplayAt replay(mark);
        // Both passes ask for the same handle, so each starts with nothing cached and has to look
        // the answer up at its own mark.
        begin_texture_handle_epoch();
        const HandleCacheEntry* e = cached(0x00200001);
        ASSERT_NE(e, nullptr);
        DirectTextureAnswer direct;
        resolve_texture_handle_direct(0x00200001, texture_pool, sampler_pool, direct);
        EXPECT_EQ(e->texture, direct.texture) << mark;
        EXPECT_EQ(e->texture_object, direct.texture_object);
        ASSERT_NE(e->texture_object, nullptr);
        EXPECT_EQ(e->texture_object->width, mark == first ? 8u : 16u);
        EXPECT_EQ(e->sampler_values.lod_bias, mark == first ? 1.0f : 3.0f);
        // Compares the whole 64 bytes, so a difference in a field other than the bias is caught
        // too.
        EXPECT_EQ(std::memcmp(&e->sampler_values, &direct.sampler_values, 64), 0);
        EXPECT_EQ(cached(0x00200001), e); // the second time from the cache
    }
}

TEST_F(TextureHandles, TheThousandAndTwentySixthHandleStartsAnEpoch) {
    ReplayAt replay(current_mark());
    const HandleCacheCounts before = handle_cache_counts();
    // Nothing is registered, and most of these ids lie past the pool's 64 entries. Empty answers
    // fill the cache and are counted like others.
    for (uint64_t h = 0; h < 1024; ++h) ASSERT_NE(cached(h), nullptr);
    // Handle 0 is already cached, so this is the one taken. Handle 1024 is new and brings the
    // lookups to 1,025 without an epoch, because 1,024 filled entries are not yet past the limit.
    cached(0);
    cached(1024);
    HandleCacheCounts now = handle_cache_counts();
    EXPECT_EQ(now.looked_up - before.looked_up, 1025u);
    EXPECT_EQ(now.taken - before.taken, 1u);
    EXPECT_EQ(now.epochs, before.epochs);
    cached(1025); // 1,025 filled, past 1,024: a new epoch first
    // The epoch dropped handle 0, so it is looked up again: 1,025 plus these two calls makes
    // 1,027, and taken stays at 1.
    cached(0);
    now = handle_cache_counts();
    EXPECT_EQ(now.epochs - before.epochs, 1u);
    EXPECT_EQ(now.looked_up - before.looked_up, 1027u);
    EXPECT_EQ(now.taken - before.taken, 1u);
}

TEST_F(TextureHandles, ANewMarkStartsAnEpoch) {
    const uint64_t mark = current_mark();
    HandleCacheCounts before;
    {
        ReplayAt replay(mark);
        cached(7);
        // Counted after the first lookup, so the repeat at the same mark adds one taken and the
        // call at the next mark adds one lookup.
        before = handle_cache_counts();
        cached(7);
    }
    ReplayAt replay(mark + 1);
    cached(7);
    const HandleCacheCounts now = handle_cache_counts();
    EXPECT_EQ(now.taken - before.taken, 1u);
    EXPECT_EQ(now.looked_up - before.looked_up, 1u);
}

// The guest re-initialises a registered texture; the slot's snapshot keeps
// the registered description. Which one serves depends on the switches.
TEST_F(TextureHandles, TheSnapshotRuleFollowsTheSwitches) {
    // Each flag tells whether the snapshot, and not the live object, must answer under one setting
    // of the switches.
    struct Case {
        const char* change;
        Builder again;
        bool snapshot_default, snapshot_memory_off, snapshot_shape;
    };
    const uint32_t other_format = nx::fixture::kFormatRgba8 + 1;
    // By default a changed format or storage offset selects the snapshot, while a changed width
    // leaves the live object in use. With the memory switch off, storage no longer counts; with
    // the shape switch on, width counts as well. An identical description selects the live object
    // under every setting.
    const Case cases[] = {
        {"format", texture_builder(8, 8, other_format), true, true, true},
        {"storage", texture_builder(8, 8, 0, 0x800), true, false, true},
        {"width", texture_builder(12, 8), false, false, true},
        {"nothing", texture_builder(8, 8), false, false, false},
    };
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const uint64_t t = texture(texture_builder(8, 8));
        // A slot of its own for each case, 10 to 13, so no case sees another's history.
        register_texture(10 + i, t);
        entry("nvnTextureInitialize", t, c.again.address());
        // The shape switch is tested first and decides alone when it is on; the memory switch
        // matters only without it.
        const bool snapshot = snapshot_shape_switch()     ? c.snapshot_shape
                              : !snapshot_memory_switch() ? c.snapshot_memory_off
                                                          : c.snapshot_default;
        ReplayAt replay(current_mark());
        begin_texture_handle_epoch();
        const HandleCacheEntry* e = cached(10 + i);
        ASSERT_NE(e, nullptr);
        ASSERT_NE(e->texture_object, nullptr) << c.change;
        // A snapshot has a key of its own, so the answer's key differs from the guest texture
        // exactly when the snapshot served.
        EXPECT_EQ(e->texture != t, snapshot) << c.change;
        // The registered description (width 8, RGBA8, offset 0x400) must show when the snapshot
        // served or when nothing changed. In the other cases the live object shows the new one.
        EXPECT_EQ(e->texture_object->width == 8 &&
                      e->texture_object->format == nx::fixture::kFormatRgba8 &&
                      e->texture_object->memory_offset == 0x400,
                  snapshot || std::string(c.change) == "nothing")
            << c.change;
        // The direct resolution has to apply the same rule, or the two paths would pick different
        // objects.
        DirectTextureAnswer direct;
        resolve_texture_handle_direct(10 + i, texture_pool, sampler_pool, direct);
        EXPECT_EQ(direct.texture, e->texture) << c.change;
    }
}

// Fills in the texture and the pool by hand instead of through entry points, so that each number
// in the expected text is known.
TEST_F(TextureHandles, APoolEntryIsDescribedAtTheMarkAndNow) {
    constexpr uint64_t kTexture = 0x7000123450;
    Texture* t = initialize_object<Texture>(kTexture);
    t->width = 64;
    t->height = 32;
    t->format = 0x25;
    t->host_address = 0x1000123000;
    const uint64_t pool = next_object();
    DescriptorPool* p = initialize_object<DescriptorPool>(pool);
    uint64_t changed;
    {
        // The pool's registrations and the slot history are changed together under the exclusive
        // registry lock.
        ExclusiveRegistryLock lock;
        p->registered_textures[5] = kTexture;
        // A change record holds what the slot contained before the change. Here that is the same
        // texture with no snapshot key, which the text shows as "snap 0(0x0 f0 m0)".
        native_pools::TextureSlot before;
        before.has_texture = 1;
        before.texture_key = kTexture;
        TextureSlot record{};
        std::memcpy(record.bytes, &before, sizeof before);
        record_texture_slot_change(pool, 5, record);
        changed = current_mark();
    }
    // Moves the present past the change, so that the mark and "now" differ in the text.
    advance_mark();
    // One before the change, so the "at mark" half comes from the record and the "current" half
    // from registered_textures.
    ReplayAt replay(changed - 1);
    char expected[256];
    // Keys are cut to their last five hex digits, 0x7000123450 becoming 23450. Sizes are decimal,
    // format and address hex.
    std::snprintf(expected, sizeof expected,
                  "{id 5 mark %llu now %llu: at mark 23450(64x32 f25 m1000123000) snap 0(0x0 f0 "
                  "m0); current 23450(64x32 f25 m1000123000) snap none}",
                  static_cast<unsigned long long>(changed - 1),
                  static_cast<unsigned long long>(current_mark()));
    EXPECT_EQ(describe_pool_entry(5, pool), expected);
    EXPECT_EQ(describe_pool_entry(5, next_object()), "no pool");
    // describe_texture_object wants proof of the held lock as an argument; describe_pool_entry is
    // called above without one.
    SharedRegistryLock lock;
    EXPECT_EQ(describe_texture_object(kTexture, lock), "23450(64x32 f25 m1000123000)");
}

// Publisher: a slot registered three times keeps the two replaced versions
// and an empty first one.
TEST_F(TextureHandles, PublishedVersionsAnswerEachMark) {
    if (pool_publisher_mode() == 0) GTEST_SKIP() << "needs the publisher";
    const uint64_t a = texture(texture_builder(8, 8));
    const uint64_t b = texture(texture_builder(8, 8));
    const uint64_t c = texture(texture_builder(8, 8));
    register_texture(4, a);
    register_texture(4, b);
    register_texture(4, c);
    std::vector<uint64_t> marks;
    {
        SharedRegistryLock lock;
        // Index 0 holds the texture side, a map from slot id to its versions, oldest first.
        for (const SnapshotVersion& v : publication(texture_pool)->versions[0].at(4))
            marks.push_back(v.mark);
    }
    ASSERT_EQ(marks.size(), 3u);
    const DescriptorPool* textures = find_descriptor_pool(texture_pool);
    const DescriptorPool* samplers = find_descriptor_pool(sampler_pool);
    struct Case {
        uint64_t mark, texture;
    };
    // A version holds what the slot contained up to its mark. Just before marks[1] that is a, just
    // before marks[2] it is b, and from marks[2] on the slot itself answers with c. Before
    // marks[0] the slot was empty, which counts as an answer only under the switch; otherwise the
    // present content, c, is given.
    for (const Case k : {Case{marks[1] - 1, a}, Case{marks[2] - 1, b}, Case{marks[2], c},
                         Case{marks[0] - 1, mark_empty_old() ? 0 : c}}) {
        ReplayAt replay(k.mark);
        SharedRegistryLock lock;
        native_pools::TextureSlot slot;
        std::shared_ptr<const native_pools::SamplerPlan> plan;
        ASSERT_TRUE(published_pool_lookup(texture_pool, textures, 4, sampler_pool, samplers, 0,
                                          k.mark, slot, plan));
        EXPECT_EQ(slot.has_texture ? slot.texture_key : 0, k.texture) << k.mark;
        // Sampler slot 0 was not registered, so the lookup succeeds without a plan.
        EXPECT_EQ(plan, nullptr);
    }
    // Pruning at the last replacement's mark drops the two that carried
    // textures (the empty one first, on its own).
    AcquireSRWLockExclusive(&pool_publisher().lock);
    // The publisher's lock is taken bare here, since PublisherLock insists on the exclusive
    // registry lock. This first prune removes the empty version, before the counter is read.
    prune_snapshot_versions(marks[0], publication(texture_pool)->versions[0]);
    const uint64_t pruned = publisher_lookup_counts().pruned.load();
    // Pruning includes the mark it is given: the versions at marks[1] and marks[2] both go.
    prune_snapshot_versions(marks[2], publication(texture_pool)->versions[0]);
    EXPECT_EQ(publisher_lookup_counts().pruned.load() - pruned, 2u);
    // A slot left without versions is removed from the map, not kept as an empty list.
    EXPECT_EQ(publication(texture_pool)->versions[0].count(4), 0u);
    ReleaseSRWLockExclusive(&pool_publisher().lock);
}

TEST_F(TextureHandles, EmptyOldSlotsCountOnlyUnderTheirSwitch) {
    const uint64_t a = texture(texture_builder(8, 8));
    const uint64_t before = current_mark();
    register_texture(6, a);
    ReplayAt replay(before);
    const HandleCacheEntry* e = cached(6);
    ASSERT_NE(e, nullptr);
    // At this mark the slot was still empty. With the switch on the answer is no texture; with it
    // off, the texture registered later.
    EXPECT_EQ(e->texture == 0, mark_empty_old());
}

TEST_F(TextureHandles, APoolMadeAgainAtItsAddressIsNotServed) {
    if (pool_publisher_mode() == 0) GTEST_SKIP() << "needs the publisher";
    register_texture(1, texture(texture_builder(8, 8)));
    const DescriptorPool* old = find_descriptor_pool(texture_pool);
    entry("nvnTexturePoolFinalize", texture_pool);
    entry("nvnTexturePoolInitialize", texture_pool, kMemoryPool, 0, 64);
    const DescriptorPool* now = find_descriptor_pool(texture_pool);
    // The pool is recognised by its object and not by its address alone, so the test needs two
    // distinct objects.
    ASSERT_NE(old, now);
    ReplayAt replay(current_mark());
    SharedRegistryLock lock;
    native_pools::TextureSlot slot;
    std::shared_ptr<const native_pools::SamplerPlan> plan;
    const uint64_t fallback = publisher_lookup_counts().fallback.load();
    // The new pool has no registration for slot 1, and the old object is no longer the one at the
    // address. Both lookups must decline and count as fallbacks. Zero and null leave out the
    // sampler side.
    EXPECT_FALSE(
        published_pool_lookup(texture_pool, now, 1, 0, nullptr, 0, current_mark(), slot, plan));
    EXPECT_FALSE(
        published_pool_lookup(texture_pool, old, 1, 0, nullptr, 0, current_mark(), slot, plan));
    EXPECT_EQ(publisher_lookup_counts().fallback.load() - fallback, 2u);
}

TEST_F(TextureHandles, APoolServedThenMadeAgainIsNotServedFromAnEarlierFind) {
    if (pool_publisher_mode() == 0) GTEST_SKIP() << "needs the publisher";
    register_texture(1, texture(texture_builder(8, 8)));
    const DescriptorPool* old = find_descriptor_pool(texture_pool);
    native_pools::TextureSlot slot;
    std::shared_ptr<const native_pools::SamplerPlan> plan;
    // Takes a new scope, lock and mark on each call, and releases the registry lock before the
    // next entry point runs.
    auto served = [&] {
        ReplayAt replay(current_mark());
        SharedRegistryLock lock;
        return published_pool_lookup(texture_pool, old, 1, 0, nullptr, 0, current_mark(), slot,
                                     plan);
    };
    // The first lookup must succeed, so that the refusals below show an earlier success is not
    // carried over to a finalized or remade pool.
    EXPECT_TRUE(served());
    entry("nvnTexturePoolFinalize", texture_pool);
    EXPECT_FALSE(served());
    entry("nvnTexturePoolInitialize", texture_pool, kMemoryPool, 0, 64);
    EXPECT_FALSE(served());
}

// Lookups take no lock of their own: they and the writers must hold the
// registry's lock, or the process ends (checked builds).
TEST_F(TextureHandles, DISABLED_LookupWithoutTheRegistryLock) {
    register_texture(1, texture(texture_builder(8, 8)));
    ReplayAt replay(current_mark());
    native_pools::TextureSlot slot;
    std::shared_ptr<const native_pools::SamplerPlan> plan;
    published_pool_lookup(texture_pool, find_descriptor_pool(texture_pool), 1, 0, nullptr, 0,
                          current_mark(), slot, plan);
    // Printed only if the process survived the lookup; the parent test searches the output for
    // this text.
    std::fprintf(stderr, "not stopped\n");
}

TEST_F(TextureHandles, DISABLED_PublisherWriteUnderTheSharedLock) {
    // A shared registry lock is enough for a lookup but not for a writer.
    SharedRegistryLock lock;
    PublisherLock write;
    std::fprintf(stderr, "not stopped\n");
}

// The violations end the process, so each disabled test above runs in a child. The parent wants
// exit code 4, the message naming the lock mode that was missing, and no "not stopped".
TEST_F(TextureHandles, ThePublisherIsReadAndWrittenOnlyUnderTheRegistryLock) {
    if (!kLockOrderCheck) GTEST_SKIP() << "the check is off in this build";
    if (pool_publisher_mode() == 0) GTEST_SKIP() << "needs the publisher";
    const struct {
        const wchar_t* child;
        const char* line;
    } cases[] = {
        {L"TextureHandles.DISABLED_LookupWithoutTheRegistryLock",
         "Graphics lock order violated: pool publisher mutex used without holding object "
         "registry lock (shared)"},
        {L"TextureHandles.DISABLED_PublisherWriteUnderTheSharedLock",
         "Graphics lock order violated: pool publisher mutex used without holding object "
         "registry lock (exclusive)"},
    };
    for (const auto& c : cases) {
        const nx::test::ChildResult r = nx::test::driver::run_scenario(c.child);
        ASSERT_TRUE(r.started) << r.problem;
        EXPECT_EQ(r.exit_code, 4u) << r.output;
        EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("not stopped"), std::string::npos) << r.output;
    }
}

TEST_F(TextureHandles, KeepTexturesMakesEveryLookupAFallback) {
    if (!keep_textures_switch()) GTEST_SKIP() << "runs with NX_KEEP_TEXTURES";
    register_texture(1, texture(texture_builder(8, 8)));
    ReplayAt replay(current_mark());
    // The lookup still has to answer: a fallback changes where the answer comes from, not whether
    // there is one.
    ASSERT_NE(cached(1), nullptr);
    const std::string line = pool_publisher_stats_line();
    // Compares whole counts and not differences, so an earlier lookup still in the counters would
    // break the match.
    EXPECT_NE(line.find("Native pool publisher: mode 1 lookups 1 admitted 0 fallback 1 "),
              std::string::npos)
        << line;
}

TEST_F(TextureHandles, ATamperedPublicationEndsAVerifyingRun) {
    if (pool_publisher_mode() == 0) GTEST_SKIP() << "needs the publisher";
    // The child alone is switched to mode 2, which checks each published answer against the
    // history, so the result does not depend on the parent's mode.
    const nx::test::ChildResult r = nx::test::driver::run_scenario(
        L"TextureHandles.DISABLED_TamperedPublication", {{L"VORELIN_VULKAN_POOL_PUBLISHER", L"2"}});
    ASSERT_TRUE(r.started) << r.problem;
    EXPECT_EQ(r.exit_code, 4u) << r.output;
    EXPECT_NE(
        r.output.find("Native pool publication differs from original marked descriptor lookup"),
        std::string::npos)
        << r.output;
}

TEST_F(TextureHandles, DISABLED_TamperedPublication) {
    register_texture(1, texture(texture_builder(8, 8)));
    {
        AcquireSRWLockExclusive(&pool_publisher().lock);
        // Published slots are shared and const, so a changed copy replaces the pointer and the
        // slot itself is not written to. The shifted key makes the publication disagree with the
        // history.
        native_pools::TextureSlot wrong = *publication(texture_pool)->texture_slots.at(1);
        wrong.texture_key += 0x1000;
        publication(texture_pool)->texture_slots[1] =
            std::make_shared<const native_pools::TextureSlot>(wrong);
        ReleaseSRWLockExclusive(&pool_publisher().lock);
    }
    ReplayAt replay(current_mark());
    // In mode 2 this lookup must end the process before the line below is printed.
    cached(1);
    std::fprintf(stderr, "the lookup passed\n");
}

// Guest threads register and replace textures and samplers while the replay
// starts submissions (each start reclaims and prunes) and resolves handles at
// its mark: the cache, through the publisher or the history, must answer as
// the direct resolution does.
TEST(TextureHandleStress, CachedAnswersEqualDirectOnesWhileGuestsReplaceSlots) {
    install_memory_pool();
    constexpr int kThreads = 4;
    constexpr uint64_t kResolutions = 100000;
    const uint64_t texture_pool = next_object(), sampler_pool = next_object();
    {
        Entries entry;
        entry("nvnTexturePoolInitialize", texture_pool, kMemoryPool, 0, 64);
        entry("nvnSamplerPoolInitialize", sampler_pool, kMemoryPool, 0x1000, 64);
    }
    // Every slot and object exists before the first replay: an answer for
    // something empty at the mark is what is there now, so only a slot that
    // was filled at the mark has one answer.
    std::atomic<bool> done{false};
    // Counts the guests that have filled their slots; the replay waits for all four.
    std::atomic<int> ready{0};
    std::vector<std::thread> guests;
    for (int i = 0; i < kThreads; ++i) {
        guests.emplace_back([&, i] {
            Entries entry;
            const uint64_t textures[2] = {next_object(), next_object()};
            const uint64_t sampler = next_object();
            for (uint32_t round = 0; !done.load(); ++round) {
                // Reached after two full rounds, when both textures and the sampler exist and slot
                // i of each pool is filled.
                if (round == 2) ready.fetch_add(1);
                // Widths run from 4 to 8, offsets from 0x400 to 0x600 and biases from 0 to 6. With
                // the two alternating textures the pattern repeats after 210 rounds, so
                // neighbouring versions differ.
                Builder t = texture_builder(4 + round % 5, 4, 0, 0x400 + 0x100 * (round % 3));
                const uint64_t texture = textures[round % 2];
                // The slot holds the other texture at this moment, so this changes an object that
                // only older marks still refer to. The sampler below, in contrast, changes while
                // it is registered.
                entry("nvnTextureInitialize", texture, t.address());
                entry("nvnTexturePoolRegisterTexture", texture_pool, i, texture, 0);
                Builder s = sampler_builder(1, float(round % 7));
                entry("nvnSamplerInitialize", sampler, s.address());
                entry("nvnSamplerPoolRegisterSampler", sampler_pool, i, sampler);
                Sleep(0);
            }
        });
    }
    while (ready.load() < kThreads) Sleep(1);
    uint64_t resolved = 0, differ = 0, submissions = 0;
    // Each submission resolves 50 times 4 handles, so 100,000 resolutions take 500 submissions.
    while (resolved < kResolutions) {
        begin_replay_marks(current_mark());
        begin_texture_handle_epoch();
        ++submissions;
        // The first round fills the cache and the other 49 read from it, while the direct
        // resolution starts anew each time. A cached answer must therefore stay right after guests
        // have replaced the slot.
        for (int round = 0; round < 50; ++round) {
            for (uint32_t i = 0; i < kThreads; ++i) {
                // Slot i in both pools: i = 3 gives 0x00300003.
                const uint64_t handle = uint64_t{i} << 20 | i;
                const HandleCacheEntry* e =
                    cached_texture_handle(handle, texture_pool, sampler_pool);
                DirectTextureAnswer direct;
                resolve_texture_handle_direct(handle, texture_pool, sampler_pool, direct);
                ++resolved;
                // Differences are counted, not asserted: leaving the test here would destroy
                // threads that are still joinable, which ends the process.
                if (!e || e->texture != direct.texture ||
                    e->texture_object != direct.texture_object ||
                    std::memcmp(&e->sampler_values, &direct.sampler_values, 64) != 0)
                    ++differ;
            }
        }
        // The marks end before reclaiming, when the object pointers compared above are no longer
        // used.
        end_replay_marks();
        reclaim_retired_objects();
    }
    // Must come before the joins, since the guests loop until they see it.
    done.store(true);
    for (std::thread& t : guests) t.join();
    EXPECT_EQ(differ, 0u) << "of " << resolved << " in " << submissions << " submissions";
}

} // namespace
} // namespace nx::nvn
