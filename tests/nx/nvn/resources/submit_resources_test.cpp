// The per-submission scopes and what lives in them, without a device: image
// leases over registry textures and history, bound textures, native target
// bindings, the readiness test, the view decisions and the view caches (over
// Vulkan slots replaced by recording fakes), the texel-write regions, and
// the fatal paths in children.
#include "nx/nvn/draw/native_target_binding.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/dummy_images.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/image_leases.h"
#include "nx/nvn/resources/image_purge.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/submit_scopes.h"
#include "nx/nvn/resources/texel_writes.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/resources/texture_views.h"
#include "nx/nvn/vulkan/function_table.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The search resumes one character after each match, so overlapping occurrences count too.
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Source of made-up handles, which no driver ever sees. Each image moves it on by 0x100, so the
// first image is 0x7100100 and its default view 0x7100110. Since no value comes back, a view
// cached for one test's image cannot answer for another's.
uint64_t g_next_handle = 0x7100000;

// Builds an image record by hand, with no Vulkan call. The defaults give a 2D colour image of one
// level and one layer; a test that wants depth sets the aspect and format itself.
std::shared_ptr<GpuImage> fake_image(uint32_t width, uint32_t height, uint32_t levels = 1,
                                     uint32_t layers = 1, uint32_t view_type = 1) {
    auto g = std::make_shared<GpuImage>();
    g->image = reinterpret_cast<VkImage>(g_next_handle += 0x100);
    g->default_view = reinterpret_cast<VkImageView>(g_next_handle + 0x10);
    g->format = VK_FORMAT_R8G8B8A8_UNORM;
    g->nvn_format = 37;
    g->width = width;
    g->height = height;
    g->level_count = levels;
    g->layer_count = layers;
    g->view_type = view_type;
    return g;
}

// The guest's initialise path: the change is recorded before the registry
// replaces what the address held.
Texture* make_texture(uint64_t address, const std::shared_ptr<GpuImage>& image) {
    {
        // The inner block ends the exclusive lock as soon as the change is recorded, before
        // initialize_object runs.
        ExclusiveRegistryLock lock;
        record_object_change(address);
    }
    Texture* t = initialize_object<Texture>(address);
    t->image = image;
    t->width = image ? image->width : 1;
    t->height = image ? image->height : 1;
    return t;
}

// What the submission replay does around one submission.
struct Submission {
    // The scopes live in this object and the thread's current-scope pointers refer to them, so a
    // Submission has to stay where it was built until it is destroyed.
    SubmitResourceScope submit;
    TextureBindingScope bindings;
    // The order matters: a submit scope becomes active only under replay marks, and a binding
    // scope only inside a submit scope, whose id it takes. `mark` is the point in the object
    // history at which addresses are resolved.
    explicit Submission(uint64_t mark = 0) {
        begin_replay_marks(mark);
        open_submit_resource_scope(submit);
        open_texture_binding_scope(bindings);
    }
    // Closes in the reverse order. This also runs when the scopes never became active, so closing
    // an inactive scope has to be harmless.
    ~Submission() {
        close_texture_binding_scope(bindings);
        close_submit_resource_scope(submit);
        end_replay_marks();
    }
};

// Builds a binding for `address` as seen from `scope`. The serial, the mark and both ids tie it to
// that scope; a binding whose ids no longer match gets null from bound_texture_object. View values
// are left empty until bound_view_values fills them.
TextureBinding capture(const TextureBindingScope& scope, uint64_t address) {
    TextureBinding b = empty_texture_binding();
    b.texture = find_texture(address);
    b.replay_serial = scope.replay_serial;
    b.replay_mark = scope.replay_mark;
    b.binding_scope_id = scope.id;
    b.submit_scope_id = scope.submit_scope_id;
    b.address = address;
    return b;
}

class SubmitResources : public ::testing::Test {
protected:
    // Ends the marks again in case a failed ASSERT left a test before its own end_replay_marks.
    // Every mark is then declared replayed before the reclaim, so that textures replaced by
    // make_texture are not held back for a replay still to come.
    void TearDown() override {
        end_replay_marks();
        set_replayed_mark(kAllMarks);
        reclaim_retired_objects();
    }
};

// First, so that the process's first scope is one of these.
TEST_F(SubmitResources, LinesAtTheFirstScopeAndEvery600th) {
    const uint64_t before = submit_resource_counters().scopes;
    // The 600th scope must still lie ahead, or the loop below would never pass the line it looks
    // for.
    ASSERT_LT(before, 600u);
    CaptureStderr();
    while (submit_resource_counters().scopes < 601) Submission s;
    const std::string log = GetCapturedStderr();
    // The 600th scope gives one line. The first gives another, but only if this test opened it:
    // two lines when `before` is 0, one otherwise.
    const size_t expected = (before == 0 ? 1 : 0) + 1;
    EXPECT_EQ(count_of(log, "Native submit resources: "), expected) << log;
    EXPECT_EQ(count_of(log, "Native Texture bindings: "), expected) << log;
    EXPECT_NE(log.find("Native submit resources: 600 scopes, "), std::string::npos) << log;
    EXPECT_NE(log.find("Native Texture bindings: 600 scopes, 0 captured, "), std::string::npos);
    if (before == 0) {
        EXPECT_NE(log.find("Native submit resources: 1 scopes, 0 hits, 0 retained, 0 unstable, "
                           "0 unavailable, 0 invalidated, 0 compared, 0 mismatches, 0 native "
                           "target bindings, 0 target comparisons, 0 target fallbacks"),
                  std::string::npos)
            << log;
    }
}

