// Texture storage from guest texture builders read through the guest driver
// (natively or as guest code, per the run's mode), on the stand-in driver's
// format table.
#include "guest/guest_driver.h"
#include "nx/nvn/entry/device_queries.h"
#include "nx/nvn/entry/driver_switches.h"
#include "nx/nvn/entry/native_getters.h"
#include "nx/nvn/resources/texture_storage.h"
#include "tests/nx/nvn/entry/driver_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using nx::test::driver::BridgedScope;

struct alignas(8) Builder {
    uint8_t bytes[104] = {};
    Builder& set(uint32_t offset, uint32_t value) {
        std::memcpy(bytes + offset, &value, 4);
        return *this;
    }
    uint64_t address() const { return reinterpret_cast<uintptr_t>(bytes); }
};

Builder texture(uint32_t format, uint32_t width, uint32_t height, uint32_t levels,
                uint32_t stride = 0, uint32_t flags = 0) {
    Builder b;
    b.set(32, flags).set(40, width).set(44, height).set(48, 1).set(52, levels).set(56, format);
    b.set(60, 0).set(100, stride);
    return b;
}

class TextureStorage : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nx::fixture::install_guest_format_table(); }
};

TEST_F(TextureStorage, FormatBlocksComeFromTheGuestTable) {
    const struct {
        uint32_t format;
        nx::nvn::FormatBlock block;
    } cases[] = {
        {nx::fixture::kFormatRgba8, {1, 1, 4}},
        {nx::fixture::kFormatBc1, {4, 4, 8}},
        {nx::fixture::kFormatBc3, {4, 4, 16}},
        {nx::fixture::kFormatAstc8x8, {8, 8, 16}},
        {0, {1, 1, 4}},                           // an empty entry
        {nx::fixture::kFormatNoBytes, {1, 1, 4}}, // one zero field is enough
        {207, {1, 1, 4}},
        {208, {1, 1, 4}},
        {0xFFFFFFFF, {1, 1, 4}},
    };
    for (const auto& c : cases) {
        const nx::nvn::FormatBlock block = nx::nvn::format_block_info(c.format);
        EXPECT_EQ(block.width, c.block.width) << c.format;
        EXPECT_EQ(block.height, c.block.height) << c.format;
        EXPECT_EQ(block.bytes, c.block.bytes) << c.format;
    }
}

TEST_F(TextureStorage, SizesAndAlignments) {
    const uint32_t rgba8 = nx::fixture::kFormatRgba8, bc1 = nx::fixture::kFormatBc1;
    const struct {
        const char* what;
        Builder builder;
        uint64_t size;
        uint64_t alignment;
    } cases[] = {
        {"1x1 block-linear", texture(rgba8, 1, 1, 1), 512, 512},
        {"256x256 block-linear", texture(rgba8, 256, 256, 1), 262144, 8192},
        {"zero sizes count as one", texture(rgba8, 0, 0, 0), 512, 512},
        {"pitch 1024, 4x4 blocks", texture(bc1, 64, 10, 1, 1024), 3072, 32},
        {"pitch, flag 0x40", texture(bc1, 64, 10, 1, 1024, 0x40), 3072, 128},
        // 64x64, full chain: 64x256 + 32x128 + 16x64 + four levels of 8 rows x 64
        // bytes = 23,552, rounded up to the alignment of 8 GOBs.
        {"mip chain", texture(rgba8, 64, 64, 7), 24576, 4096},
        // Levels past the 32nd are one row of one block each, not the
        // processor's shift modulo 32 of the full height again.
        {"levels past 32", texture(rgba8, 1, 0x80000000u, 34), 274877915136ull, 8192},
    };
    BridgedScope call;
    for (const auto& c : cases) {
        const nx::nvn::TextureStorage storage =
            nx::nvn::texture_builder_storage(call.cpu, c.builder.address());
        EXPECT_EQ(storage.size, c.size) << c.what;
        EXPECT_EQ(storage.alignment, c.alignment) << c.what;
        EXPECT_EQ(nx::nvn::texture_builder_storage_size(call.cpu, c.builder.address()), c.size);
    }
    // Depth and samples multiply the block-linear size.
    Builder layered = texture(rgba8, 1, 1, 1);
    layered.set(48, 3).set(60, 4);
    EXPECT_EQ(nx::nvn::texture_builder_storage(call.cpu, layered.address()).size, 3u * 4 * 512);
}

// In mode 0 the guest getter answers and no counter moves; in mode 1 the
// guest code stays out; in mode 2 both run.
TEST_F(TextureStorage, BuilderGetterFollowsTheMode) {
    const int mode = nx::nvn::native_texture_builder_mode();
    Builder b = texture(nx::fixture::kFormatBc3, 640, 360, 3, 0, 0x15);
    BridgedScope call;
    for (uint32_t kind : {0u, 2u, 3u, 5u, 6u}) {
        const uint64_t runs = nx::fixture::guest_driver_getter_runs();
        const uint64_t counted =
            nx::nvn::native_getter_count(nx::nvn::GetterFamily::texture_builder_scalar, 0);
        const uint64_t value = nx::nvn::call_texture_builder_getter(call.cpu, kind, b.address());
        const uint32_t offset = 32 + 4 * kind; // flags, target, width, ... format
        uint32_t expected;
        std::memcpy(&expected, b.bytes + offset, 4);
        EXPECT_EQ(value, expected) << kind;
        EXPECT_EQ(nx::fixture::guest_driver_getter_runs() - runs, mode == 1 ? 0u : 1u) << kind;
        EXPECT_EQ(nx::nvn::native_getter_count(nx::nvn::GetterFamily::texture_builder_scalar, 0) -
                      counted,
                  mode == 0 ? 0u : 1u);
    }
    EXPECT_EQ(nx::nvn::call_texture_builder_getter(call.cpu, 18, b.address()), 0u);
}

} // namespace
