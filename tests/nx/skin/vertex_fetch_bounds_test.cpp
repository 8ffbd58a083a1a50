// The vertex fetch check: the range a draw fetches against each bound stream,
// the offending attribute reported at its cadence, and the draws it leaves
// alone.
#include "nx/skin/vertex_fetch_bounds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nx::nvn::replay {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Stream 0: position (16 bytes at 0) and colour (16 bytes at 16), stride 32,
// 4 vertices bound (128 bytes). Stream 1: one 16-byte value per instance.
struct Fixture {
    VertexFetchAttribute attributes[3] = {{0, 46, 0, 0, 16}, {1, 46, 16, 0, 16}, {2, 46, 0, 1, 16}};
    VertexFetchStream streams[2] = {{32, 0, 0x10000, 128, true}, {16, 1, 0x20000, 32, true}};
    VertexFetchDraw draw() {
        VertexFetchDraw d{};
        d.vertex_key = "1111111111111111";
        d.fragment_key = nullptr;
        d.attributes = attributes;
        d.attribute_count = 3;
        d.streams = streams;
        d.stream_count = 2;
        d.used_streams = 3;
        d.instance_count = 1;
        return d;
    }
};

TEST(VertexFetchBounds, FetchesAreCheckedAgainstTheirStreams) {
    struct Case {
        const char* what;
        uint64_t first, count;
        uint32_t first_instance, instances;
        bool found;
        uint32_t location;
        uint64_t needs;
    };
    const Case cases[] = {
        {"all four vertices", 0, 4, 0, 1, false, 0, 0},
        {"a fifth vertex: the position", 1, 4, 0, 1, true, 0, 4 * 32 + 16},
        {"no vertices", 7, 0, 0, 1, false, 0, 0},
        {"two instances fit stream 1", 0, 4, 0, 2, false, 0, 0},
        {"a third instance does not", 0, 4, 1, 2, true, 2, 2 * 16 + 16},
    };
    for (const Case& c : cases) {
        Fixture f;
        VertexFetchDraw d = f.draw();
        d.first_vertex = c.first;
        d.count = c.count;
        d.first_instance = c.first_instance;
        d.instance_count = c.instances;
        CaptureStderr();
        const VertexFetchFinding r = check_vertex_fetch_bounds(d, true);
        GetCapturedStderr();
        EXPECT_EQ(r.found, c.found) << c.what;
        if (!c.found) continue;
        EXPECT_EQ(r.location, c.location) << c.what;
        EXPECT_EQ(r.needs, c.needs) << c.what;
    }
}

TEST(VertexFetchBounds, IndicesGiveTheRangeWithoutRestartValues) {
    Fixture f;
    VertexFetchDraw d = f.draw();
    d.indexed = true;
    d.index_bytes = 2;
    const std::vector<uint16_t> indices = {2, 0xFFFF, 1, 3};
    d.index_host = indices.data();
    d.count = indices.size();
    CaptureStderr();
    EXPECT_FALSE(check_vertex_fetch_bounds(d, true).found);
    d.base_vertex = 1; // vertices 2..4
    VertexFetchFinding r = check_vertex_fetch_bounds(d, true);
    GetCapturedStderr();
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.first_vertex, 2u);
    EXPECT_EQ(r.last_vertex, 4u);

    // Only restart values, or indices not mapped: nothing to check.
    const std::vector<uint16_t> restarts = {0xFFFF, 0xFFFF};
    d.index_host = restarts.data();
    d.count = restarts.size();
    EXPECT_FALSE(check_vertex_fetch_bounds(d, true).found);
    d.index_host = nullptr;
    EXPECT_FALSE(check_vertex_fetch_bounds(d, true).found);
}

TEST(VertexFetchBounds, AnUnmappedOrUnusedStream) {
    Fixture f;
    VertexFetchDraw d = f.draw();
    d.count = 1;
    f.streams[1].mapped = false; // bound 0: the instance attribute offends
    CaptureStderr();
    VertexFetchFinding r = check_vertex_fetch_bounds(d, true);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.stream, 1u);
    EXPECT_EQ(r.bound, 0u);
    d.used_streams = 1; // the draw did not bind stream 1
    EXPECT_FALSE(check_vertex_fetch_bounds(d, true).found);
    GetCapturedStderr();
}

// The line names the pair and the attribute; it comes at counts 1, 2, 3, 4,
// 8, ... of its key, and the draw count runs on.
TEST(VertexFetchBounds, TheReportComesAtItsCadence) {
    Fixture f;
    VertexFetchDraw d = f.draw();
    d.vertex_key = "aaaaaaaaaaaaaaaa";
    d.fragment_key = "bbbbbbbbbbbbbbbb";
    d.first_vertex = 4;
    d.count = 1;
    std::vector<int> printed;
    std::string first;
    for (int k = 1; k <= 9; ++k) {
        CaptureStderr();
        check_vertex_fetch_bounds(d, true);
        const std::string log = GetCapturedStderr();
        if (!log.empty()) printed.push_back(k);
        if (k == 1) first = log;
    }
    EXPECT_EQ(printed, (std::vector<int>{1, 2, 3, 4, 8}));
    EXPECT_NE(first.find("; #1 of vs aaaaaaaaaaaaaaaa fs bbbbbbbbbbbbbbbb): stream 0 loc 0 fmt "
                         "0x2e off 0 stride 32 div 0, vertices 4..4 instances ..0, needs 144 "
                         "bytes, bound 128 at 10000 (copied 128)\n"),
              std::string::npos)
        << first;
    EXPECT_EQ(first.rfind("nvn: vertex fetch past the bound range (", 0), 0u) << first;
}

} // namespace
} // namespace nx::nvn::replay