// Walks the nesting rules: what each kind of scope needs in order to open, which one is current,
// and what closing gives back.
TEST_F(SubmitResources, ScopesOpenOnlyUnderReplayMarksAndNest) {
    SubmitResourceScope loose;
    open_submit_resource_scope(loose); // no replay marks on this thread
    EXPECT_FALSE(loose.active);
    EXPECT_EQ(current_submit_resource_scope(), nullptr);
    // Closing a scope that never opened does nothing; Submission relies on this when the switches
    // are off.
    close_submit_resource_scope(loose);

    begin_replay_marks(0);
    TextureBindingScope orphan; // marks, but no submit scope
    open_texture_binding_scope(orphan);
    EXPECT_FALSE(orphan.active);
    EXPECT_EQ(current_texture_binding_scope(), nullptr);

    SubmitResourceScope outer, inner;
    open_submit_resource_scope(outer);
    ASSERT_TRUE(outer.active);
    open_submit_resource_scope(inner);
    // Scope ids rise by one for each submit scope opened, nested ones included, so an id tells an
    // inner scope from the one around it.
    EXPECT_EQ(inner.id, outer.id + 1);
    EXPECT_EQ(current_submit_resource_scope(), &inner);
    TextureBindingScope bindings;
    open_texture_binding_scope(bindings);
    ASSERT_TRUE(bindings.active);
    // The binding scope belongs to the innermost submit scope, not to the outer one.
    EXPECT_EQ(bindings.submit_scope_id, inner.id);
    bindings.bindings.resize(100); // grows the storage the thread keeps
    close_texture_binding_scope(bindings);
    close_submit_resource_scope(inner);
    // Closing the inner scope makes the outer one current again, which is why scopes must close
    // innermost first.
    EXPECT_EQ(current_submit_resource_scope(), &outer);
    TextureBindingScope again;
    open_texture_binding_scope(again);
    EXPECT_TRUE(again.bindings.empty());
    // The vector's storage returns to the thread at close and goes to the next binding scope,
    // emptied but with its capacity, so later submissions need not allocate it again.
    EXPECT_GE(again.bindings.capacity(), 100u);
    close_texture_binding_scope(again);
    close_submit_resource_scope(outer);
    EXPECT_EQ(current_submit_resource_scope(), nullptr);
    end_replay_marks();
}

TEST_F(SubmitResources, NullAndSyntheticAddressesAreNeverLeased) {
    Submission s;
    // Null, the first synthetic address and the highest address. Each refusal adds one to
    // `unstable` and leaves nothing to look up.
    for (const uint64_t address : {uint64_t{0}, kSyntheticObjectBase, ~uint64_t{0}}) {
        const uint64_t unstable = submit_resource_counters().unstable;
        record_image_lease(address, fake_image(4, 4));
        EXPECT_EQ(submit_resource_counters().unstable, unstable + 1) << std::hex << address;
        EXPECT_EQ(submit_image_lease(address), nullptr);
    }
}

// A command list replays with the objects that existed when it was recorded. The address is reused
// between recording and replay, so the registry's current texture is the wrong answer here.
TEST_F(SubmitResources, AReinitialisedTextureLeasesTheImageLiveAtTheMark) {
    constexpr uint64_t a = 0x1000300000;
    const auto old_image = fake_image(8, 8), new_image = fake_image(8, 8);
    make_texture(a, old_image);
    // Taken between the two initialisations, so resolving at this mark has to step back over the
    // second one.
    const uint64_t recorded_at = current_mark();
    make_texture(a, new_image); // after the list was recorded
    Submission s(recorded_at);
    const uint64_t unavailable = submit_resource_counters().unavailable;
    // The registry's current texture is not the one the list saw.
    record_image_lease(a, new_image);
    // The lease is refused because the address changed after the mark. It counts as unavailable,
    // not as unstable, which is for addresses that can never be leased.
    EXPECT_EQ(submit_resource_counters().unavailable, unavailable + 1);
    EXPECT_EQ(submit_image_lease(a), nullptr);
    // The ordinary resolution at the mark finds the old texture and leases its image.
    EXPECT_EQ(texture_image(a), old_image);
    const uint64_t hits = submit_resource_counters().hits;
    // texture_image left the lease behind, so this lookup is a hit and needs no walk through the
    // object history.
    EXPECT_EQ(submit_image_lease(a), old_image);
    EXPECT_EQ(submit_resource_counters().hits, hits + 1);
    EXPECT_EQ(lookup_submit_resource(a).image, old_image.get());
}

// A lease holds a reference to its image, and the reference count shows when the scope lets go.
TEST_F(SubmitResources, ALeaseEndsWithItsSubmissionOrItsInvalidation) {
    constexpr uint64_t a = 0x1000310000;
    const auto image = fake_image(16, 16);
    make_texture(a, image);
    {
        Submission s;
        record_image_lease(a, image);
        EXPECT_EQ(submit_image_lease(a), image);
        EXPECT_EQ(image.use_count(), 3); // the texture, the scope, this copy
        const uint64_t invalidated = submit_resource_counters().invalidated;
        // After invalidation the address must be leased again before it answers, even though the
        // texture still has the same image.
        invalidate_image_lease(a);
        EXPECT_EQ(submit_resource_counters().invalidated, invalidated + 1);
        EXPECT_EQ(submit_image_lease(a), nullptr);
        // Leased once more so that the closing scope has a live lease to drop.
        record_image_lease(a, image);
    }
    // The two left are the texture and the local copy.
    EXPECT_EQ(image.use_count(), 2); // the scope let go
    Submission next;
    // Leases do not pass from one submission to the next; the new scope starts with none, though
    // the texture is unchanged.
    EXPECT_EQ(submit_image_lease(a), nullptr);
    EXPECT_EQ(lookup_submit_resource(a).image, nullptr);
}

// An incarnation numbers a distinct image within one scope, in order of first lease, so equal
// numbers mean the same image whatever address it was reached by.
TEST_F(SubmitResources, TexturesSharingAnImageGetOneIncarnation) {
    constexpr uint64_t a = 0x1000320000, b = 0x1000330000, c = 0x1000340000;
    const auto shared = fake_image(4, 4), other = fake_image(4, 4);
    make_texture(a, other);
    make_texture(b, shared);
    make_texture(c, shared);
    Submission s;
    record_image_lease(a, other);
    record_image_lease(b, shared);
    record_image_lease(c, shared);
    const ImageLease la = lookup_submit_resource(a), lb = lookup_submit_resource(b),
                     lc = lookup_submit_resource(c);
    // `other` comes first and gets 1. `shared` gets 2 through b, and c finds that same entry
    // instead of taking 3.
    EXPECT_EQ(la.incarnation, 1u);
    EXPECT_EQ(lb.image, shared.get());
    EXPECT_EQ(lc.image, shared.get());
    EXPECT_EQ(lb.incarnation, 2u);
    EXPECT_EQ(lc.incarnation, 2u);
    // Three leases but two retained references: one per image, not one per texture.
    EXPECT_EQ(s.submit.retained.size(), 2u);
}

