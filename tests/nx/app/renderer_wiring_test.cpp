// What the program's renderer wiring joins, seen through the paths that use
// it: a prompt texture filled by a buffer-to-texture copy on lavapipe gets
// the prompt art and is refreshed at its next use, a copy takes the image a
// texture binding of the submission resolved, ASTC decodes reach the
// creation line, the multisampled pass line keeps its present rhythm, and
// texture initialisation holds the Vulkan mutex when its switch asks.
#include "guest/guest_driver.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/msaa_pass.h"
#include "nx/nvn/cmd/transfer_entries.h"
#include "nx/nvn/cmd/transfer_records.h"
#include "nx/nvn/cmd/transfers.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/queue/present_pacing.h"
#include "nx/nvn/queue/queue.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/submit_scopes.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/resources/texture_upload.h"
#include "nx/nvn/resources/textures.h"
#include "nx/nvn/shader/pipeline_cache.h"
#include "nx/nvn/shader/sha1.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/plat/input_activity.h"
#include "nx/plat/pad.h"
#include "nx/plat/prompt_artwork.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/nx/nvn/resources/host_storage_pool.h"
#include "tests/nx/plat/plat_test_support.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace nx::nvn {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr uint32_t kNvnBc3 = 68;
constexpr uint32_t kNvnRgba8 = 37;
// These numbers stand for guest objects, and each test below takes textures from a range of its
// own (0x7430…, 0x7440…, 0x7450…), so one test does not pick up a texture another has left.
constexpr uint64_t kQueue = 0x7410000000;
constexpr uint64_t kCommandBuffer = 0x7410100000;
constexpr uint64_t kCommandMemory = 0x7420000000;

// Sets only the shape of the texture. A test that needs texels behind it must fill stride,
// host_address and storage_size itself before placing it in a pool.
Texture* make_texture(uint64_t address, uint32_t format, uint32_t width, uint32_t height) {
    Texture* t = initialize_object<Texture>(address);
    t->format = format;
    t->target = 1;
    t->width = width;
    t->height = height;
    t->depth = t->levels = t->samples = 1;
    return t;
}

// The size is given per block: BC3 callers pass 16 bytes and a block of 4, so 1024x1024 reads back
// as 256 * 256 * 16 = 1048576 bytes. A texture without an image records a failure and gives an
// empty vector, so the caller's comparison fails instead of a null image being read.
std::vector<uint8_t> read_image(uint64_t texture, uint32_t texel_bytes, uint32_t block = 1) {
    // Taken here, so the tests call this only after their own locked blocks have ended.
    std::lock_guard lock(vulkan_mutex());
    const std::shared_ptr<GpuImage> image = texture_image(texture);
    EXPECT_TRUE(image && image->image);
    if (!image || !image->image) return {};
    return nx::test::images::read_back(*image, 0, texel_bytes, 0, block);
}

