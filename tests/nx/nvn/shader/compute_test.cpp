// Compute pipelines and storage-image views on the software driver, from
// glslang-built shaders: the pipeline cache by (record, layout), failed
// creations, the rewrites the pipelines carry, a dummy of every view type in
// a real dispatch, a storable texture's own view, and forget_image. Every
// validation error the layer logs fails the test.
#include "shader_fixtures.h"

#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/image_purge.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/submit_scopes.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/resources/texture_views.h"
#include "nx/nvn/resources/upload_signatures.h"
#include "nx/nvn/shader/compute_pipeline.h"
#include "nx/nvn/shader/storage_images.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/nx/nvn/vulkan/host_buffer.h"
#include "tests/support/child_process.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace nx::nvn;
using nx::test::images::OneShot;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// vkCreateComputePipelines counted on its way to the driver, failing on
// request.
struct PipelineCalls {
    // Holds the driver's entry point once SetUpTestSuite has saved it. Null also means the hook is
    // not installed yet. Saving twice would store counted_creation here, and it would then call
    // itself without end.
    PFN_vkCreateComputePipelines real = nullptr;
    // Counts forced failures too and is never reset, so a test notes the value first and compares
    // the difference.
    uint32_t calls = 0;
    bool fail = false;
};
// The hook is a plain function pointer and cannot carry state, so it shares this one instance with
// the tests.
PipelineCalls& pipeline_calls() {
    static PipelineCalls c;
    return c;
}
VKAPI_ATTR VkResult VKAPI_CALL counted_creation(VkDevice device, VkPipelineCache cache,
                                                uint32_t count,
                                                const VkComputePipelineCreateInfo* infos,
                                                const VkAllocationCallbacks* allocator,
                                                VkPipeline* out) {
    PipelineCalls& c = pipeline_calls();
    ++c.calls;
    // A forced failure never reaches the driver, yet it has already been counted. Just the first
    // output slot is cleared, which fits a creation of one pipeline.
    if (c.fail) {
        out[0] = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return c.real(device, cache, count, infos, allocator, out);
}

// Records from the compiled shaders; one record per call, kept for the
// process (the caches key on the record).
const ShaderRecord* compute_record(const std::string& name, const std::string& key,
                                   uint32_t shared_bytes = 0) {
    ShaderRecord* r = test::fixture_shader(name, ShaderStage::compute, key);
    EXPECT_FALSE(r->words.empty()) << name;
    // Must be set before the first pipeline is made from the record. Zero leaves the workgroup
    // memory as the shader declares it, which the too-large test depends on.
    r->shared_memory_bytes = shared_bytes;
    return r;
}

using Buffer = nx::test::HostBuffer;

// A one-set pipeline layout the test makes itself, and one descriptor set of
// it. Kept for the process: pipelines made with it stay in the cache.
struct Layout {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
};
// Every binding gets one descriptor, visible to the compute stage, and the pool has room for
// exactly the one set allocated from it. The cache test relies on two calls with equal bindings
// returning different layout handles.
Layout make_layout(std::initializer_list<std::pair<uint32_t, VkDescriptorType>> bindings) {
    Layout l;
    std::vector<VkDescriptorSetLayoutBinding> b;
    std::vector<VkDescriptorPoolSize> sizes;
    for (auto [binding, type] : bindings) {
        b.push_back({binding, type, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
        // Two bindings of the same type give two entries of that type. Vulkan adds such entries
        // together, so they need no merging.
        sizes.push_back({type, 1});
    }
    auto set_info = vk_struct<VkDescriptorSetLayoutCreateInfo>(
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    set_info.bindingCount = uint32_t(b.size());
    set_info.pBindings = b.data();
    EXPECT_EQ(vkCreateDescriptorSetLayout(vk_device(), &set_info, nullptr, &l.set_layout),
              VK_SUCCESS);
    auto info =
        vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    info.setLayoutCount = 1;
    info.pSetLayouts = &l.set_layout;
    EXPECT_EQ(vkCreatePipelineLayout(vk_device(), &info, nullptr, &l.layout), VK_SUCCESS);
    auto pool =
        vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    pool.maxSets = 1;
    pool.poolSizeCount = uint32_t(sizes.size());
    pool.pPoolSizes = sizes.data();
    EXPECT_EQ(vkCreateDescriptorPool(vk_device(), &pool, nullptr, &l.pool), VK_SUCCESS);
    auto allocate =
        vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    allocate.descriptorPool = l.pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &l.set_layout;
    EXPECT_EQ(vkAllocateDescriptorSets(vk_device(), &allocate, &l.set), VK_SUCCESS);
    return l;
}

// Points the binding at the whole buffer. Call it before the set is bound in a command buffer,
// because updating a bound set without update-after-bind invalidates the recorded commands.
void write_buffer(const Layout& l, uint32_t binding, VkDescriptorType type, VkBuffer buffer) {
    VkDescriptorBufferInfo info{buffer, 0, VK_WHOLE_SIZE};
    auto w = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = l.set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    w.pBufferInfo = &info;
    vkUpdateDescriptorSets(vk_device(), 1, &w, 0, nullptr);
}

void write_storage_image(const Layout& l, VkImageView view) {
    // A storage image needs no sampler. The layout given here is a promise: the image has to be in
    // GENERAL when the dispatch executes, so callers get it there first.
    VkDescriptorImageInfo info{VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
    auto w = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = l.set;
    w.dstBinding = 0;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    w.pImageInfo = &info;
    vkUpdateDescriptorSets(vk_device(), 1, &w, 0, nullptr);
}

// Only records commands; nothing runs until the caller submits the shot. The set must have been
// written by then, and it is bound as set 0, the one set the layout has.
void dispatch(OneShot& shot, VkPipeline pipeline, const Layout& l) {
    vkCmdBindPipeline(shot.cb(), VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(shot.cb(), VK_PIPELINE_BIND_POINT_COMPUTE, l.layout, 0, 1, &l.set, 0,
                            nullptr);
    vkCmdDispatch(shot.cb(), 1, 1, 1);
}

bool any_contains(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

class Compute : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(nx::test::images::make_context());
        // The static setup can run more than once in a process, for example with repeated tests,
        // and the hook must go in once. It follows make_context so that the saved pointer is the
        // one the context loaded.
        if (!pipeline_calls().real) {
            pipeline_calls().real = ::vkCreateComputePipelines;
            ::vkCreateComputePipelines = &counted_creation;
        }
    }
    void SetUp() override {
        // Without a configured log the error list would stay empty and TearDown would pass without
        // having checked anything.
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        // Clears a failure request left behind by a test that stopped early.
        pipeline_calls().fail = false;
        lock_ = std::unique_lock(vulkan_mutex());
    }
    void TearDown() override {
        lock_.unlock();
        // Taking the errors also removes them, so a test that provokes one on purpose has to take
        // it before this point.
        const std::vector<std::string> errors = nx::test::take_validation_errors();
        // The streamed message is evaluated just when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
    // Held for the whole test body. The mutex is recursive, so code called on this thread can lock
    // it again without deadlock.
    std::unique_lock<std::recursive_mutex> lock_;
};

// Both layouts have the same bindings, so two different pipelines show that the layout handle
// itself is part of the cache key, not its contents.
TEST_F(Compute, APipelinePerRecordAndLayoutMadeOnce) {
    const ShaderRecord* r = compute_record("compute_shared", "c0c0c0c0c0c0c0c0", 100);
    const Layout a = make_layout({{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER}});
    const Layout b = make_layout({{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER}});
    const uint32_t before = pipeline_calls().calls;
    const VkPipeline pa = get_compute_pipeline(r, a.layout, false);
    const VkPipeline pb = get_compute_pipeline(r, b.layout, false);
    EXPECT_NE(pa, VK_NULL_HANDLE);
    EXPECT_NE(pb, VK_NULL_HANDLE);
    EXPECT_NE(pa, pb);
    EXPECT_EQ(pipeline_calls().calls, before + 2);
    // Repeated requests must return the same handles and leave the count at two, which proves that
    // they did not reach the driver again.
    EXPECT_EQ(get_compute_pipeline(r, a.layout, false), pa);
    EXPECT_EQ(get_compute_pipeline(r, b.layout, false), pb);
    EXPECT_EQ(pipeline_calls().calls, before + 2);
}

// A null result must not be cached. The forced failure counts as one call and the retry as a
// second; a remembered failure would leave the count at one and return null again.
TEST_F(Compute, AFailedCreationIsLoggedAndTriedAgain) {
    const ShaderRecord* r = compute_record("compute_shared", "fa11fa11fa11fa11", 100);
    const Layout l = make_layout({{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER}});
    const uint32_t before = pipeline_calls().calls;
    pipeline_calls().fail = true;
    CaptureStderr();
    EXPECT_EQ(get_compute_pipeline(r, l.layout, false), VK_NULL_HANDLE);
    // The log line names the record by its key, so this text has to match the key passed to
    // compute_record above.
    EXPECT_NE(GetCapturedStderr().find("nvn/vk: compute pipeline for fa11fa11fa11fa11 failed\n"),
              std::string::npos);
    pipeline_calls().fail = false;
    EXPECT_NE(get_compute_pipeline(r, l.layout, false), VK_NULL_HANDLE);
    EXPECT_EQ(pipeline_calls().calls, before + 2);
}

TEST_F(Compute, WorkgroupMemoryShrinksToTheControlSectionsSize) {
    const ShaderRecord* r = compute_record("compute_shared", "5a5a5a5a5a5a5a5a", 100);
    const Layout l = make_layout({{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER}});
    Buffer out(64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    // No expected value is zero (the smallest is 1), so a slot the dispatch failed to write shows
    // up as a mismatch.
    std::memset(out.mapped, 0, 64);
    write_buffer(l, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, out.buffer);
    const VkPipeline p = get_compute_pipeline(r, l.layout, false);
    ASSERT_NE(p, VK_NULL_HANDLE);
    OneShot shot;
    dispatch(shot, p, l);
    shot.submit();
    // The mapped memory is read straight after submit, so the test depends on submit returning
    // once the work has finished.
    const auto* values = static_cast<const uint32_t*>(out.mapped);
    // The 64 bytes are 16 words. Slot 0 expects 1 * 3 + 1 = 4 and slot 14 expects 15 * 3 + 1 = 46.
    // Slot 15 wraps round to index 0 and expects 1.
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(values[i], ((i + 1) % 16) * 3 + 1) << i;
}

TEST_F(Compute, WithoutAControlSizeTheDeclaredWorkgroupMemoryIsTooLarge) {
    // 49,152 bytes against lavapipe's 32,768: the layer must say so, which
    // shows the size rewrite above is what makes that pipeline valid.
    const ShaderRecord* r = compute_record("compute_shared", "0000000000005a5a", 0);
    const Layout l = make_layout({{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER}});
    // The returned handle is ignored because the test is about the message, whether or not the
    // driver accepts the shader.
    get_compute_pipeline(r, l.layout, false);
    // Taken here so that TearDown does not find the expected error and fail the test.
    const std::vector<std::string> errors = nx::test::take_validation_errors();
    EXPECT_TRUE(any_contains(errors, "VUID-RuntimeSpirv-Workgroup-06530"))
        << (errors.empty() ? std::string("no errors") : errors.front());
}

// The shader is given index 5000 for a block of 4096 entries. With the clamp it reads entry 4095,
// whose four floats all hold 4095, so the result names the entry that was actually read.
TEST_F(Compute, UniformBlockIndicesAreClampedToTheLastEntry) {
    const ShaderRecord* r = compute_record("compute_clamp", "c1a3bc1a3bc1a3bc");
    const Layout l = make_layout(
        {{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER}, {5, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER}});
    Buffer block(4096 * 16, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    auto* entries = static_cast<float*>(block.mapped);
    // Integer division gives the four floats of one entry the same number: floats 0 to 3 hold 0,
    // and floats 16380 to 16383 hold 4095.
    for (uint32_t i = 0; i < 4096 * 4; ++i) entries[i] = float(i / 4);
    Buffer io(32, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    std::memset(io.mapped, 0, 32);
    // The first word carries the index in, and the result comes back at byte 16 of the same
    // buffer.
    static_cast<uint32_t*>(io.mapped)[0] = 5000;
    write_buffer(l, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, io.buffer);
    write_buffer(l, 5, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, block.buffer);
    const VkPipeline p = get_compute_pipeline(r, l.layout, false);
    ASSERT_NE(p, VK_NULL_HANDLE);
    OneShot shot;
    dispatch(shot, p, l);
    shot.submit();
    const float* value = reinterpret_cast<const float*>(static_cast<uint8_t*>(io.mapped) + 16);
    // 4095 is exactly representable as a float, so an exact comparison is right.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(value[c], 4095.0f) << c;
}

// Returns the image of the first storage-image binding. If there is none, the test is marked as
// failed but continues with a zeroed description.
ShaderImageInfo storage_info(const ShaderRecord* r) {
    for (const ShaderBinding& b : r->reflection.bindings)
        if (b.descriptor_type == descriptor::storage_image) return b.image;
    ADD_FAILURE() << r->key << ": no storage image";
    return {};
}

// Each dummy is expected to be created inside this loop, so nothing earlier in the process may
// have asked for the storage dummy of one of these types; the image count would then be 0.
TEST_F(Compute, EveryViewTypeDispatchesWithItsOwnDummy) {
    struct Case {
        const char* fixture;
        VkImageViewType type;
        // Differs from the view type for cubes, because Vulkan builds cube views on 2D images.
        VkImageType image_type;
        // Layers expected in the dummy: six for the cube types, since a cube needs six faces, and
        // one for the rest, plain arrays included.
        uint32_t layers;
    };
    const Case cases[] = {
        {"storage_1d", VK_IMAGE_VIEW_TYPE_1D, VK_IMAGE_TYPE_1D, 1},
        {"storage_2d", VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_TYPE_2D, 1},
        {"storage_3d", VK_IMAGE_VIEW_TYPE_3D, VK_IMAGE_TYPE_3D, 1},
        {"storage_cube", VK_IMAGE_VIEW_TYPE_CUBE, VK_IMAGE_TYPE_2D, 6},
        {"storage_1d_array", VK_IMAGE_VIEW_TYPE_1D_ARRAY, VK_IMAGE_TYPE_1D, 1},
        {"storage_2d_array", VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_IMAGE_TYPE_2D, 1},
        {"storage_cube_array", VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, VK_IMAGE_TYPE_2D, 6},
    };
    // Vulkan allows cube-array views only with this feature enabled, so the last case would be
    // invalid without it.
    ASSERT_TRUE(enabled_device_features().imageCubeArray);
    nx::test::images::wrap_slots();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const ShaderRecord* r = compute_record(c.fixture, std::string(c.fixture));
        const ShaderImageInfo info = storage_info(r);
        EXPECT_EQ(storage_view_type(info), c.type);
        const Layout l = make_layout({{0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE}});
        // Cleared per case, so the one image and two barriers expected below belong to this view
        // type alone.
        nx::test::images::calls().reset();
        OneShot shot;
        // Address 0 stands for no texture, which makes the call fall back to the dummy.
        const VkImageView view = storage_image_view(shot.cb(), 0, info, nullptr);
        ASSERT_NE(view, VK_NULL_HANDLE);
        EXPECT_EQ(nx::test::images::calls().images.size(), 1u);
        // Stops the test before images[0] is read from an empty list.
        ASSERT_EQ(nx::test::images::calls().images.size(), 1u);
        const VkImageCreateInfo& made = nx::test::images::calls().images[0];
        EXPECT_EQ(made.imageType, c.image_type);
        EXPECT_EQ(made.format, VK_FORMAT_R32_UINT);
        EXPECT_EQ(made.arrayLayers, c.layers);
        EXPECT_EQ(made.usage,
                  VkImageUsageFlags{VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT});
        const GpuImage* dummy = storage_dummy(c.type);
        ASSERT_NE(dummy, nullptr);
        EXPECT_EQ(dummy->default_view, view);
        // The tracked layout has to agree with the GENERAL that write_storage_image puts in the
        // descriptor.
        EXPECT_EQ(dummy->layout, uint32_t(VK_IMAGE_LAYOUT_GENERAL));
        // The two layout barriers around its clear were recorded, and run,
        // with the creation; a second use records none.
        EXPECT_EQ(nx::test::images::calls().barriers, 2u);
        EXPECT_EQ(storage_image_view(shot.cb(), 0, info, nullptr), view);
        EXPECT_EQ(nx::test::images::calls().barriers, 2u);
        write_storage_image(l, view);
        const VkPipeline p = get_compute_pipeline(r, l.layout, false);
        ASSERT_NE(p, VK_NULL_HANDLE);
        dispatch(shot, p, l);
        shot.submit();
    }
}

// The contract's dummy is kept apart from the plain storage dummy of the same view type: each
// lookup has its own default view. Like the test above, this one expects to be the first to ask
// for that dummy.
TEST_F(Compute, ContractDummiesAreWritableCopiesOfTheContract) {
    nx::test::images::wrap_slots();
    nx::test::images::calls().reset();
    OneShot shot;
    const ImageContract contract = dummy_image_contract(VK_IMAGE_VIEW_TYPE_2D, false);
    const VkImageView view = storage_image_view_for_contract(shot.cb(), 0, contract, nullptr);
    ASSERT_EQ(nx::test::images::calls().images.size(), 1u);
    EXPECT_EQ(nx::test::images::calls().images[0].format, contract.image.format);
    // Tests the one bit instead of the whole mask, since the contract may bring other usages
    // along.
    EXPECT_TRUE(nx::test::images::calls().images[0].usage & VK_IMAGE_USAGE_STORAGE_BIT);
    EXPECT_EQ(storage_contract_dummy(VK_IMAGE_VIEW_TYPE_2D)->default_view, view);
    EXPECT_NE(storage_dummy(VK_IMAGE_VIEW_TYPE_2D)->default_view, view);
    shot.submit();
}

// The stand-in for a texture in the registry, its storage owned here.
struct RegisteredTexture {
    nx::test::images::HostTexture host;
    uint64_t address;
    RegisteredTexture(uint64_t a, uint32_t format) : address(a) {
        host = nx::test::images::host_texture(1, format, 4, 4, 1, 1, 16);
        // 64 bytes cover 4 x 4 texels of 4 bytes. They start at zero, so a nonzero value read back
        // later came from the shader.
        host.set_storage(std::vector<uint8_t>(64, 0));
        // The change record and the slot are updated under one exclusive lock, so a thread that
        // takes the registry lock does not see one without the other.
        ExclusiveRegistryLock lock;
        record_object_change(address);
        // The texture object moves into the registry while its storage stays in host, so this
        // struct must outlive every use of the address.
        object_registry_slot(address) = std::move(host.texture);
    }
    // A destructor's body runs before its members are destroyed, so the object is destroyed while
    // its storage still exists.
    ~RegisteredTexture() { destroy_object(address); }
};

constexpr uint32_t kNvnR32Uint = 11;
constexpr uint32_t kNvnDepth32 = 51; // D32_SFLOAT: never a storage image

TEST_F(Compute, AStorableTextureIsWrittenThroughItsOwnViewAndForgettingKeepsItsDefaultView) {
    RegisteredTexture t(0x7000420000, kNvnR32Uint);
    const ShaderRecord* r = compute_record("storage_2d", "7e7e7e7e7e7e7e2d");
    const ShaderImageInfo info = storage_info(r);
    const Layout l = make_layout({{0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE}});
    OneShot shot;
    const VkImageView view = storage_image_view(shot.cb(), t.address, info, nullptr);
    // The shared pointer keeps the image alive to the end of the test, including after the caches
    // have forgotten it.
    const std::shared_ptr<GpuImage> image = texture_image(t.address);
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(image->storage);
    EXPECT_NE(view, storage_dummy(VK_IMAGE_VIEW_TYPE_2D)->default_view);
    // Both fields are already updated although nothing has been submitted: they follow the
    // recorded commands, not the executed ones.
    EXPECT_EQ(image->layout, uint32_t(VK_IMAGE_LAYOUT_GENERAL));
    EXPECT_TRUE(image->gpu_written);
    write_storage_image(l, view);
    const VkPipeline p = get_compute_pipeline(r, l.layout, false);
    ASSERT_NE(p, VK_NULL_HANDLE);
    dispatch(shot, p, l);
    shot.submit();
    EXPECT_EQ(nx::test::images::read_back(*image, 0, 4)[0], 7u);

    // A 2D-array view of it and two upload signatures name the image; after
    // forget_image none does, and its default view still serves a dispatch.
    const VkImageView array_view = image_view_for(*image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, nullptr);
    ASSERT_NE(array_view, VK_NULL_HANDLE);
    const uint64_t views_before = view_cache_counts().views;
    UploadSignatureCache& signatures = upload_signature_cache();
    // Two separate slots name the image and one between them names another. Clearing just the
    // first match, or every slot, would therefore be noticed.
    signatures.records[1] = {image->image, {1, 2, 3}};
    signatures.records[5] = {image->image, {4, 5, 6}};
    // An invented handle that is compared but never passed to Vulkan.
    const VkImage other = reinterpret_cast<VkImage>(uintptr_t(0x1234));
    signatures.records[2] = {other, {7, 8, 9}};
    // The second argument names the view to spare; the dispatch at the end proves that it still
    // works.
    forget_image(image->image, image->default_view);
    EXPECT_EQ(signatures.records[1].image, VK_NULL_HANDLE);
    EXPECT_EQ(signatures.records[5].image, VK_NULL_HANDLE);
    EXPECT_EQ(signatures.records[2].image, other);
    // forget_image rightly left this slot alone, so the invented handle is removed by hand before
    // later users of the shared cache can meet it.
    signatures.records[2] = {};
    EXPECT_LT(view_cache_counts().views, views_before);
    // A fresh set is needed because the first one holds the earlier view, which may be among those
    // just dropped.
    const Layout again = make_layout({{0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE}});
    write_storage_image(again, image->default_view);
    OneShot second;
    transition_image(second.cb(), *image, VK_IMAGE_LAYOUT_GENERAL); // the read-back moved it
    // The pipeline was made with the first layout but is bound with this one. Vulkan permits that
    // because both come from identically defined set layouts and are compatible.
    dispatch(second, p, again);
    second.submit();
}

TEST_F(Compute, ABoundTextureIsWrittenThroughItsBindingsView) {
    RegisteredTexture t(0x7000440000, kNvnR32Uint);
    const ShaderRecord* r = compute_record("storage_2d", "b0b0b0b0b0b0b02d");
    const Layout l = make_layout({{0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE}});
    const ImageContract contract = dummy_image_contract(VK_IMAGE_VIEW_TYPE_2D, false);
    // What the submission replay opens around one submission.
    begin_replay_marks(0);
    SubmitResourceScope submit;
    TextureBindingScope scope;
    // The submit scope opens first because the binding scope carries its id, which is copied into
    // the binding below.
    open_submit_resource_scope(submit);
    open_texture_binding_scope(scope);
    TextureBinding b = empty_texture_binding();
    b.texture = find_texture(t.address);
    // The serial, mark and scope ids come from the open scopes, so the binding is stamped as
    // belonging to this submission.
    b.replay_serial = scope.replay_serial;
    b.replay_mark = scope.replay_mark;
    b.binding_scope_id = scope.id;
    b.submit_scope_id = scope.submit_scope_id;
    b.address = t.address;
    OneShot shot;
    const VkImageView view = storage_image_view_for_binding(shot.cb(), b, contract);
    const std::shared_ptr<GpuImage> image = texture_image(t.address);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->layout, uint32_t(VK_IMAGE_LAYOUT_GENERAL));
    EXPECT_TRUE(image->gpu_written);
    write_storage_image(l, view);
    const VkPipeline p = get_compute_pipeline(r, l.layout, false);
    ASSERT_NE(p, VK_NULL_HANDLE);
    dispatch(shot, p, l);
    // A binding without a texture takes the contract's dummy.
    TextureBinding none = empty_texture_binding();
    // Just the handle is compared; the dispatch recorded above keeps using the texture's own view.
    EXPECT_EQ(storage_image_view_for_binding(shot.cb(), none, contract),
              storage_contract_dummy(VK_IMAGE_VIEW_TYPE_2D)->default_view);
    shot.submit();
    // The scopes close in the reverse order of opening, and after the submit, so they cover both
    // the recording and the execution of the work.
    close_texture_binding_scope(scope);
    close_submit_resource_scope(submit);
    end_replay_marks();
    EXPECT_EQ(nx::test::images::read_back(*image, 0, 4)[0], 7u);
}

TEST_F(Compute, ATextureThatCannotBeStoredToGetsTheDummy) {
    RegisteredTexture t(0x7000430000, kNvnDepth32);
    const ShaderRecord* r = compute_record("storage_2d", "de9de9de9de9de2d");
    OneShot shot;
    const VkImageView view = storage_image_view(shot.cb(), t.address, storage_info(r), nullptr);
    EXPECT_EQ(view, storage_dummy(VK_IMAGE_VIEW_TYPE_2D)->default_view);
    // Nothing was dispatched, but the view lookup may have recorded commands for the dummy, and
    // those still have to run.
    shot.submit();
}

// Run in a child: the dummy's image cannot be made.
VKAPI_ATTR VkResult VKAPI_CALL failing_create_image(VkDevice, const VkImageCreateInfo*,
                                                    const VkAllocationCallbacks*, VkImage* out) {
    *out = VK_NULL_HANDLE;
    // This code has the value -2, which the parent test looks for in the child's output.
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// The DISABLED_ prefix keeps ordinary runs from executing this; the parent starts it by name. It
// is outside the Compute fixture and so takes the Vulkan mutex itself.
TEST(ComputeChild, DISABLED_AFailingDummyImage) {
    ASSERT_TRUE(nx::test::images::make_context());
    std::lock_guard hold(vulkan_mutex());
    ::vkCreateImage = &failing_create_image;
    OneShot shot;
    ShaderImageInfo info{};
    info.dim = 1;
    // The call is expected not to return. If it did, the child would finish normally and the
    // parent would not see exit code 4.
    storage_image_view(shot.cb(), 0, info, nullptr);
}

// The failure ends the whole process, so it is provoked in a child, and the exit code and log are
// checked from here.
TEST(StorageDummies, AFailingDummyImageEndsTheProcess) {
    nx::test::ChildOptions options;
    // Captured because the log text is checked below and printed when a check fails.
    options.output = nx::test::ChildOutput::capture;
    const nx::test::ChildResult r =
        nx::test::run_this_test(L"ComputeChild.DISABLED_AFailingDummyImage", options);
    EXPECT_EQ(r.exit_code, 4u) << r.output;
    EXPECT_NE(r.output.find("nvn/vk: vkCreateImage failed (-2)"), std::string::npos) << r.output;
}

} // namespace
