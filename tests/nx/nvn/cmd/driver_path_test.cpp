// The binds that read driver-owned objects, as the game reaches them: through
// their stubs, with the getters resolved from the stand-in guest driver and
// served natively or run as its guest code (each mode is a run of its own).
#include "cmd_fixture.h"

#include "guest/guest_driver.h"
#include "guest/guest_functions.h"
#include "nx/nvn/cmd/state_binds.h"
#include "nx/nvn/cmd/target_entries.h"
#include "nx/nvn/entry/driver_switches.h"
#include "nx/nvn/entry/entry_registry.h"

#include <array>
#include <cstring>

namespace nx::nvn {
namespace {

constexpr uint64_t kReturn = 0x7000030004;

uint64_t addr(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}

// Puts the values into X0 upward in the order given. The context starts zeroed, so registers
// without an argument hold 0. Nothing is handed back, since the tests look at what was recorded
// instead.
void call(const char* name, std::initializer_list<uint64_t> x) {
    GuestContext ctx{};
    unsigned k = 0;
    for (uint64_t v : x) ctx.x[k++] = v;
    ctx.sp = 0x3000100000;
    fixture::call_indirect(&ctx, graphics_proc_address(name), kReturn);
}

TEST(DriverPathTest, StateObjectsDecodeThroughTheGuestDriver) {
    const uint64_t cb = test::new_command_buffer();
    begin_recording(cb);
    // The count keeps rising over the process, so it is read before the binds and only the
    // difference is checked below.
    const uint64_t guest_runs = fixture::guest_driver_getter_runs();
    // target 3, colour equation 2, alpha equation 4; factors 5, 6, 7, 8
    const uint32_t blend[2] = {3 | (2u << 24) | (4u << 28),
                               5 | (6u << 8) | (7u << 16) | (8u << 24)};
    call("nvnCommandBufferBindBlendState", {cb, addr(blend)});
    // The first word is 0x35: depth test (bit 0) on, depth write (bit 1) off, stencil test (bit 2)
    // on, function 3 from bit 4. In the second, the front face has fail 2 at bit 4, pass 5 at bit
    // 8 and depth fail 3 at bit 12, so pass comes before depth fail. The back face repeats this
    // layout from bit 16, which puts its pass value 8 at bit 24.
    const uint32_t depth[2] = {0x1 | 0x4 | (3 << 4), 4 | (2 << 4) | (5 << 8) | (3 << 12) |
                                                         (6u << 16) | (6u << 20) | (8u << 24) |
                                                         (7u << 28)};
    call("nvnCommandBufferBindDepthStencilState", {cb, addr(depth)});
    // One nibble per target: 0x5F gives target 0 the mask 0xF and target 1 the mask 0x5.
    const uint32_t mask = 0xF | (0x5 << 4);
    call("nvnCommandBufferBindChannelMaskState", {cb, addr(&mask)});
    const uint32_t attribs[2] = {1 | (8u << 7) | (37u << 21), 2 | (16u << 7) | (38u << 21)};
    call("nvnCommandBufferBindVertexAttribState", {cb, 2, addr(attribs)});
    const CmdListRef list = test::end_and_peek(cb);
    // Each bind records one command, in call order. The indexes 0 to 3 below rely on that, so a
    // wrong count stops the test here.
    ASSERT_EQ(list->commands.size(), 4u);
    // Native getters (mode 1, the default) leave the guest's alone; otherwise
    // blend 3, depth 8, mask 8 and two attributes 4 guest getters ran.
    EXPECT_EQ(fixture::guest_driver_getter_runs() - guest_runs,
              native_state_getter_mode() == 1 ? 0u : 23u);

    BlendRecord b;
    std::memcpy(&b, list->payloads.at(list->commands[0].payload_index).data(), sizeof(b));
    EXPECT_EQ((std::array{b.target, b.src_color, b.dst_color, b.src_alpha, b.dst_alpha,
                          b.color_equation, b.alpha_equation}),
              (std::array{3u, 5u, 6u, 7u, 8u, 2u, 4u}));
    DepthStencilRecord d;
    std::memcpy(&d, list->payloads.at(list->commands[1].payload_index).data(), sizeof(d));
    EXPECT_EQ((std::array{d.depth_test, d.depth_write, d.stencil_test}),
              (std::array<uint8_t, 3>{1, 0, 1}));
    EXPECT_EQ(d.depth_func, 3u);
    EXPECT_EQ((std::array{d.fail_op[0], d.depth_fail_op[0], d.pass_op[0], d.pass_op[1]}),
              (std::array{2u, 3u, 5u, 8u}));
    const CmdPayload& m = list->payloads.at(list->commands[2].payload_index);
    EXPECT_EQ(m[0], 0xF);
    EXPECT_EQ(m[1], 0x5);
    // Two records of three words each, in the order format, offset, stream. The packed word holds
    // them the other way round, from the low bits up, so the first attribute comes out as 37, 8,
    // 1.
    uint32_t a[6];
    std::memcpy(a, list->payloads.at(list->commands[3].payload_index).data(), sizeof(a));
    EXPECT_EQ((std::array{a[0], a[1], a[2], a[3], a[4], a[5]}),
              (std::array{37u, 8u, 1u, 38u, 16u, 2u}));
}

TEST(DriverPathTest, RenderTargetViewsThroughTheGuestDriver) {
    // Byte 0: the properties the view sets (levels, layers, format).
    alignas(8) uint8_t view[32] = {0x7, 2, 1};
    // These four bytes go to offset 4, and the format follows at offset 8. The 5 is the layer
    // expected below, as the 2 in byte 1 is the level.
    const uint16_t layers[2] = {5, 1};
    std::memcpy(view + 4, layers, 4);
    const uint32_t format = 37;
    std::memcpy(view + 8, &format, 4);
    const uint64_t textures[1] = {0xA000};
    const uint64_t views[1] = {addr(view)};
    const uint64_t cb = test::new_command_buffer();
    begin_recording(cb);
    call("nvnCommandBufferSetRenderTargets", {cb, 1, addr(textures), addr(views), 0, 0});
    const CmdListRef list = test::end_and_peek(cb);
    TargetViewRecord r;
    std::memcpy(&r, list->payloads.at(list->commands.at(0).payload_index).data(), sizeof(r));
    EXPECT_EQ(r.level[0], 2);
    EXPECT_EQ(r.layer[0], 5);
    EXPECT_EQ(r.format[0], 37);
    // Entry 8 is the depth target, after the eight colour targets at 0 to 7.
    EXPECT_EQ(r.format[8], 0) << "no depth view";
}

} // namespace
} // namespace nx::nvn