// A binding carries a texture pointer, which is used only while the scope that captured it is
// open. Otherwise it could reach a texture that has since been replaced.
TEST_F(SubmitResources, BoundTexturesAnswerOnlyInTheirOwnScope) {
    constexpr uint64_t a = 0x1000350000;
    const auto image = fake_image(4, 4);
    Texture* t = make_texture(a, image);
    TextureBinding stale;
    {
        Submission s;
        const TextureBinding b = capture(s.bindings, a);
        EXPECT_EQ(bound_texture_object(b), t);
        EXPECT_EQ(bound_texture_image(b), image); // resolved, then leased
        // The address lookup now finds the lease that the bound lookup made; both ways share one
        // table.
        EXPECT_EQ(submit_image_lease(a), image);
        TextureBinding forged = b;
        // Everything but the binding scope id still matches, and that one difference is enough for
        // a refusal.
        forged.binding_scope_id += 1;
        EXPECT_EQ(bound_texture_object(forged), nullptr);
        // Kept past the end of its scope, to be tried inside the next submission.
        stale = b;
    }
    Submission next;
    EXPECT_EQ(bound_texture_object(stale), nullptr);
    EXPECT_EQ(bound_texture_image(stale), nullptr);
    // In mode 2 the bound lookups are compared with the ordinary resolution as well, and each
    // comparison is counted.
    if (texture_bindings_mode() == 2) {
        EXPECT_GT(texture_binding_counters().comparisons, 0u);
    }
}

// Once the view values of a binding are worked out, they carry the lease, and the image can be
// taken from them without a lookup by address.
TEST_F(SubmitResources, PreparedImagesComeStraightFromTheViewValues) {
    constexpr uint64_t a = 0x1000360000;
    const auto image = fake_image(4, 4);
    make_texture(a, image);
    Submission s;
    TextureBinding b = capture(s.bindings, a);
    // This must come first: it makes the lease that bound_view_values needs, and without a lease
    // that call returns false.
    ASSERT_EQ(bound_texture_image(b), image);
    const ImageContract contract = dummy_image_contract(VK_IMAGE_VIEW_TYPE_2D, false);
    ASSERT_TRUE(bound_view_values(b, contract, *image, false));
    EXPECT_TRUE(b.prepared);
    // A copy, not a reference to the live counters, so that the difference can be taken
    // afterwards.
    const PreparedImageCounters before = prepared_image_counters();
    EXPECT_EQ(bound_texture_image(b), image);
    const PreparedImageCounters after = prepared_image_counters();
    EXPECT_EQ(after.direct, before.direct + 1);
    EXPECT_EQ(after.fallback, before.fallback);
}

// Address 0 means no target: without a colour address the colour count is 0. The depth level sits
// in the same array as the colour levels, at kNativeDepthTarget. Levels are stored in eight bits,
// so they must stay below 256.
TargetSet targets_of(uint64_t color, uint32_t color_level, uint64_t depth, uint32_t depth_level) {
    TargetSet t{};
    t.color[0] = color;
    t.color_count = color ? 1 : 0;
    t.depth = depth;
    t.levels[0] = static_cast<uint8_t>(color_level);
    t.levels[kNativeDepthTarget] = static_cast<uint8_t>(depth_level);
    return t;
}

// The render area has to fit every attachment at its chosen level, so the binding takes the
// smallest width and height among them, never less than 1.
TEST_F(SubmitResources, TargetBindingsTakeTheSmallestExtent) {
    constexpr uint64_t color = 0x1000370000, depth = 0x1000380000, tiny = 0x1000390000;
    const auto color_image = fake_image(256, 128, 9);
    const auto depth_image = fake_image(40, 20);
    depth_image->aspect_mask = VK_IMAGE_ASPECT_DEPTH_BIT;
    depth_image->format = VK_FORMAT_D32_SFLOAT;
    const auto tiny_image = fake_image(1, 1, 3);
    make_texture(color, color_image);
    make_texture(depth, depth_image);
    make_texture(tiny, tiny_image);
    Submission s;
    struct Case {
        TargetSet targets;
        uint32_t width, height;
    };
    // Colour level 3 is 256 >> 3 by 128 >> 3, or 32 by 16, which is smaller than the 40 by 20
    // depth image. Level 2 of a 1 by 1 image would shift to 0 and is raised to 1. With no targets
    // the extent is 1 by 1. Level 12 is clamped to 8, where 128 >> 8 is 0 and is raised to 1.
    for (const Case& c :
         {Case{targets_of(color, 3, depth, 0), 32, 16}, Case{targets_of(tiny, 2, 0, 0), 1, 1},
          Case{targets_of(0, 0, 0, 0), 1, 1}, Case{targets_of(color, 12, 0, 0), 1, 1}}) {
        NativeTargetBinding out;
        build_native_target_binding(out, c.targets);
        ASSERT_TRUE(out.valid);
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.height, c.height);
        // The binding carries the id of the submit scope whose leases it uses.
        EXPECT_EQ(out.scope_id, s.submit.id);
    }
    NativeTargetBinding out;
    build_native_target_binding(out, targets_of(color, 3, depth, 0));
    EXPECT_EQ(out.attachments[0].lease.image, color_image.get());
    EXPECT_EQ(out.attachments[0].level, 3u);
    EXPECT_EQ(out.attachments[kNativeDepthTarget].format, uint32_t{VK_FORMAT_D32_SFLOAT});
    // The level is clamped to the image's levels: 12 reads as 8.
    build_native_target_binding(out, targets_of(color, 12, 0, 0));
    EXPECT_EQ(out.attachments[0].level, 8u);

    const uint64_t fallbacks = submit_resource_counters().target_fallbacks;
    // A synthetic address cannot be leased, so the whole binding is invalid and counts as one
    // fallback.
    build_native_target_binding(out, targets_of(kSyntheticObjectBase | 0x40, 0, 0, 0));
    EXPECT_FALSE(out.valid);
    EXPECT_EQ(submit_resource_counters().target_fallbacks, fallbacks + 1);
    // Mode 2 checks leases and target bindings against the ordinary resolution, so both comparison
    // counters must have moved.
    if (submit_resources_mode() == 2) {
        EXPECT_GT(submit_resource_counters().target_comparisons, 0u);
        EXPECT_GT(submit_resource_counters().compared, 0u);
    }
}

