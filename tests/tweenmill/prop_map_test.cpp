/*
 * Checks how a PropMap stores values of several kinds under string keys and reads them back. A
 * table of reads runs against one small sample map and pins the value and error code of each,
 * while the separate tests cover replacing and appending, pointer stability, raw bytes, copying
 * and node ownership. Ownership is measured from outside the map, through a node's reference
 * count, the live node count and the recording source's freed counter, each against a starting
 * value. A recording source must outlive its node, because freeing the node updates it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/tweenmill/test_support.h"
#include "tweenmill/live_counts.h"
#include "tweenmill/node.h"
#include "tweenmill/prop_map.h"

namespace tweenmill {
namespace {

// A map with one element of each kind plus a three-element integer array.
PropMap sample_map(const Ref<Node>& node) {
    PropMap m;
    m.append_int("i", 42);
    m.append_float("f", 2.5);
    m.append_data("d", "hello");
    // The map takes one reference of its own here, so the caller's Ref stays valid and the count
    // rises by one.
    m.append_node("n", node);
    m.append_int("a", 1);
    m.append_int("a", 2);
    m.append_int("a", 3);
    return m;
}

enum class Getter { Int, Float, Data, DataSize, Node };

struct ReadCase {
    const char* name;
    Getter getter;
    const char* key;
    int32_t index;
    int32_t error;
    // Expected results of different kinds share this double; the small integers used here are
    // exact in it, so they can be compared with plain equality. A failing read expects 0.
    double value; // integer, float or data-size result; 1 for a non-null pointer
};

class PropMapReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PropMapReads, ReturnTheValueOrZeroWithError1) {
    const ReadCase& c = GetParam();
    testing::RecordingSource source;
    Ref<Node> node = testing::make_recording_source(source, 4);
    PropMap m = sample_map(node);
    // Neither 0 nor 1, so a getter that leaves the error output unwritten fails the comparison
    // below.
    int32_t error = -7;
    double got = 0;
    switch (c.getter) {
    case Getter::Int:
        got = double(m.get_int(c.key, c.index, &error));
        break;
    case Getter::Float:
        got = m.get_float(c.key, c.index, &error);
        break;
    case Getter::Data:
        // The pointer is reduced to 1 or 0 to fit the table's value; the bytes themselves are
        // checked in other tests.
        got = m.get_data(c.key, c.index, &error) != nullptr;
        break;
    case Getter::DataSize:
        got = m.get_data_size(c.key, c.index, &error);
        break;
    case Getter::Node: {
        Node* n = m.get_node(c.key, c.index, &error);
        got = n != nullptr;
        if (n) {
            EXPECT_EQ(n, node.get());
            ref_release(n); // a read hands out its own reference
        }
        break;
    }
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(got, c.value);
}

// Conversion goes one way: integer 42 reads as float 42.0, but float 2.5 read as an integer gives
// 0 with error 1. Indexes start at 0, so index 2 of "a" gives 3 and index 3 fails. GoogleTest
// needs the case names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PropMapReads,
    ::testing::Values(ReadCase{"int", Getter::Int, "i", 0, 0, 42},
                      ReadCase{"int_as_float", Getter::Float, "i", 0, 0, 42.0},
                      ReadCase{"float", Getter::Float, "f", 0, 0, 2.5},
                      ReadCase{"float_as_int", Getter::Int, "f", 0, 1, 0},
                      ReadCase{"index_past_single", Getter::Int, "i", 1, 1, 0},
                      ReadCase{"negative_index", Getter::Int, "a", -1, 1, 0},
                      ReadCase{"array_element", Getter::Int, "a", 2, 0, 3},
                      ReadCase{"array_past_end", Getter::Int, "a", 3, 1, 0},
                      ReadCase{"missing_key", Getter::Int, "zz", 0, 1, 0},
                      ReadCase{"key_prefix_is_other_key", Getter::Int, "", 0, 1, 0},
                      ReadCase{"data", Getter::Data, "d", 0, 0, 1},
                      ReadCase{"data_size_without_nul", Getter::DataSize, "d", 0, 0, 5},
                      ReadCase{"data_of_int", Getter::Data, "i", 0, 1, 0},
                      ReadCase{"size_of_int", Getter::DataSize, "i", 0, 1, 0},
                      ReadCase{"node", Getter::Node, "n", 0, 0, 1},
                      ReadCase{"node_of_data", Getter::Node, "d", 0, 1, 0},
                      ReadCase{"float_of_node", Getter::Float, "n", 0, 1, 0}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(PropMap, ReadsWithoutAnErrorOutputStillFailSoftly) {
    PropMap m;
    EXPECT_EQ(m.get_int("x", 0, nullptr), 0);
    EXPECT_EQ(m.get_data("x", 0, nullptr), nullptr);
    EXPECT_EQ(m.get_node("x", 0, nullptr), nullptr);
    // Only a finite result is required here; the table pins the exact 0 for failed float reads.
    EXPECT_TRUE(std::isfinite(m.get_float("x", 0, nullptr)));
}

TEST(PropMap, SetIntReplacesOrAppends) {
    PropMap m;
    m.append_int("k", 1);
    m.append_data("other", "x");
    m.append_int("k", 2);
    m.append_int("k", 3);
    // Flag 0 drops all three elements of "k", not just the first, and leaves the single value 9.
    EXPECT_EQ(m.set_int("k", 9, 0), 0);
    EXPECT_EQ(m.count("k"), 1);
    EXPECT_EQ(m.get_int("k", 0, nullptr), 9);
    // "k" was added first, so finding "other" in front shows that the old entry was removed and
    // the new one placed behind it.
    EXPECT_EQ(m.entries().front().key, "other");

    EXPECT_EQ(m.set_int("k", 10, 1), 0);
    EXPECT_EQ(m.count("k"), 2);
    EXPECT_EQ(m.get_int("k", 1, nullptr), 10);
    // Any non-zero flag keeps the elements.
    m.set_int("k", 11, 2);
    EXPECT_EQ(m.count("k"), 3);

    // Appending to a key of another kind is reported, and still appends.
    EXPECT_EQ(m.set_int("other", 5, 1), 1);
    EXPECT_EQ(m.count("other"), 2);
    // Replacing ignores the old kind: both the text and the integer 5 go, and the call reports 0.
    EXPECT_EQ(m.set_int("other", 6, 0), 0);
    EXPECT_EQ(m.count("other"), 1);
}

TEST(PropMap, DataPointersSurviveLaterAppends) {
    PropMap m;
    m.append_data("d", "short");
    const char* p = m.get_data("d", 0, nullptr);
    // A hundred appends give the map's storage reason to grow. A short text held inside an entry
    // that moves would change its address, and the pointer taken above would dangle.
    for (int i = 0; i < 100; ++i) m.append_int("x", i);
    EXPECT_EQ(m.get_data("d", 0, nullptr), p);
    EXPECT_STREQ(p, "short");
}

TEST(PropMap, DataKeepsEmbeddedBytesAndItsLength) {
    PropMap m;
    const char bytes[] = {'a', '\0', 'b'};
    // The length is passed explicitly because the array has a zero byte in the middle and no
    // terminator; measuring it as a C string would stop after one byte.
    m.append_data("raw", bytes, sizeof bytes);
    int32_t error = -1;
    EXPECT_EQ(m.get_data_size("raw", 0, &error), 3);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(std::memcmp(m.get_data("raw", 0, nullptr), bytes, 3), 0);
}

TEST(PropMap, CopiesTakeTheirOwnNodeReferencesAndErrorText) {
    testing::RecordingSource source;
    Ref<Node> node = testing::make_recording_source(source, 4);
    const int64_t refs = node->ref_count();
    {
        PropMap m = sample_map(node);
        EXPECT_EQ(node->ref_count(), refs + 1);
        m.set_error("broken");
        PropMap copy = m;
        EXPECT_EQ(node->ref_count(), refs + 2);
        EXPECT_STREQ(copy.error(), "broken");
        // Different addresses show that the copy owns its text, so replacing the error in m below
        // cannot change or free what the copy returns.
        EXPECT_NE(copy.error(), m.error());
        EXPECT_NE(copy.get_data("d", 0, nullptr), m.get_data("d", 0, nullptr));
        EXPECT_STREQ(copy.get_data("d", 0, nullptr), "hello");
        m.set_error("replaced");
        EXPECT_STREQ(m.error(), "replaced");
        EXPECT_STREQ(copy.error(), "broken");
    }
    // Both maps are gone by now, and each must have given back exactly the one reference it took.
    EXPECT_EQ(node->ref_count(), refs);
    EXPECT_EQ(PropMap().error(), nullptr);
}

TEST(PropMap, TheLastReferenceInAMapTearsTheNodeDown) {
    testing::RecordingSource source;
    const int64_t nodes = live_counts().nodes;
    {
        PropMap m;
        // The Ref is a temporary that ends with this statement, which leaves the map as the only
        // owner.
        m.append_node("clip", testing::make_recording_source(source, 4));
        EXPECT_EQ(live_counts().nodes, nodes + 1);
        m.set_int("clip", 0, 0); // replacing the key drops the node
        EXPECT_EQ(source.freed.load(), 1);
    }
    EXPECT_EQ(live_counts().nodes, nodes);
}

} // namespace
} // namespace tweenmill
