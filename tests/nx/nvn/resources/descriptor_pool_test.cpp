// Texture pools, sampler pools and samplers through their host entries, as
// the game's calls reach them: builders read by the stand-in guest driver,
// slot copies, the publisher's records and the object history at a mark,
// the handles, the sampler getters and translation, and guest threads
// racing the replay's lookups.
#include "guest/guest_driver.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/pool_publication.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/resources_switches.h"
#include "nx/nvn/resources/sampler.h"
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

// Fixture for the tests that go through the host entries. install_memory_pool() runs before each
// test, so that kMemoryPool can back the pools they create. `entry` calls a host entry by name and
// gives back its integer result; a float result is read afterwards with entry.s0().
class DescriptorPools : public ::testing::Test {
protected:
    void SetUp() override { install_memory_pool(); }
    Entries entry;
};

TEST_F(DescriptorPools, HandlesCombineTheLowBitsOfBothIds) {
    struct Case {
        uint64_t texture, sampler, handle;
    };
    // A handle is the low 20 bits of the texture id with the low 12 bits of the sampler id above
    // them. 0x123456 keeps 0x23456, and sampler 2 shifted up by 20 is 0x200000, which gives
    // 0x223456. Sampler 0x1001 loses its bit 12 and counts as 1, and texture 0x1'0000'0001 loses
    // its high word.
    for (const Case c : {Case{0x123456, 2, 0x223456}, Case{5, 0x1001, 0x100005},
                         Case{0xFFFFF, 0xFFF, 0xFFFFFFFF}, Case{0x1'0000'0001, 0, 1}}) {
        EXPECT_EQ(entry("nvnDeviceGetTextureHandle", 0, c.texture, c.sampler), c.handle)
            << std::hex << c.texture << " " << c.sampler;
    }
    // Handles without a sampler are just the low 20 bits of the id: 0x123456 gives 0x23456 and
    // 0xABCDEF12 gives 0xDEF12.
    EXPECT_EQ(entry("nvnDeviceGetTexelFetchHandle", 0, 0x123456), 0x23456u);
    EXPECT_EQ(entry("nvnDeviceGetImageHandle", 0, 0xABCDEF12), 0xDEF12u);
}

TEST_F(DescriptorPools, InitialiseAnswersTheGettersAndFinaliseBlocksThePublication) {
    // With the publisher off, publication() returns null for a pool, so there would be no record
    // to look at.
    if (pool_publisher_mode() == 0) GTEST_SKIP() << "needs the publisher";
    const uint64_t pool = next_object();
    EXPECT_EQ(entry("nvnTexturePoolInitialize", pool, kMemoryPool, 0x800, 64), 1u);
    EXPECT_EQ(entry("nvnTexturePoolGetMemoryPool", pool), kMemoryPool);
    // The offset of a texture pool is asked through the sampler pool's entry on purpose: both
    // kinds of pool have to answer through the same getters.
    EXPECT_EQ(entry("nvnSamplerPoolGetMemoryOffset", pool), 0x800u);
    EXPECT_EQ(entry("nvnTexturePoolGetSize", pool), 64u);
    // No object was made at pool + 8; the getter answers 0 for such a key instead of failing.
    EXPECT_EQ(entry("nvnTexturePoolGetSize", pool + 8), 0u);
    {
        // The record is read under the registry lock, and the block ends the lock before the next
        // entry call. The pointer is not kept either: it is fetched anew after each change to the
        // pool.
        ExclusiveRegistryLock lock;
        const PoolPublication* r = publication(pool);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->live, 1);
        EXPECT_EQ(r->retired, 0);
        EXPECT_EQ(r->memory_offset, 0x800u);
        EXPECT_EQ(r->descriptor_count, 64u);
    }
    // Initialised again without a finalise: a fresh record, blocked.
    EXPECT_EQ(entry("nvnTexturePoolInitialize", pool, kMemoryPool, 0x900, 32), 1u);
    {
        ExclusiveRegistryLock lock;
        const PoolPublication* r = publication(pool);
        ASSERT_NE(r, nullptr);
        // The second record is blocked from the start, yet it carries the new values: the offset
        // is 0x900, not the 0x800 of the first one.
        EXPECT_EQ(r->retired, 1);
        EXPECT_EQ(r->memory_offset, 0x900u);
    }
    entry("nvnTexturePoolFinalize", pool);
    EXPECT_EQ(find_descriptor_pool(pool), nullptr);
    // The record outlives its pool. After the finalise publication() still returns it, with the
    // pool pointer cleared, live at 0 and retired at 1, so a reader that comes late finds a
    // blocked record and no pointer to a dead pool.
    ExclusiveRegistryLock lock;
    const PoolPublication* r = publication(pool);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->pool, nullptr);
    EXPECT_EQ(r->live, 0);
    EXPECT_EQ(r->retired, 1);
}