// Readiness is decided from the texture's and the image's flags in a fixed order, and each refusal
// counts under one reason, so the totals add up to the number of refusals.
TEST_F(SubmitResources, ReadinessCountsTheFirstReasonFound) {
    // Both live on the stack and are in no registry; texture_ready works from the pointers it is
    // given.
    Texture t;
    t.width = t.height = 4;
    GpuImage g;
    g.image = reinterpret_cast<VkImage>(0x5000);
    struct Case {
        const char* what;
        uint8_t render_target, uploaded, dirty, pending;
        uint32_t layout;
        bool ready;
        // The counter that must rise, as a pointer to member; null when the texture is ready and
        // none may move.
        uint64_t TextureReadinessCounters::*counter;
    };
    using C = TextureReadinessCounters;
    // The four flags are render target, uploaded, dirty and pending, in that order. The first row
    // is ready although it is dirty and not uploaded: for a render target the layout alone
    // decides.
    const Case cases[] = {
        {"render target in GENERAL", 1, 0, 1, 0, VK_IMAGE_LAYOUT_GENERAL, true, nullptr},
        {"render target elsewhere", 1, 1, 0, 0, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false,
         &C::rendered_not_general},
        {"dirty", 0, 1, 1, 0, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false, &C::dirty},
        {"texel writes", 0, 1, 0, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false,
         &C::texel_writes},
        {"not uploaded", 0, 0, 0, 0, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false,
         &C::not_uploaded},
        {"uploaded, sampled layout", 0, 1, 0, 0, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, true,
         nullptr},
        {"uploaded, other layout", 0, 1, 0, 0, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, false,
         &C::uploaded_other_layout},
    };
    for (const Case& c : cases) {
        g.render_target = c.render_target;
        g.uploaded = c.uploaded;
        g.layout = c.layout;
        t.written_by_cpu = c.dirty;
        t.writes_pending = c.pending;
        const C before = texture_readiness_counters();
        EXPECT_EQ(texture_ready(&t, &g), c.ready) << c.what;
        const C after = texture_readiness_counters();
        // Every counter is checked, not just the expected one, so a refusal counted under two
        // reasons fails. A null `counter` equals none of the members, which gives "no change" for
        // the ready rows.
        for (uint64_t C::*m : {&C::no_image, &C::dirty, &C::texel_writes, &C::rendered_not_general,
                               &C::not_uploaded, &C::uploaded_other_layout}) {
            EXPECT_EQ(after.*m, before.*m + (m == c.counter ? 1 : 0)) << c.what;
        }
    }
    const uint64_t no_image = texture_readiness_counters().no_image;
    EXPECT_FALSE(texture_ready(&t, nullptr));
    EXPECT_FALSE(texture_ready_at(0x1000FF0000));
    // A null image and an address with no texture count alike, hence two more.
    EXPECT_EQ(texture_readiness_counters().no_image, no_image + 2);
    CaptureStderr();
    print_texture_readiness_stats();
    const std::string line = GetCapturedStderr();
    const C& n = texture_readiness_counters();
    char want[256];
    // Built from the live counters, because the totals depend on what ran before. Comparing the
    // whole output also shows that one line is printed and nothing else.
    std::snprintf(want, sizeof want,
                  "nvn passes: textures not ready: %llu no image, %llu dirty, %llu texel writes, "
                  "%llu rendered not GENERAL, %llu not uploaded, %llu uploaded in another layout\n",
                  (unsigned long long)n.no_image, (unsigned long long)n.dirty,
                  (unsigned long long)n.texel_writes, (unsigned long long)n.rendered_not_general,
                  (unsigned long long)n.not_uploaded, (unsigned long long)n.uploaded_other_layout);
    EXPECT_EQ(line, want);
}

// A view's source as plain values, so choose_view can be tried without an image or a device.
// `view_type` holds the number of a VkImageViewType: 1 is 2D, 2 is 3D, 3 a cube, 5 a 2D array and
// 6 a cube array.
ViewImage view_image(uint32_t view_type, uint32_t levels, uint32_t layers, uint32_t depth = 1) {
    ViewImage v{};
    v.image = reinterpret_cast<VkImage>(0x9000);
    v.format = VK_FORMAT_R8G8B8A8_UNORM;
    v.nvn_format = 37;
    v.aspect_mask = VK_IMAGE_ASPECT_COLOR_BIT;
    v.level_count = levels;
    v.layer_count = layers;
    v.depth = depth;
    v.view_type = view_type;
    return v;
}