// Records through the guest entries into the test's command buffer and
// submits the list on the queue, as the game does, then finishes the queue.
class GuestCommands {
public:
    // Each object stands for one recording: it starts here and submit_and_finish() ends it, so a
    // second list needs a second object.
    GuestCommands() {
        // The static initialiser runs for the first object only; later ones record into the same
        // command buffer and queue without initialising them again.
        static const bool made = [] {
            initialize_command_buffer(kCommandBuffer);
            add_command_memory(kCommandBuffer, kCommandMemory, 0, 1 << 20);
            CPU init{};
            init.x[0] = kQueue;
            QueueInitialize(init);
            return true;
        }();
        (void)made;
        begin_recording(kCommandBuffer);
    }
    void copy_buffer(uint64_t gpu_address, uint64_t texture, CopyRegion region) {
        CPU cpu{};
        cpu.x[0] = kCommandBuffer;
        cpu.x[1] = gpu_address;
        cpu.x[2] = texture;
        // The region is this function's own parameter, so the pointer is good only until the entry
        // returns.
        cpu.x[4] = reinterpret_cast<uint64_t>(&region);
        CommandBufferCopyBufferToTexture(cpu);
    }
    void copy_texture(uint64_t source, uint64_t destination, CopyRegion region) {
        CPU cpu{};
        cpu.x[0] = kCommandBuffer;
        cpu.x[1] = source;
        // One region serves as both source and destination, so the copy lands at the same offsets
        // it was read from.
        cpu.x[3] = reinterpret_cast<uint64_t>(&region);
        cpu.x[4] = destination;
        cpu.x[6] = reinterpret_cast<uint64_t>(&region);
        CommandBufferCopyTextureToTexture(cpu);
    }
    // Submits an array of one handle, which is a local that stays alive until QueueFinish has
    // returned. Finishing here is what lets a test read the images straight afterwards.
    void submit_and_finish() {
        const uint64_t handle = end_recording(kCommandBuffer, 0);
        CPU submit{};
        submit.x[0] = kQueue;
        submit.x[1] = 1;
        submit.x[2] = reinterpret_cast<uint64_t>(&handle);
        QueueSubmitCommands(submit);
        CPU finish{};
        finish.x[0] = kQueue;
        QueueFinish(finish);
    }
};

class RendererWiring : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        ASSERT_TRUE(nx::test::images::make_context());
    }
    // Draining the log after every test charges a validation error to the test that caused it.
    void TearDown() override {
        for (const std::string& e : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation log: " << e;
    }
};

TEST_F(RendererWiring, APromptTextureFilledByABufferCopyGetsItsArtAndIsRefreshedAtItsNextUse) {
    constexpr uint32_t kSide = 1024;
    constexpr uint64_t kPrompt = 0x7430000000, kShown = 0x7430100000;
    // The game's texels, and an entry table that knows them.
    std::mt19937 rng(7);
    static std::vector<uint8_t> game(kSide * kSide); // BC3: one byte a pixel
    for (uint8_t& b : game) b = static_cast<uint8_t>(rng());
    // Static because the entry below keeps a bare pointer to these characters, and the table is
    // given a span over the entry rather than a temporary.
    static const std::string digest = sha1_hex(game.data(), game.size());
    static nx::plat::PromptArtworkEntry entry{
        7, kSide, kSide, 0, digest.c_str(), {0x100, 0x2000, 0x8000, 0x10000}, 0};
    // The hash depends on the entry's own sample offsets, so it is filled in after the entry
    // exists and before the table is set. The largest offset, 0x10000, lies well inside the
    // 0x100000 bytes of texels.
    entry.quick_hash = nx::plat::prompt_quick_hash(game.data(), game.size(), entry.sample_offsets);
    nx::plat::set_prompt_artwork_entries({&entry, 1});
    nx::plat::pad_published().player1_layout.store(nx::plat::kLayoutKeyboard);
    nx::settings::Settings settings;
    nx::plat::testing::apply_in_memory(settings);

    make_texture(kPrompt, kNvnBc3, kSide, kSide);
    make_texture(kShown, kNvnBc3, kSide, kSide);
    const uint64_t source = nx::test::host_storage_pool(game.data(), game.size());
    const CopyRegion whole{0, 0, 0, int32_t{kSide}, int32_t{kSide}, 1};

    // The copy recognises the art: the image holds the keyboard's texels.
    {
        GuestCommands commands;
        commands.copy_buffer(source, kPrompt, whole);
        commands.submit_and_finish();
    }
    // Kept by value, because the same index is asked for again after the pad changes and the two
    // results are compared.
    const std::vector<uint8_t> keyboard = nx::plat::prompt_artwork_replacement(0);
    ASSERT_EQ(keyboard.size(), game.size()) << "the copy never reached the prompt art";
    ASSERT_NE(keyboard, game);
    EXPECT_EQ(read_image(kPrompt, 16, 4), keyboard);
    {
        std::lock_guard lock(vulkan_mutex());
        EXPECT_EQ(texture_image(kPrompt)->prompt_artwork_id, 1u);
    }

    // An Xbox pad: the next use of the texture (here the source of a copy)
    // uploads the Xbox art first, and the copy carries it on.
    nx::plat::pad_published().player1_layout.store(nx::plat::kLayoutXbox);
    {
        GuestCommands commands;
        commands.copy_texture(kPrompt, kShown, whole);
        commands.submit_and_finish();
    }
    const std::vector<uint8_t>& xbox = nx::plat::prompt_artwork_replacement(0);
    ASSERT_EQ(xbox.size(), game.size());
    EXPECT_NE(xbox, keyboard);
    // Checking the source as well as the destination shows that the prompt texture itself was
    // refreshed, not just the copied texels.
    EXPECT_EQ(read_image(kPrompt, 16, 4), xbox);
    EXPECT_EQ(read_image(kShown, 16, 4), xbox);

    // The layout and the table are shared by the whole process, so both are put back for the tests
    // that follow.
    nx::plat::pad_published().player1_layout.store(nx::plat::kLayoutKeyboard);
    nx::plat::set_prompt_artwork_entries({});
}

