// The chain geometry dumps, run with VORELIN_DUMP_CHAIN_GEOMETRY set: a
// vertex-c3 read of a rigid draw over a chain mesh (a row of the test's own)
// writes the mesh's vertex bytes and vertex buffer 1's under "logs" once, and
// logs their sizes and strides and the draw's vertex attributes; other
// geometry writes nothing.
#include "nx/fast/rigid_smoothing.h"
#include "nx/fast/uniform_reads.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/shader/shader_record.h"
#include "tests/nx/nvn/draw/host_pool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace nx::fast {
namespace {

// Drives one uniform block read per draw through a replay state filled by hand, then compares the
// files and log lines it leaves with the memory they came from. One static memory block stands in
// for the guest's pool and holds the matrix, two candidate meshes and the texture coordinates at
// fixed offsets. The mesh row, the shader key, the frame stamps and the buffers, attributes and
// streams must all be in place before the read, because the call itself names no vertex buffer.
constexpr std::string_view kKey = "7e57a0000000c3d1";
constexpr uint64_t kBlock = 0x1000, kChain = 0x2000, kUv = 0x8000, kOther = 0xa000;
constexpr uint64_t kChainBytes = 36 * 90, kUvBytes = 8 * 90;

// The regions are laid out by offset and must not run into each other; the last one, kOther, ends
// at 0xa000 + 3240 = 0xaca8, well inside the 0x10000 bytes.
alignas(4096) uint8_t g_memory[1 << 16];

void stamps(uint64_t& frame, nx::pace::PacingWord& word) {
    frame = 5;
    word = nx::pace::make_pacing_word(3, 0x3f000000, true); // a fast frame: the full path runs
}

// The key and digest as the game's rows hold them, computed here on their own.
uint64_t fnv(const uint8_t* bytes, size_t n, uint64_t h) {
    // The start value is the caller's, so the same loop gives both the mesh key and the digest in
    // the row, each from its own start.
    for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
    return h;
}
uint64_t key_of(const uint8_t* bytes, size_t n, uint32_t stride) {
    // At most the first 64 bytes enter the key, followed by the stride as one more step. Meshes
    // with the same opening bytes and stride would share a key, which is why the row also carries
    // a digest over every byte.
    return (fnv(bytes, std::min<size_t>(n, 64), 0x14650fb0739d0383ull) ^ stride) * 0x100000001b3ull;
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

// Counts occurrences anywhere in the text, not whole lines, so a bare prefix such as
// CHAIN_GEOMETRY counts its line for any mesh.
size_t count(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

TEST(ChainDump, FirstReadOfAChainMeshWritesItsBytesAndLinesOnce) {
    // Files left by an earlier run would satisfy the comparisons below even if nothing were
    // written now.
    std::filesystem::remove_all("logs");
    const uint64_t gpu = nx::test::install_host_pool(0x7300000000, g_memory);
    // The three fills use different steps and starts, so a dump taken from the wrong region cannot
    // match the expected bytes.
    for (uint64_t i = 0; i < kChainBytes; ++i) g_memory[kChain + i] = uint8_t(i * 7 + 1);
    for (uint64_t i = 0; i < kUvBytes; ++i) g_memory[kUv + i] = uint8_t(i * 3 + 2);
    for (uint64_t i = 0; i < kChainBytes; ++i) g_memory[kOther + i] = uint8_t(i * 5 + 9);
    const float m[16] = {1, 0, 0, 4, 0, 1, 0, 5, 0, 0, 1, 6, 0, 0, 0, 1};
    std::memcpy(g_memory + kBlock, m, sizeof m);

    const uint64_t chain = key_of(g_memory + kChain, kChainBytes, 36);
    const uint64_t other = key_of(g_memory + kOther, kChainBytes, 36);
    const ChainMeshRow row{chain, kChainBytes,
                           fnv(g_memory + kChain, kChainBytes, 0xcbf29ce484222325ull)};
    add_chain_mesh_rows({&row, 1});
    const std::string_view keys[] = {kKey};
    add_rigid_shader_keys(keys);
    set_replay_stamps_for_testing(&stamps);
    nx::nvn::object_thread_state().replay_serial = 1;
    nx::nvn::object_thread_state().replay_mark = 1;

    nx::nvn::ShaderRecord shader;
    shader.key = std::string(kKey);
    shader.stage = nx::nvn::ShaderStage::vertex;
    nx::nvn::ShaderBinding binding;
    binding.role = nx::nvn::BindingKind::uniform_block;
    binding.cbuf = 3;
    binding.slot = 0;
    nx::nvn::ReplayState& state = nx::nvn::replay_state();
    state.uniform[0][0] = {gpu + kBlock, 64};
    state.vertex_buffers[1] = {gpu + kUv, kUvBytes};
    // Position on stream 0 (stride 36), texture coordinates on stream 1 (stride 8).
    const uint32_t attributes[2][3] = {{0x25, 0, 0}, {0x1d, 0, 1}};
    const uint32_t streams[2][2] = {{36, 0}, {8, 0}};
    state.vertex_attributes.assign(reinterpret_cast<const uint8_t*>(attributes),
                                   reinterpret_cast<const uint8_t*>(attributes) +
                                       sizeof attributes);
    state.vertex_streams.assign(reinterpret_cast<const uint8_t*>(streams),
                                reinterpret_cast<const uint8_t*>(streams) + sizeof streams);

    ::testing::internal::CaptureStderr();
    uint8_t out[64];
    // The repeated kChain shows that a second read of the same mesh writes and logs nothing more.
    // kOther has the same size and stride but a key without a row, so only its bytes set it apart.
    for (uint64_t vertices : {kChain, kChain, kOther}) {
        state.vertex_buffers[0] = {gpu + vertices, kChainBytes};
        ASSERT_TRUE(read_uniform_block_for_draw(&shader, binding, 0, out));
    }
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(file_bytes("logs/chain-geometry-" + hex(chain) + ".bin"),
              std::string(reinterpret_cast<const char*>(g_memory + kChain), kChainBytes));
    EXPECT_EQ(file_bytes("logs/chain-uv-" + hex(chain) + ".bin"),
              std::string(reinterpret_cast<const char*>(g_memory + kUv), kUvBytes));
    // The sizes are 36 * 90 = 3240 and 8 * 90 = 720. Formats are logged in hexadecimal without a
    // prefix, so attribute 0x25 appears as 25.
    const std::string lines[] = {"CHAIN_GEOMETRY geometry=" + hex(chain) +
                                     " bytes=3240 stride=36\n",
                                 "CHAIN_UV geometry=" + hex(chain) + " bytes=720 stride=8\n",
                                 "CHAIN_ATTRIBUTE location=0 stream=0 offset=0 format=25\n",
                                 "CHAIN_ATTRIBUTE location=1 stream=1 offset=0 format=1d\n"};
    for (const std::string& line : lines) EXPECT_EQ(count(log, line), 1u) << line << log;
    EXPECT_FALSE(std::filesystem::exists("logs/chain-geometry-" + hex(other) + ".bin"))
        << "not a chain mesh";
    EXPECT_EQ(count(log, "CHAIN_GEOMETRY"), 1u) << log;
}

} // namespace
} // namespace nx::fast