// choose_view turns a request into a range that fits the image, says whether the image's default
// view will do, and says whether the view type may be made from this image at all.
TEST(ViewChoices, TypesRangesAndTheDefaultView) {
    struct Case {
        const char* what;
        ViewImage image;
        VkImageViewType type;
        // The first five values are the base level, level count, base layer, layer count and
        // swizzle word. A zero count means all that remain and a zero swizzle means none was asked
        // for.
        TextureViewRecord request;
        bool default_view, compatible;
        uint32_t base_level, levels, base_layer, layers;
    };
    // Level 9 of 4 is clamped to 3, where one level remains of the 7 asked for. Eight layers as a
    // cube array give 6, one whole cube. A cube from layer 2 of 6 would need layers 2 to 7, so it
    // is incompatible. Layer 9 of 4 becomes 3. The identity word still gets the default view,
    // while any real swizzle needs a view of its own.
    const Case cases[] = {
        {"own view", view_image(1, 4, 1), VK_IMAGE_VIEW_TYPE_2D, {}, true, true, 0, 4, 0, 1},
        {"identity word",
         view_image(1, 4, 1),
         VK_IMAGE_VIEW_TYPE_2D,
         {0, 0, 0, 0, 0x05040302, 0},
         true,
         true,
         0,
         4,
         0,
         1},
        {"a swizzle",
         view_image(1, 4, 1),
         VK_IMAGE_VIEW_TYPE_2D,
         {0, 0, 0, 0, 0x02020202, 0},
         false,
         true,
         0,
         4,
         0,
         1},
        {"levels clamped",
         view_image(1, 4, 1),
         VK_IMAGE_VIEW_TYPE_2D,
         {9, 7, 0, 0, 0, 0},
         false,
         true,
         3,
         1,
         0,
         1},
        {"2D array as cube",
         view_image(5, 1, 6),
         VK_IMAGE_VIEW_TYPE_CUBE,
         {},
         false,
         false,
         0,
         1,
         0,
         6},
        {"8-layer cube array",
         view_image(6, 1, 8),
         VK_IMAGE_VIEW_TYPE_CUBE_ARRAY,
         {},
         false,
         true,
         0,
         1,
         0,
         6},
        {"cube past its last face",
         view_image(3, 1, 6),
         VK_IMAGE_VIEW_TYPE_CUBE,
         {0, 0, 2, 0, 0, 0},
         false,
         false,
         0,
         1,
         2,
         6},
        {"2D of an array layer",
         view_image(5, 1, 4),
         VK_IMAGE_VIEW_TYPE_2D,
         {0, 0, 9, 0, 0, 0},
         false,
         true,
         0,
         1,
         3,
         1},
        {"1D array of 1D",
         view_image(0, 1, 1),
         VK_IMAGE_VIEW_TYPE_1D_ARRAY,
         {},
         false,
         true,
         0,
         1,
         0,
         1},
        {"2D of a 3D image",
         view_image(2, 1, 1, 4),
         VK_IMAGE_VIEW_TYPE_2D,
         {},
         false,
         false,
         0,
         1,
         0,
         1},
        {"3D of a 2D image",
         view_image(1, 1, 1),
         VK_IMAGE_VIEW_TYPE_3D,
         {},
         false,
         false,
         0,
         1,
         0,
         1},
    };
    for (const Case& c : cases) {
        // The request is always passed, so "own view" covers a request of all zeros, not a null
        // one.
        const ViewChoice v = choose_view(c.image, c.type, &c.request);
        EXPECT_EQ(v.default_view, c.default_view) << c.what;
        EXPECT_EQ(v.compatible, c.compatible) << c.what;
        const VkImageSubresourceRange& r = v.create.subresourceRange;
        EXPECT_EQ(r.baseMipLevel, c.base_level) << c.what;
        EXPECT_EQ(r.levelCount, c.levels) << c.what;
        EXPECT_EQ(r.baseArrayLayer, c.base_layer) << c.what;
        EXPECT_EQ(r.layerCount, c.layers) << c.what;
    }
    // A storage view keeps the image's own swizzle and takes one level.
    const ViewChoice storage =
        choose_view(view_image(1, 4, 1), VK_IMAGE_VIEW_TYPE_2D, nullptr, true);
    // Four levels exist and none was asked for, yet a storage view gets one, where a sampled view
    // would get all four.
    EXPECT_EQ(storage.create.subresourceRange.levelCount, 1u);
}

// A word packs four selectors with red's in the lowest byte: 2, 3, 4 and 5 make 0x05040302. The
// sources are tried in order: the request's word, then the pool's if no view was given, then the
// texture's selectors.
TEST(ViewChoices, SwizzleWords) {
    SwizzleSource s{};
    s.texture_selectors[0] = 2, s.texture_selectors[1] = 3, s.texture_selectors[2] = 4;
    s.texture_selectors[3] = 9; // clamped to alpha
    EXPECT_EQ(sampled_swizzle_word(s), 0x05040302u);
    s.pool_swizzle = 0x02020202;
    EXPECT_EQ(sampled_swizzle_word(s), 0x02020202u); // no view given: the pool's
    s.request_given = true;
    EXPECT_EQ(sampled_swizzle_word(s), 0x05040302u); // under a view: the texture's
    // The request's own word wins over both the pool's and the texture's.
    s.request_swizzle = 0x01000302;
    EXPECT_EQ(sampled_swizzle_word(s), 0x01000302u);
    // R11G11B10F has no alpha: every alpha selector reads one.
    SwizzleSource r{};
    r.image_nvn_format = 63;
    // No selectors are set, which reads as the identity, and its alpha selector 5 becomes 1, the
    // constant one.
    EXPECT_EQ(sampled_swizzle_word(r), 0x01040302u);
    r.request_swizzle = 0x05050505;
    EXPECT_EQ(sampled_swizzle_word(r), 0x01010101u);
    // With this flag the image's word is left alone, and 5 stays 5 even for this format.
    r.image_fixed_swizzle = true;
    EXPECT_EQ(sampled_swizzle_word(r), 0x05050505u);
}

