// The tower mode's node trace, with its path taken from the environment of
// the run: the record layout, the bound per climber and frame, the bound of
// the run, and a path that cannot be opened.
#include "nx/pace/tower_mode.h"

#include "nx/core/env_switch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using namespace nx::pace;

struct Record {
    uint64_t frame, word, actor, model, parent, node, kind_variant;
    float current[16], output[16];
};
static_assert(sizeof(Record) == 184);

std::vector<char> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TowerTrace, RecordsAreBoundedPerClimberFrameAndRun) {
    const auto path = nx::env::value("VORELIN_TRACE_ZIKKAR_NODES");
    ASSERT_TRUE(path && !path->empty());
    const bool unopenable = path->find("no-such-directory") != std::string::npos;
    const TowerSnapshot a{0x7100001000, 0x7100002000,  0x7100003000, 0x7100004000,
                          0x7100005000, {5, 30, 1, 0}, 249};
    TowerSnapshot b = a;
    b.actor = 0x7100011000;
    float current[16], output[16];
    for (int i = 0; i < 16; ++i) current[i] = float(i), output[i] = float(100 + i);

    // Six nodes of each climber in frame 7: four of each are kept.
    for (uint64_t n = 0; n < 6; ++n) {
        trace_zikkar_node(7, 0x0000000380000000ull, a, 0x7200000000 + n, current, output);
        trace_zikkar_node(7, 0x0000000380000000ull, b, 0x7300000000 + n, current, output);
    }
    // Then one record per frame until past the run's bound.
    for (uint64_t f = 8; f < 8 + kTowerTraceRecordLimit; ++f)
        trace_zikkar_node(f, 0, a, 0x7400000000, current, output);

    const std::vector<char> bytes = read_all(*path);
    if (unopenable) {
        EXPECT_TRUE(bytes.empty());
        return;
    }
    ASSERT_EQ(bytes.size(), kTowerTraceRecordLimit * 184) << "18,400,000 bytes and no more";
    std::vector<Record> r(bytes.size() / sizeof(Record));
    std::memcpy(r.data(), bytes.data(), bytes.size());
    int of_a = 0, of_b = 0;
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(r[i].frame, 7u);
        of_a += r[i].actor == a.actor;
        of_b += r[i].actor == b.actor;
    }
    EXPECT_EQ(of_a, 4);
    EXPECT_EQ(of_b, 4);
    EXPECT_EQ(r[0].word, 0x0000000380000000ull);
    EXPECT_EQ(r[0].model, a.model);
    EXPECT_EQ(r[0].parent, a.parent);
    EXPECT_EQ(r[0].node, 0x7200000000u);
    EXPECT_EQ(r[0].kind_variant, (uint64_t{5} << 32) | 30);
    EXPECT_EQ(std::memcmp(r[0].current, current, 64), 0);
    EXPECT_EQ(std::memcmp(r[0].output, output, 64), 0);
    EXPECT_EQ(r[8].frame, 8u);
    EXPECT_EQ(r.back().frame, 8 + kTowerTraceRecordLimit - 8 - 1);
}

} // namespace