TEST_F(RendererWiring, ACopyTakesTheImageOfATextureTheSubmissionBound) {
    constexpr uint64_t kBound = 0x7440000000, kTarget = 0x7440100000;
    static std::vector<uint32_t> red(8 * 8, 0xFF0000FFu);
    Texture* bound = make_texture(kBound, kNvnRgba8, 8, 8);
    bound->stride = 8 * 4;
    bound->host_address = reinterpret_cast<uintptr_t>(red.data());
    bound->storage_size = red.size() * 4;
    nx::test::place_in_host_pool(*bound);
    make_texture(kTarget, kNvnRgba8, 8, 8);

    TextureTransferRecord record{};
    record.source = record.destination = {0, 0, 0, 8, 8, 1};
    NativeTransferPacket packet;
    ASSERT_TRUE(build_native_transfer_packet(record, packet));
    CmdList list;
    // Makes payload 0 with room for the whole packet; the command's payload_index of 0 refers to
    // it.
    list.payloads.emplace_back(sizeof packet);
    std::memcpy(list.payloads[0].data(), &packet, sizeof packet);
    Cmd copy{};
    copy.op = static_cast<uint8_t>(CmdOp::CopyTextureToTexture);
    copy.a0 = kBound;
    copy.a1 = kTarget;
    // This is the size of the record the packet was built from, not the size of the payload.
    copy.a7 = sizeof(TextureTransferRecord);
    copy.a8 = kTransferPacketTag;
    copy.payload_index = 0;

    // The counters run on across tests, so only the differences from this snapshot are checked.
    const TransferCounters before = transfer_counters();
    {
        // The entry is replayed directly on this thread instead of through the queue, so the test
        // does the surrounding work itself: take the mutex, then open marks, submit scope and
        // binding scope, and close them in reverse.
        std::lock_guard lock(vulkan_mutex());
        begin_replay_marks(current_mark());
        SubmitResourceScope submit;
        open_submit_resource_scope(submit);
        TextureBindingScope bindings;
        open_texture_binding_scope(bindings);
        ASSERT_TRUE(bindings.active);
        // The binding has to be in the open scope before the copy is replayed, or there would be
        // nothing for the copy to find.
        ASSERT_GE(append_native_texture_binding(kBound, bound, 0, {}).index, 0);
        nx::test::images::OneShot once;
        replay_transfer_entry(once.cb(), copy, list);
        once.submit();
        close_texture_binding_scope(bindings);
        close_submit_resource_scope(submit);
        end_replay_marks();
    }
    // The source came from its binding, the destination the ordinary way.
    EXPECT_EQ(transfer_counters().bound_resolutions - before.bound_resolutions, 1u);
    EXPECT_EQ(transfer_counters().copies - before.copies, 1u);
    const std::vector<uint8_t> texels = read_image(kTarget, 4);
    // 64 texels of 4 bytes make 256; the size is asserted first so that memcmp stays within the
    // vector.
    ASSERT_EQ(texels.size(), red.size() * 4);
    EXPECT_EQ(std::memcmp(texels.data(), red.data(), texels.size()), 0);
}