// texel_write_copy turns a pending write into a buffer copy that Vulkan accepts: clamped to the
// image's layers, clipped to the size of the level, and set on whole blocks for compressed
// formats.
TEST(TexelWriteRegions, ClampedAndClipped) {
    // The values are width, height, depth, levels, layers and whether the image is 3D, then the
    // aspect, the block's width and height, and its bytes.
    const TexelCopyImage array{16, 16, 1, 4, 4, false, VK_IMAGE_ASPECT_COLOR_BIT, 1, 1, 4};
    const TexelCopyImage volume{16, 16, 16, 3, 1, true, VK_IMAGE_ASPECT_COLOR_BIT, 1, 1, 4};
    const TexelCopyImage bc{10, 10, 1, 1, 1, false, VK_IMAGE_ASPECT_COLOR_BIT, 4, 4, 16};
    struct Case {
        const char* what;
        TexelCopyImage image;
        PendingTexelWrite write;
        bool copies;
        VkOffset3D offset;
        VkExtent3D extent;
        uint32_t base_layer, layers, row_length;
    };
    // Makes a write from level, offset and size. For an array z is the layer; for a volume it is
    // the slice.
    auto w = [](uint32_t level, uint32_t x, uint32_t y, uint32_t z, uint32_t width, uint32_t height,
                uint32_t depth) {
        PendingTexelWrite p;
        p.level = level, p.x = x, p.y = y, p.z = z;
        p.width = width, p.height = height, p.depth = depth;
        return p;
    };
    // Level 2 of 16 is 4 wide, so 4 texels from x 2 are cut to 2. Layer 7 of 4 is clamped to 3,
    // not dropped. Level 1 of the volume is 8 deep, so 4 slices from 6 become 2, and a start at 8
    // copies nothing. For blocks, (5, 2) moves back to (4, 0), and 8 texels from 4 end at the
    // image's edge, 10, which leaves 6.
    const Case cases[] = {
        {"level past the image", array, w(5, 0, 0, 0, 1, 1, 1), false, {}, {}, 0, 0, 0},
        {"two slices from layer 3",
         array,
         w(0, 0, 0, 3, 4, 4, 2),
         true,
         {0, 0, 0},
         {4, 4, 1},
         3,
         1,
         4},
        {"layer 7 of 4", array, w(0, 0, 0, 7, 4, 4, 1), true, {0, 0, 0}, {4, 4, 1}, 3, 1, 4},
        {"4 past the right edge",
         array,
         w(0, 12, 0, 0, 8, 2, 1),
         true,
         {12, 0, 0},
         {4, 2, 1},
         0,
         1,
         8},
        {"level 2 clips at 4", array, w(2, 2, 2, 0, 4, 4, 1), true, {2, 2, 0}, {2, 2, 1}, 0, 1, 4},
        {"wholly outside", array, w(0, 16, 0, 0, 4, 4, 1), false, {}, {}, 0, 0, 0},
        {"empty", array, w(0, 0, 0, 0, 0, 4, 1), false, {}, {}, 0, 0, 0},
        {"slices of a volume", volume, w(1, 0, 0, 6, 8, 8, 4), true, {0, 0, 6}, {8, 8, 2}, 0, 1, 8},
        {"volume past its depth", volume, w(1, 0, 0, 8, 8, 8, 1), false, {}, {}, 0, 0, 0},
        {"blocks off their edges", bc, w(0, 5, 2, 0, 8, 8, 1), true, {4, 0, 0}, {6, 8, 1}, 0, 1, 8},
    };
    for (const Case& c : cases) {
        const TexelCopy copy = texel_write_copy(c.image, c.write);
        ASSERT_EQ(copy.copies, c.copies) << c.what;
        // A write that copies nothing has no meaningful region to compare.
        if (!c.copies) continue;
        const VkBufferImageCopy& r = copy.region;
        EXPECT_EQ(r.imageOffset.x, c.offset.x) << c.what;
        EXPECT_EQ(r.imageOffset.y, c.offset.y) << c.what;
        EXPECT_EQ(r.imageOffset.z, c.offset.z) << c.what;
        EXPECT_EQ(r.imageExtent.width, c.extent.width) << c.what;
        EXPECT_EQ(r.imageExtent.height, c.extent.height) << c.what;
        EXPECT_EQ(r.imageExtent.depth, c.extent.depth) << c.what;
        EXPECT_EQ(r.imageSubresource.baseArrayLayer, c.base_layer) << c.what;
        EXPECT_EQ(r.imageSubresource.layerCount, c.layers) << c.what;
        // The row length stays the width of the write before clipping, because the source rows in
        // the buffer are still that far apart: 8 for the write clipped to 4.
        EXPECT_EQ(r.bufferRowLength, c.row_length) << c.what;
        EXPECT_EQ(r.imageSubresource.mipLevel, c.write.level) << c.what;
    }
}

// Vulkan slots replaced by recording fakes: views are numbered handles.
struct FakeViews {
    static inline std::vector<VkImageViewCreateInfo> created;
    static inline std::vector<VkImageView> destroyed;
    // Not reset between tests, so each view gets a number never used before and comparing handles
    // can tell a new view from an old one.
    static inline uint64_t next = 0xA0000;
    static VKAPI_ATTR VkResult VKAPI_CALL create(VkDevice, const VkImageViewCreateInfo* info,
                                                 const VkAllocationCallbacks*, VkImageView* view) {
        // Copied because the caller's struct need not outlive the call.
        created.push_back(*info);
        *view = reinterpret_cast<VkImageView>(next += 8);
        return VK_SUCCESS;
    }
    static VKAPI_ATTR void VKAPI_CALL destroy(VkDevice, VkImageView view,
                                              const VkAllocationCallbacks*) {
        destroyed.push_back(view);
    }
};

// The fakes stay in the table only while a test of this fixture runs. The view caches themselves
// are not emptied; fresh image handles keep the tests apart.
class ViewCaches : public ::testing::Test {
protected:
    void SetUp() override {
        saved_create_ = vkCreateImageView;
        saved_destroy_ = vkDestroyImageView;
        vkCreateImageView = &FakeViews::create;
        vkDestroyImageView = &FakeViews::destroy;
        FakeViews::created.clear();
        FakeViews::destroyed.clear();
    }
    void TearDown() override {
        // The slots are shared by the whole process, so they must be put back for the tests that
        // follow.
        vkCreateImageView = saved_create_;
        vkDestroyImageView = saved_destroy_;
    }
    PFN_vkCreateImageView saved_create_;
    PFN_vkDestroyImageView saved_destroy_;
};