// Registering a texture makes a slot copy, a Texture of its own in the registry under a separate
// key, and the pool's slot_copies maps the slot to that key. A second registration of the same
// texture in the same slot must replace the copy and retire the old one, while the texture's own
// list of registrations stays at one entry.
TEST_F(DescriptorPools, RegisteringTheSameTextureTwiceMakesTwoCopiesAndRetiresTheFirst) {
    const uint64_t pool = next_object();
    const uint64_t texture = next_object();
    entry("nvnTexturePoolInitialize", pool, kMemoryPool, 0, 16);
    Builder b = texture_builder(64, 32);
    ASSERT_EQ(entry("nvnTextureInitialize", texture, b.address()), 1u);
    entry("nvnTexturePoolRegisterTexture", pool, 3, texture, 0);
    uint64_t first_copy;
    // The pointer is used again after the second registration. That holds because registering
    // changes the pool in place; a second initialise would put another object under the key.
    const DescriptorPool* p = find_descriptor_pool(pool);
    ASSERT_NE(p, nullptr);
    {
        ExclusiveRegistryLock lock;
        EXPECT_EQ(p->registered_textures.at(3), texture);
        first_copy = p->slot_copies.at(3);
        // The top four bits mark the key as that of a slot copy, apart from the addresses the game
        // gives its objects.
        EXPECT_EQ(first_copy & 0xF000'0000'0000'0000ull, kSlotCopyKeys);
        const auto* copy = dynamic_cast<Texture*>(current_object(first_copy));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->width, 64u);
        // The copy takes over the size and storage address of the texture, here 0x400 bytes into
        // the pool memory, but has no GPU image at this point.
        EXPECT_EQ(copy->host_address, reinterpret_cast<uintptr_t>(g_pool_memory) + 0x400);
        EXPECT_EQ(copy->image, nullptr);
    }
    // The count is taken right before the second registration, so the difference of one is the
    // first copy alone; the texture itself is not retired.
    const size_t retired = retired_object_count();
    entry("nvnTexturePoolRegisterTexture", pool, 3, texture, 0);
    EXPECT_EQ(retired_object_count(), retired + 1);
    const std::vector<PoolSlot> registrations = texture_registrations(texture);
    ExclusiveRegistryLock lock;
    const uint64_t second_copy = p->slot_copies.at(3);
    // The new copy gets a new key rather than reusing the old one. Otherwise a list recorded with
    // the first key would reach the second copy.
    EXPECT_NE(second_copy, first_copy);
    EXPECT_EQ(current_object(first_copy), nullptr);
    EXPECT_NE(current_object(second_copy), nullptr);
    ASSERT_EQ(registrations.size(), 1u); // no duplicate
    EXPECT_EQ(registrations[0].slot, 3u);
}