TEST_F(RendererWiring, CpuDecodedAstcTexturesReachTheCreationLine) {
    print_creation_statistics(60);         // what earlier work left
    std::vector<uint8_t> bytes(2 * 16, 0); // two 4x4 blocks of one 8x4 level
    BlockLinearLevel level{};
    level.linear_layer_size = bytes.size();
    level.width = 8;
    level.height = 4;
    std::vector<BlockLinearLevel> levels{level};
    decode_astc_levels(121, bytes, levels, 1, 4, 4);
    // The two 16-byte blocks become 8 * 4 texels of 4 bytes, so the same vector grows from 32 to
    // 128 bytes.
    EXPECT_EQ(bytes.size(), 8u * 4u * 4u);
    CaptureStderr();
    print_creation_statistics(60);
    const std::string line = GetCapturedStderr();
    // The match stops at the bracket, so the rest of the line may vary.
    EXPECT_NE(line.find(" 1 ASTC textures decoded ("), std::string::npos) << line;
}

TEST_F(RendererWiring, TheMultisampledPassLineComesBackAfterSixHundredPresents) {
    // A requested count no other test asks for prints at once.
    CaptureStderr();
    count_msaa_pass(3, 1, {16, 16});
    // Prints nothing but is counted. The first call's line cleared the counts, so this pass is the
    // single one in the second line, beside the multisampled pass that triggers it.
    count_msaa_pass(3, 1, {16, 16});
    EXPECT_EQ(GetCapturedStderr(), "quality-msaa-qa: requested=3 actual_last=1 single_passes=1 "
                                   "multisample_passes=0 extent=16x16\n");
    // Moves the shared present count on by 601, just past the interval, without presenting
    // anything.
    present_count().fetch_add(601);
    CaptureStderr();
    count_msaa_pass(3, 2, {16, 16});
    EXPECT_EQ(GetCapturedStderr(), "quality-msaa-qa: requested=3 actual_last=2 single_passes=1 "
                                   "multisample_passes=1 extent=16x16\n");
    EXPECT_EQ(msaa_pass_counters().single_passes, 0u) << "the counts start again";
}

// With NX_REINIT_WAITS_REPLAY (a run of its own): the texture clock, read
// inside finalisation, finds the Vulkan mutex held by the finalising thread.
std::atomic<int> g_vulkan_mutex_free{-1};
// The attempt is made on another thread because a try from the thread that may already own the
// mutex would not give a reliable answer. Joining before the return means the result is stored
// while finalisation is still at this point.
uint64_t probe_vulkan_mutex() {
    std::thread other([] {
        const bool free = vulkan_mutex().try_lock();
        if (free) vulkan_mutex().unlock();
        g_vulkan_mutex_free.store(free ? 1 : 0);
    });
    other.join();
    return 1;
}

TEST_F(RendererWiring, TextureFinalisationHoldsTheVulkanMutexWhenAsked) {
    if (!std::getenv("NX_REINIT_WAITS_REPLAY")) GTEST_SKIP() << "needs NX_REINIT_WAITS_REPLAY";
    make_texture(0x7450000000, kNvnRgba8, 4, 4);
    // Installed after the texture is made and removed right after finalisation, so the probe
    // reports on finalisation alone.
    set_texture_clock(probe_vulkan_mutex);
    finalize_texture(0x7450000000);
    set_texture_clock(nullptr);
    // Expecting exactly 0 also fails if the clock was never read, since the value would still be
    // -1.
    EXPECT_EQ(g_vulkan_mutex_free.load(), 0);
    EXPECT_FALSE(thread_holds_vulkan_lock()) << "released again";
    EXPECT_TRUE(vulkan_mutex().try_lock());
    vulkan_mutex().unlock();
}

} // namespace
} // namespace nx::nvn