// A small front table sits before the full view cache and is indexed by a hash of the key, so
// different keys can meet on one entry. The entry must compare the whole key, or one request would
// get the other's view.
TEST_F(ViewCaches, KeysSharingAFrontEntryKeepTheirOwnViews) {
    const auto image = fake_image(8, 8, 4);
    // Two swizzles whose keys land on one front entry.
    const ViewImage shape = view_image_of(*image);
    const uint32_t first = 0x02020202;
    const uint32_t index =
        view_front_index(choose_view(shape, VK_IMAGE_VIEW_TYPE_2D,
                                     std::array{TextureViewRecord{0, 0, 0, 0, first, 0}}.data())
                             .key);
    uint32_t second = 0;
    // Searches upwards for another swizzle with the same front index instead of fixing one here,
    // so the test does not depend on how the index is computed.
    for (uint32_t s = 0x02020203; s < 0x05050505 && !second; ++s) {
        bool valid = true;
        // Each of the four bytes must be a selector from 0 to 5; other words are passed over.
        for (int i = 0; i < 4; ++i) valid = valid && ((s >> (8 * i)) & 0xFF) <= 5;
        const TextureViewRecord r{0, 0, 0, 0, s, 0};
        if (valid && view_front_index(choose_view(shape, VK_IMAGE_VIEW_TYPE_2D, &r).key) == index)
            second = s;
    }
    ASSERT_NE(second, 0u);
    const TextureViewRecord a{0, 0, 0, 0, first, 0}, b{0, 0, 0, 0, second, 0};
    const VkImageView va = image_view_for(*image, VK_IMAGE_VIEW_TYPE_2D, &a);
    const VkImageView vb = image_view_for(*image, VK_IMAGE_VIEW_TYPE_2D, &b);
    EXPECT_NE(va, vb);
    const uint64_t hits = view_cache_counts().front_hits;
    EXPECT_EQ(image_view_for(*image, VK_IMAGE_VIEW_TYPE_2D, &a), va);
    EXPECT_EQ(image_view_for(*image, VK_IMAGE_VIEW_TYPE_2D, &b), vb);
    EXPECT_EQ(image_view_for(*image, VK_IMAGE_VIEW_TYPE_2D, &b), vb);
    // The entry holds b after its creation. Asking for a misses and takes the entry, asking for b
    // misses and takes it back, and only the second b is a front hit. The misses are answered by
    // the full cache, so nothing new is created.
    EXPECT_EQ(view_cache_counts().front_hits, hits + 1);
    EXPECT_EQ(FakeViews::created.size(), 2u);
    // The plain request is the default view, made by nobody here.
    EXPECT_EQ(image_view_for(*image, VK_IMAGE_VIEW_TYPE_2D, nullptr), image->default_view);
    // A one-layer 2D image cannot be viewed as a cube; the answer is null and no creation is
    // tried.
    EXPECT_EQ(image_view_for(*image, VK_IMAGE_VIEW_TYPE_CUBE, nullptr), VK_NULL_HANDLE);
    EXPECT_EQ(FakeViews::created.size(), 2u);
}

// Drivers may give a new image the handle of a destroyed one. The caches go by handle, so
// forgetting an image has to clear the front table as well as both caches.
TEST_F(ViewCaches, AForgottenImageHandleGetsNoOldView) {
    const auto image = fake_image(8, 8, 2);
    const TextureViewRecord r{1, 1, 0, 0, 0, 0};
    const VkImageView old_view = image_view_for(*image, VK_IMAGE_VIEW_TYPE_2D, &r);
    // Level and layer views have a cache of their own, and forget_image must empty that one too.
    const VkImageView old_level = image_level_layer_view(*image, 1, 0, VK_FORMAT_UNDEFINED);
    ASSERT_EQ(FakeViews::created.size(), 2u);
    // Whatever was made over a view (framebuffers) is told before it goes.
    static std::vector<VkImageView> told;
    told.clear();
    // The hook captures nothing, which is why `told` is static.
    set_view_destroy_hook([](VkImageView view) {
        told.push_back(view);
        // This view is already in `told` but not yet in `destroyed`, so the counts differ by one
        // at each call. It shows that hook and destruction alternate view by view.
        EXPECT_EQ(FakeViews::destroyed.size() + 1, told.size()); // not yet destroyed
    });
    forget_image(image->image, image->default_view);
    set_view_destroy_hook(nullptr);
    // Two, not three: the default view belongs to the image and is not destroyed here.
    EXPECT_EQ(FakeViews::destroyed.size(), 2u);
    EXPECT_EQ(told, (std::vector<VkImageView>{old_view, old_level}));
    // A new image that happens to get the same handle value.
    const auto reborn = fake_image(8, 8, 2);
    reborn->image = image->image;
    EXPECT_NE(image_view_for(*reborn, VK_IMAGE_VIEW_TYPE_2D, &r), old_view);
    EXPECT_NE(image_level_layer_view(*reborn, 1, 0, VK_FORMAT_UNDEFINED), old_level);
    // Both requests made new views, two on top of the first two.
    EXPECT_EQ(FakeViews::created.size(), 4u);
}