TEST_F(DescriptorPools, APoolFinalisedOrInitialisedAgainRetiresItsSlotCopies) {
    // Both ways to end a pool's life have to clean up alike: an explicit finalise, and an
    // initialise over a pool that is still live. A fresh pool and texture per pass keep the two
    // cases apart.
    for (const bool finalise : {true, false}) {
        SCOPED_TRACE(finalise ? "finalised" : "initialised again");
        const uint64_t pool = next_object(), texture = next_object();
        entry("nvnTexturePoolInitialize", pool, kMemoryPool, 0, 16);
        Builder b = texture_builder(16, 16);
        ASSERT_EQ(entry("nvnTextureInitialize", texture, b.address()), 1u);
        entry("nvnTexturePoolRegisterTexture", pool, 3, texture, 0);
        entry("nvnTexturePoolRegisterTexture", pool, 5, texture, 0);
        // Keys and object pointers are saved while the copies are current. Afterwards the keys are
        // looked up again and the pointers are only compared, never followed, so they prove
        // identity even though the objects are retired by then.
        uint64_t copies[2];
        const Object* objects[2];
        {
            ExclusiveRegistryLock lock;
            const DescriptorPool* p = dynamic_cast<DescriptorPool*>(current_object(pool));
            ASSERT_NE(p, nullptr);
            copies[0] = p->slot_copies.at(3);
            copies[1] = p->slot_copies.at(5);
            for (int i = 0; i < 2; ++i) objects[i] = current_object(copies[i]);
        }
        // This mark lies after both registrations and before the pool ends, so a lookup at it has
        // to see the copies as they were.
        const uint64_t before = current_mark();
        const size_t retired = retired_object_count();
        if (finalise)
            entry("nvnTexturePoolFinalize", pool);
        else
            entry("nvnTexturePoolInitialize", pool, kMemoryPool, 0, 16);
        EXPECT_EQ(retired_object_count(), retired + 3); // the pool and its two copies
        SharedRegistryLock lock;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(current_object(copies[i]), nullptr) << i;
            // Replay of lists recorded before still finds them.
            EXPECT_EQ(lookup_object_at_mark(copies[i], before), objects[i]) << i;
        }
    }
}

// One slot takes texture a and then b, with a mark kept in between. The history must answer a at
// that mark, and the publisher must keep the replaced snapshots beside the current one.
TEST_F(DescriptorPools, AnOlderMarkReadsTheSlotAsItWasAndThePublisherKeepsTheVersion) {
    const uint64_t pool = next_object();
    const uint64_t a = next_object(), b = next_object();
    entry("nvnTexturePoolInitialize", pool, kMemoryPool, 0, 16);
    // Both textures come from one builder and so have the same description; the key is what tells
    // the slot's versions apart.
    Builder builder = texture_builder(8, 8);
    entry("nvnTextureInitialize", a, builder.address());
    entry("nvnTextureInitialize", b, builder.address());
    entry("nvnTexturePoolRegisterTexture", pool, 1, a, 0);
    const uint64_t after_a = current_mark();
    entry("nvnTexturePoolRegisterTexture", pool, 1, b, 0);

    ExclusiveRegistryLock lock;
    TextureSlot at{};
    ASSERT_TRUE(texture_pool_slot_at_mark(pool, 1, after_a, at));
    native_pools::TextureSlot earlier;
    // The history hands the slot out as plain bytes. Copying them into a typed slot avoids reading
    // the buffer through a pointer of another type.
    std::memcpy(&earlier, at.bytes, sizeof earlier);
    EXPECT_EQ(earlier.has_texture, 1);
    EXPECT_EQ(earlier.texture_key, a);
    // False means that nothing changed after the mark asked for, so the caller has to read the
    // slot from the pool itself.
    EXPECT_FALSE(texture_pool_slot_at_mark(pool, 1, current_mark(), at)); // now: the pool's own

    const PoolPublication* r = publication(pool);
    // Without the publisher the history above still works, but there is no record, and the rest of
    // the test does not apply.
    if (pool_publisher_mode() == 0) {
        EXPECT_EQ(r, nullptr);
        return;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->texture_slots.at(1)->texture_key, b);
    // versions[0] holds the replaced texture slots and versions[1] the sampler slots, each by slot
    // number. Two entries are expected, oldest first: the empty slot that a replaced, and a, which
    // b replaced. The current value b is not among them; it is in texture_slots.
    const std::vector<SnapshotVersion>& versions = r->versions[0].at(1);
    ASSERT_EQ(versions.size(), 2u);
    // A snapshot is held without its type, so the cast has to match the kind of slot the list
    // belongs to.
    const auto* held = static_cast<const native_pools::TextureSlot*>(versions[1].snapshot.get());
    EXPECT_EQ(held->texture_key, a);
    EXPECT_EQ(versions[1].mark, after_a + 1); // the slot change, before the copy retired
    const auto* empty = static_cast<const native_pools::TextureSlot*>(versions[0].snapshot.get());
    EXPECT_EQ(empty->has_texture, 0);
}

TEST_F(DescriptorPools, PublisherModeZeroUpdatesTheMapsAndHistoryButPublishesNothing) {
    // The counterpart of the tests that skip at mode 0. A single run has one mode, so covering
    // both sides takes two runs.
    if (pool_publisher_mode() != 0) GTEST_SKIP() << "runs with VORELIN_VULKAN_POOL_PUBLISHER=0";
    const uint64_t pool = next_object(), texture = next_object(), sampler_pool = next_object();
    entry("nvnTexturePoolInitialize", pool, kMemoryPool, 0, 16);
    entry("nvnSamplerPoolInitialize", sampler_pool, kMemoryPool, 0x100, 16);
    Builder builder = texture_builder(8, 8);
    entry("nvnTextureInitialize", texture, builder.address());
    // Taken before either slot is filled, so that both history lookups at the end find a later
    // change and return the slot as it was when empty.
    const uint64_t before = current_mark();
    entry("nvnTexturePoolRegisterTexture", pool, 2, texture, 0);
    Builder s = sampler_builder(5, 0.0f);
    // A sampler can be registered straight from a builder; no sampler object is initialised for it
    // here.
    entry("nvnSamplerPoolRegisterSamplerBuilder", sampler_pool, 4, s.address());
    const DescriptorPool* textures = find_descriptor_pool(pool);
    const DescriptorPool* samplers = find_descriptor_pool(sampler_pool);
    ExclusiveRegistryLock lock;
    EXPECT_EQ(publication(pool), nullptr);
    EXPECT_EQ(publication(sampler_pool), nullptr);
    // The pools' own maps are filled as in the other modes; only the publication is left out.
    EXPECT_EQ(textures->registered_textures.at(2), texture);
    EXPECT_EQ(samplers->samplers.count(4), 1u);
    TextureSlot at{};
    EXPECT_TRUE(texture_pool_slot_at_mark(pool, 2, before, at));
    SamplerSlot sampler_at{};
    EXPECT_TRUE(sampler_pool_slot_at_mark(sampler_pool, 4, before, sampler_at));
    EXPECT_EQ(sampler_at.extra, 0u); // the slot was empty
}

// Registering values a slot already holds must be recognised as no change: no new plan, no new
// version and no new mark. The repeats come once through the sampler object and once through its
// builder, as both lead to the same values.
TEST_F(DescriptorPools, TheSameSamplerValuesTwiceChangeNothingInThePublisher) {
    if (pool_publisher_mode() == 0) GTEST_SKIP() << "needs the publisher";
    const uint64_t pool = next_object(), sampler = next_object();
    entry("nvnSamplerPoolInitialize", pool, kMemoryPool, 0, 16);
    Builder s = sampler_builder(5, 0.25f);
    ASSERT_EQ(entry("nvnSamplerInitialize", sampler, s.address()), 1u);
    entry("nvnSamplerPoolRegisterSampler", pool, 7, sampler);
    // Keeping a shared pointer makes the comparison below sound. The plan cannot be freed
    // meanwhile, so a rebuilt plan with equal values could not turn up at the same address and
    // pass for the old one.
    std::shared_ptr<const native_pools::SamplerPlan> plan;
    size_t versions;
    uint64_t mark;
    {
        ExclusiveRegistryLock lock;
        const PoolPublication* r = publication(pool);
        ASSERT_NE(r, nullptr);
        plan = r->sampler_slots.at(7);
        versions = r->versions[1].at(7).size();
        // Read last, after the first registration has left its history; the repeats below must not
        // move it.
        mark = current_mark();
    }
    entry("nvnSamplerPoolRegisterSampler", pool, 7, sampler);
    entry("nvnSamplerPoolRegisterSamplerBuilder", pool, 7, s.address());
    ExclusiveRegistryLock lock;
    const PoolPublication* r = publication(pool);
    EXPECT_EQ(r->sampler_slots.at(7), plan);
    EXPECT_EQ(r->versions[1].at(7).size(), versions);
    EXPECT_EQ(current_mark(), mark); // no history either
    EXPECT_FLOAT_EQ(plan->values.lod_bias, 0.25f);
}