// Level and layer are brought into range before the view is looked up, so no request names a
// subresource the image lacks.
TEST_F(ViewCaches, LevelLayerViewsClampToTheImage) {
    const auto volume = fake_image(32, 32, 6, 1, VK_IMAGE_VIEW_TYPE_3D);
    volume->depth = 16;
    // Level 5 is the last of 6 and stands. Slice 9 is clamped to 0, the one slice left at that
    // level.
    image_level_layer_view(*volume, 5, 9, VK_FORMAT_UNDEFINED);
    ASSERT_EQ(FakeViews::created.size(), 1u);
    const VkImageViewCreateInfo& v = FakeViews::created.back();
    EXPECT_EQ(v.viewType, VK_IMAGE_VIEW_TYPE_2D);
    EXPECT_EQ(v.subresourceRange.baseMipLevel, 5u);
    EXPECT_EQ(v.subresourceRange.baseArrayLayer, 0u); // 16 >> 5 = 0: one slice
    const auto array = fake_image(8, 8, 1, 4, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    image_level_layer_view(*array, 3, 7, VK_FORMAT_UNDEFINED);
    // Level 3 of one level becomes 0, and layer 7 of four becomes 3.
    EXPECT_EQ(FakeViews::created.back().subresourceRange.baseMipLevel, 0u);
    EXPECT_EQ(FakeViews::created.back().subresourceRange.baseArrayLayer, 3u);
    const auto plain = fake_image(8, 8);
    // Level 4 and layer 4 both clamp to 0, which is the whole image, so the default view serves
    // and the creation count stays at 2.
    EXPECT_EQ(image_level_layer_view(*plain, 4, 4, VK_FORMAT_UNDEFINED), plain->default_view);
    EXPECT_EQ(FakeViews::created.size(), 2u);
}

// View values are computed once per binding and used while the lease they were made under is
// current. If it is not, the view is worked out afresh and counted as a fallback.
TEST_F(ViewCaches, BoundViewsComeFromTheirValuesWhileTheLeaseHolds) {
    constexpr uint64_t a = 0x10003A0000;
    const auto image = fake_image(8, 8, 4);
    make_texture(a, image);
    const ImageContract contract = dummy_image_contract(VK_IMAGE_VIEW_TYPE_2D, false);
    Submission s;
    TextureBinding b = capture(s.bindings, a);
    // Set before the values are computed, so that they describe a view other than the default one.
    b.view.base_level = 1;
    EXPECT_FALSE(bound_view_values(b, contract, *image, false)); // no lease yet
    ASSERT_EQ(bound_texture_image(b), image);
    ASSERT_TRUE(bound_view_values(b, contract, *image, false));
    const uint64_t fallbacks = texture_binding_counters().view_fallbacks;
    const VkImageView view = bound_texture_vk_view(b, contract, *image, false);
    ASSERT_NE(view, VK_NULL_HANDLE);
    EXPECT_EQ(texture_binding_counters().view_fallbacks, fallbacks);
    TextureViewRecord same = b.view;
    same.swizzle = kIdentitySwizzleWord; // the texture's own selectors
    // Asking by request gives the same handle, so both ways share the cached view.
    EXPECT_EQ(view, image_view_for(*image, VK_IMAGE_VIEW_TYPE_2D, &same));
    // Values of another image are recomputed, not trusted.
    TextureBinding stale = b;
    // A different scope id makes the values look like those of another submission, while the
    // binding itself stays valid.
    stale.values.lease.scope_id += 1;
    EXPECT_EQ(bound_texture_vk_view(stale, contract, *image, false), view);
    EXPECT_EQ(texture_binding_counters().view_fallbacks, fallbacks + 1);
    // Used directly, stale values give null; the recomputing belongs to bound_texture_vk_view.
    EXPECT_EQ(image_view_from_values(*image, stale.values), VK_NULL_HANDLE);
}

// Children: the fatal paths end the process with status 4 and their line.
TEST(SubmitResourcesDeathTest, DISABLED_LeaseDisagreement) {
    constexpr uint64_t a = 0x10003B0000;
    const auto image = fake_image(4, 4);
    Texture* t = make_texture(a, image);
    Submission s;
    record_image_lease(a, image);
    // Set directly, without invalidate_image_lease or a new initialisation, so the lease still
    // names the first image.
    t->image = fake_image(4, 4); // the image changed without the lease hearing of it
    // In mode 2 this compares the lease with the ordinary resolution and ends the process, so
    // there is no result to check.
    submit_image_lease(a);
}

VKAPI_ATTR VkResult VKAPI_CALL failing_create_image(VkDevice, const VkImageCreateInfo*,
                                                    const VkAllocationCallbacks*, VkImage*) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

TEST(SubmitResourcesDeathTest, DISABLED_DummyCreationFails) {
    // Not put back, because the process ends in the next call. The error is -2, the number in the
    // expected line.
    vkCreateImage = &failing_create_image;
    dummy_image_for_view_type(VK_NULL_HANDLE, {1, 0, 0});
}

TEST(SubmitResourcesDeathTest, DISABLED_ContractDisagreement) {
    for (const VkImageViewType type : {VK_IMAGE_VIEW_TYPE_1D_ARRAY, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY})
        for (const bool depth : {false, true})
            verify_image_contract(dummy_image_contract(type, depth));
    // Printed only if all four valid contracts passed, so the parent can tell that the failure
    // comes from the altered one.
    std::fputs("contracts of the dummies hold\n", stderr);
    ImageContract c = dummy_image_contract(VK_IMAGE_VIEW_TYPE_CUBE, false);
    c.image.arrayLayers = 1; // a cube of one face
    verify_image_contract(c);
}

// A fatal path ends its process, so each runs in a child with its own switches, and the parent
// checks the exit status and the output.
TEST(SubmitResourcesDeathTest, FatalPathsEndWithStatus4) {
    struct Case {
        const wchar_t* filter;
        const wchar_t* mode;
        const char* line;
        // Has a default so that only the contract case, which needs 2, has to name it.
        const wchar_t* materials = L"1";
    };
    for (const Case& c :
         {Case{L"*DISABLED_LeaseDisagreement", L"2",
               "Native submit image lease disagrees with incarnation resolution"},
          Case{L"*DISABLED_DummyCreationFails", L"1", "nvn/vk: vkCreateImage failed (-2)"},
          Case{L"*DISABLED_ContractDisagreement", L"1",
               "contracts of the dummies hold\nNative image allocation/view values differ from "
               "compatibility contract",
               L"2"}}) {
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture;
        // Given to the child's environment alone, so this process keeps its own modes.
        options.environment = {{L"VORELIN_VULKAN_SUBMIT_RESOURCES", c.mode},
                               {L"VORELIN_VULKAN_IMAGE_MATERIALS", c.materials}};
        const nx::test::ChildResult r = nx::test::run_this_test(c.filter, options);
        EXPECT_EQ(r.exit_code, 4u) << r.output;
        // The contract case's text spans two lines, so the fatal line must follow directly after
        // the message that the valid contracts hold.
        EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
    }
}

// With both switches at 0 (the default table's values): nothing is active.
TEST_F(SubmitResources, SwitchedOffNothingIsCachedOrCounted) {
    constexpr uint64_t a = 0x10003C0000;
    const auto image = fake_image(64, 64);
    make_texture(a, image);
    const SubmitResourceCounters before = submit_resource_counters();
    CaptureStderr();
    {
        Submission s;
        // The marks are set by Submission, so it is the switch alone that keeps the scopes from
        // opening.
        EXPECT_FALSE(s.submit.active);
        EXPECT_FALSE(s.bindings.active);
        record_image_lease(a, image);
        EXPECT_EQ(submit_image_lease(a), nullptr);
        // Finds the image through the registry as usual, and leaves no lease behind.
        EXPECT_EQ(texture_image(a), image);
        const TextureBinding b = capture(s.bindings, a);
        // The binding does hold the texture pointer from capture, but without an active scope to
        // vouch for it the answer is null.
        EXPECT_EQ(bound_texture_object(b), nullptr);
        EXPECT_EQ(bound_texture_image(b), nullptr);
        NativeTargetBinding out;
        build_native_target_binding(out, targets_of(a, 0, 0, 0));
        // The binding is refused without counting a fallback, as the comparison of all the
        // counters below confirms.
        EXPECT_FALSE(out.valid);
    }
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(std::memcmp(&before, &submit_resource_counters(), sizeof before), 0);
}

} // namespace
} // namespace nx::nvn