TEST_F(DescriptorPools, SamplersReadTheirBuilderAndAnswerTheGetters) {
    const uint64_t sampler = next_object();
    // The two arguments are the minification filter and the LOD bias, here 4 and -1.5. The other
    // values checked below are those the fixture writes into its builders.
    Builder s = sampler_builder(4, -1.5f);
    ASSERT_EQ(entry("nvnSamplerInitialize", sampler, s.address()), 1u);
    const Sampler* found = find_sampler(sampler);
    ASSERT_NE(found, nullptr);
    const SamplerValues& v = found->values;
    EXPECT_EQ(v.min_filter, 4u);
    EXPECT_EQ(v.mag_filter, 1u);
    EXPECT_EQ(v.wrap_t, 5u);
    EXPECT_EQ(v.compare_function, 3u);
    EXPECT_EQ(v.reduction_filter, 2u);
    EXPECT_FLOAT_EQ(v.max_lod, 8.0f);
    EXPECT_FLOAT_EQ(v.max_anisotropy, 4.0f);

    alignas(8) uint32_t out[4] = {};
    // The getter writes through guest pointers. The one for the third axis is null here, and the
    // call must still write the other two.
    entry("nvnSamplerGetWrapMode", sampler, reinterpret_cast<uintptr_t>(&out[0]),
          reinterpret_cast<uintptr_t>(&out[1]), 0);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(out[1], 5u);
    // A float result comes back in s0, not as the call's integer value, so it is read from there
    // right after the call.
    entry("nvnSamplerGetLodBias", sampler);
    EXPECT_FLOAT_EQ(entry.s0(), -1.5f);
    EXPECT_EQ(entry("nvnSamplerGetReductionFilter", sampler), 2u);
    float border[4] = {};
    entry("nvnSamplerGetBorderColor", sampler, reinterpret_cast<uintptr_t>(border));
    EXPECT_FLOAT_EQ(border[3], 1.0f);

    // Not found: the defaults.
    float lod[2] = {-1.0f, -1.0f};
    // Nothing is registered at sampler + 8. The out values start at -1, so finding 0 and 1000
    // shows that the getter wrote its defaults and did not leave the memory alone.
    entry("nvnSamplerGetLodClamp", sampler + 8, reinterpret_cast<uintptr_t>(&lod[0]),
          reinterpret_cast<uintptr_t>(&lod[1]));
    EXPECT_FLOAT_EQ(lod[0], 0.0f);
    EXPECT_FLOAT_EQ(lod[1], 1000.0f);
    entry("nvnSamplerGetMaxAnisotropy", sampler + 8);
    EXPECT_FLOAT_EQ(entry.s0(), 1.0f);
    entry("nvnSamplerFinalize", sampler);
    EXPECT_EQ(find_sampler(sampler), nullptr);
}

// One row of the filter table: the guest's sampler values and the Vulkan fields they must turn
// into.
struct Translation {
    const char* name;
    SamplerValues values;
    VkFilter min, mag;
    VkSamplerMipmapMode mipmap;
    float min_lod, max_lod;
};

// Sets the fields the filter table varies; the others keep the defaults of SamplerValues.
SamplerValues with(uint32_t min_filter, uint32_t mag_filter, float min_lod, float max_lod) {
    SamplerValues v;
    v.min_filter = min_filter;
    v.mag_filter = mag_filter;
    v.min_lod = min_lod;
    v.max_lod = max_lod;
    return v;
}

TEST(SamplerTranslation, FiltersAndLevelsOfDetail) {
    // Filters 0 and 1 use no mipmaps, which Vulkan cannot say directly. Nearest mipmapping with
    // the LOD held to 0 to 0.25 stays on the base level and still lets the sampler choose between
    // minification and magnification, so the given 2 to 9 is dropped. With mipmaps, a minimum of
    // -3 is raised to 0, and a maximum of 1 under a minimum of 4 becomes 4, because Vulkan
    // requires maxLod to be no less than minLod.
    const Translation cases[] = {
        {"nearest, no mipmaps", with(0, 0, 2, 9), VK_FILTER_NEAREST, VK_FILTER_NEAREST,
         VK_SAMPLER_MIPMAP_MODE_NEAREST, 0.0f, 0.25f},
        {"linear, no mipmaps", with(1, 1, 2, 9), VK_FILTER_LINEAR, VK_FILTER_LINEAR,
         VK_SAMPLER_MIPMAP_MODE_NEAREST, 0.0f, 0.25f},
        {"nearest mipmap nearest", with(2, 0, 2, 9), VK_FILTER_NEAREST, VK_FILTER_NEAREST,
         VK_SAMPLER_MIPMAP_MODE_NEAREST, 2.0f, 9.0f},
        {"nearest mipmap linear", with(4, 0, -3, 9), VK_FILTER_NEAREST, VK_FILTER_NEAREST,
         VK_SAMPLER_MIPMAP_MODE_LINEAR, 0.0f, 9.0f},
        {"linear mipmap linear, max below min", with(5, 1, 4, 1), VK_FILTER_LINEAR,
         VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, 4.0f, 4.0f},
    };
    for (const Translation& c : cases) {
        SCOPED_TRACE(c.name);
        const VkSamplerCreateInfo info = sampler_create_info(c.values, 0);
        EXPECT_EQ(info.minFilter, c.min);
        EXPECT_EQ(info.magFilter, c.mag);
        EXPECT_EQ(info.mipmapMode, c.mipmap);
        EXPECT_EQ(info.minLod, c.min_lod);
        EXPECT_EQ(info.maxLod, c.max_lod);
        EXPECT_EQ(info.sType, VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
        EXPECT_EQ(info.unnormalizedCoordinates, VK_FALSE);
    }
}

TEST(SamplerTranslation, WrapsAnisotropyBordersAndComparison) {
    // Indexed by the guest's wrap value. The values 2, 3 and 4 share one Vulkan mode, and 0 and 7
    // share another.
    const VkSamplerAddressMode modes[8] = {
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,        VK_SAMPLER_ADDRESS_MODE_REPEAT,
        VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
        VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
        VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE};
    for (uint32_t wrap = 0; wrap < 8; ++wrap) {
        SamplerValues v;
        v.wrap_s = wrap;
        // The W axis runs through the table backwards, so U and W never get the same wrap value.
        // With wrap 1, U must repeat while W takes entry 6, mirrored repeat; mixed-up axes would
        // show.
        v.wrap_r = 7 - wrap;
        const VkSamplerCreateInfo info = sampler_create_info(v, 0);
        EXPECT_EQ(info.addressModeU, modes[wrap]) << wrap;
        EXPECT_EQ(info.addressModeW, modes[7 - wrap]) << wrap;
    }
    struct Aniso {
        float given, max;
        VkBool32 enabled;
    };
    // Anisotropy of 1 means none and leaves the feature off. A larger value turns it on and is
    // capped at 16, so 32 becomes 16 and 2 stays.
    for (const Aniso a :
         {Aniso{1.0f, 1.0f, VK_FALSE}, Aniso{32.0f, 16.0f, VK_TRUE}, Aniso{2.0f, 2.0f, VK_TRUE}}) {
        SamplerValues v;
        v.max_anisotropy = a.given;
        const VkSamplerCreateInfo info = sampler_create_info(v, 0);
        EXPECT_EQ(info.anisotropyEnable, a.enabled) << a.given;
        EXPECT_EQ(info.maxAnisotropy, a.max) << a.given;
    }
    struct Border {
        float rgba[4];
        VkBorderColor colour;
    };
    // The border becomes one of Vulkan's fixed colours. White with an alpha of 0.4 matches neither
    // opaque colour and falls back to transparent black.
    for (const Border& b : {Border{{1, 1, 1, 0.4f}, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},
                            Border{{1, 1, 1, 1}, VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE},
                            Border{{0, 0, 0, 1}, VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK}}) {
        SamplerValues v;
        std::memcpy(v.border, b.rgba, 16);
        EXPECT_EQ(sampler_create_info(v, 0).borderColor, b.colour);
    }
    // Whether to compare is the second argument, not part of the sampler values. With 0 the
    // guest's function 3 is ignored and the operation is ALWAYS; with 1 the same value gives
    // EQUAL.
    SamplerValues v;
    v.compare_function = 3;
    EXPECT_EQ(sampler_create_info(v, 0).compareEnable, VK_FALSE);
    EXPECT_EQ(sampler_create_info(v, 0).compareOp, VK_COMPARE_OP_ALWAYS);
    EXPECT_EQ(sampler_create_info(v, 1).compareEnable, VK_TRUE);
    EXPECT_EQ(sampler_create_info(v, 1).compareOp, VK_COMPARE_OP_EQUAL);
    // A plan carries both variants, indexed by that same flag. Each cache key is the 64 bytes of
    // the values followed by the character 0 or 1, so the two variants of one sampler never share
    // a key.
    const auto plan = native_pools::make_sampler_plan(v);
    EXPECT_EQ(plan->cache_key[0][64], '0');
    EXPECT_EQ(plan->cache_key[1][64], '1');
    EXPECT_EQ(std::memcmp(plan->cache_key[1].data(), &v, 64), 0);
}

// A corrupted plan under publisher mode 2 ends the process; run in a child.
TEST(SamplerVerification, ACorruptedPlanEndsTheProcessInModeTwo) {
    // This test plays two parts. Started normally, it runs itself again in a child process with
    // this variable set; the child takes this branch and is expected not to reach its end.
    if (std::getenv("NX_TEST_CORRUPT_PLAN")) {
        // Plans are handed out as const. The cast is there to damage one deliberately.
        auto plan = std::const_pointer_cast<native_pools::SamplerPlan>(
            native_pools::make_sampler_plan(SamplerValues{}));
        verify_sampler_plan(*plan, 1); // equal: counted
        // Only the comparing variant is changed, and the check that follows asks for that same
        // variant 1.
        plan->create_info[1].maxLod = 3.0f;
        verify_sampler_plan(*plan, 1);
        // Reached only if the check let the damaged plan through. The parent looks for this word
        // as well as for the exit code.
        std::fprintf(stderr, "survived\n");
        return;
    }
    const nx::test::ChildResult r = nx::test::driver::run_scenario(
        L"SamplerVerification.ACorruptedPlanEndsTheProcessInModeTwo",
        {{L"NX_TEST_CORRUPT_PLAN", L"1"}, {L"VORELIN_VULKAN_POOL_PUBLISHER", L"2"}});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 4u);
    EXPECT_NE(r.output.find("Published native sampler differs from original Vulkan values"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("survived"), std::string::npos);
}

// Guest threads re-initialise, register and finalise while a replay thread
// looks up at its marks and reclaims: every object a lookup returns still
// carries its life marker (under Wine's heap checking a freed one would not).
TEST(DescriptorPoolStress, LookupsAtMarksNeverReachADestroyedObject) {
    // A plain test without the fixture, so it installs the memory pool itself.
    install_memory_pool();
    constexpr int kThreads = 4, kRounds = 300;
    // Each round initialises with the same width and bias, so the marker holds for whichever
    // generation of an object a lookup reaches. Another value means the memory no longer holds a
    // live object.
    constexpr uint32_t kMarkerWidth = 0x2A;
    constexpr float kMarkerBias = 7.5f;
    const uint64_t texture_pool = next_object(), sampler_pool = next_object();
    {
        Entries entry;
        entry("nvnTexturePoolInitialize", texture_pool, kMemoryPool, 0, 64);
        entry("nvnSamplerPoolInitialize", sampler_pool, kMemoryPool, 0x1000, 64);
    }
    uint64_t textures[kThreads], samplers[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        textures[i] = next_object();
        samplers[i] = next_object();
    }
    // `running` counts guests still at work and ends the replay loop, `replaying` releases the
    // guests, and `sweeps` lets a guest wait for whole passes. Wrong markers are counted in `bad`
    // and checked once the threads have joined.
    std::atomic<int> running{kThreads};
    std::atomic<bool> replaying{false};
    std::atomic<uint64_t> lookups{0}, bad{0}, sweeps{0};
    std::vector<std::thread> guests;
    for (int i = 0; i < kThreads; ++i) {
        guests.emplace_back([&, i] {
            // On a loaded machine the guests could be done before the replay
            // thread looks once; they start together.
            while (!replaying.load()) std::this_thread::yield();
            Entries entry;
            Builder t = texture_builder(kMarkerWidth, 4);
            Builder s = sampler_builder(5, kMarkerBias);
            for (int round = 0; round < kRounds; ++round) {
                // Each guest has its own texture, sampler and slot number, but the two pools are
                // shared, so the guests contend for the pools' maps.
                entry("nvnTextureInitialize", textures[i], t.address());
                entry("nvnTexturePoolRegisterTexture", texture_pool, i, textures[i], 0);
                entry("nvnSamplerInitialize", samplers[i], s.address());
                entry("nvnSamplerPoolRegisterSampler", sampler_pool, i, samplers[i]);
                // Two sweeps, because the one under way may have passed this guest's objects
                // already; the next one starts while the guest waits. The wait ends because this
                // guest still counts in `running`, which keeps the replay loop going.
                if (round == kRounds / 2) {
                    // Halfway, with every object live, let the replay thread
                    // sweep twice, so that the lookups never pass vacuously.
                    const uint64_t seen = sweeps.load();
                    while (sweeps.load() < seen + 2) std::this_thread::yield();
                }
                // Two rounds of three leave the objects live, so the next initialise lands on a
                // live object. The third finalises them, and the round after it starts from
                // nothing. Both ways of retiring an object are thus raced.
                if (round % 3 == 2) {
                    entry("nvnTextureFinalize", textures[i]);
                    entry("nvnSamplerFinalize", samplers[i]);
                }
            }
            running.fetch_sub(1);
        });
    }
    std::thread replay([&] {
        replaying = true;
        while (running.load() > 0) {
            // The lookups from here to end_replay_marks() work at this mark. The texture and
            // sampler found are read without the registry lock, so it is the open mark that has to
            // keep them from being destroyed.
            begin_replay_marks(current_mark());
            for (int i = 0; i < kThreads; ++i) {
                if (const Texture* t = find_texture(textures[i])) {
                    lookups.fetch_add(1);
                    if (t->width != kMarkerWidth) bad.fetch_add(1);
                }
                if (const Sampler* s = find_sampler(samplers[i])) {
                    lookups.fetch_add(1);
                    if (s->values.lod_bias != kMarkerBias) bad.fetch_add(1);
                }
                if (const DescriptorPool* p = find_descriptor_pool(texture_pool)) {
                    // Guests change slot_copies while they register, so the map is searched, and
                    // the copy it names is read, under the shared lock.
                    SharedRegistryLock lock;
                    const auto it = p->slot_copies.find(static_cast<uint32_t>(i));
                    if (it != p->slot_copies.end())
                        if (const auto* copy = dynamic_cast<Texture*>(current_object(it->second)))
                            if (copy->width != kMarkerWidth) bad.fetch_add(1);
                }
            }
            end_replay_marks();
            // Reclaiming comes after the marks are closed and the pointers of this sweep are out
            // of use; it may destroy what they pointed to.
            reclaim_retired_objects();
            sweeps.fetch_add(1);
        }
    });
    // Guests are joined first: their halfway wait needs the replay thread alive, and that thread
    // stops by itself once `running` is 0.
    for (std::thread& g : guests) g.join();
    replay.join();
    // With every mark counted as replayed, no retired object is held back any more and the last
    // reclaim can take what the sweeps left.
    set_replayed_mark(kAllMarks);
    reclaim_retired_objects();
    // Without this check the test would also pass if no lookup had found anything.
    EXPECT_GT(lookups.load(), 0u);
    EXPECT_EQ(bad.load(), 0u);
}

} // namespace
} // namespace nx::nvn
