// Vertex input descriptions from the guest state and the vertex shader's
// inputs: a table of cases, each with the descriptions it must give.

#include "nx/nvn/shader/vertex_input.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

// Holds only the fields of a shader input that the cases vary. With the defaults, {5} means
// location 5, component 0, a single element.
struct Input {
    int32_t location;
    int32_t component = 0;
    uint32_t array_length = 1;
};

struct Case {
    const char* name;
    std::vector<Input> inputs;
    GuestVertexState state;
    const char* expected; // attributes "(location binding format offset)", then "| bindings"
};

// Attributes go in by their place in the list, so the index is the shader location and a gap needs
// a filler such as {0, 0, 0, 0}. Streams go in by their own binding number, so {{1, 12, 1}, {3,
// 16, 0}} fills slots 1 and 3 whatever their order.
GuestVertexState state_with(std::initializer_list<GuestVertexAttribute> attributes,
                            std::initializer_list<GuestVertexStream> streams) {
    GuestVertexState s;
    s.attribute_count = uint32_t(attributes.size());
    uint32_t i = 0;
    for (const GuestVertexAttribute& a : attributes) s.attributes[i++] = a;
    for (const GuestVertexStream& st : streams) s.streams[st.binding] = st;
    // Sixteen whatever the list holds, so bindings 0 to 15 all lie within the count and only the
    // attribute count differs between cases.
    s.stream_count = 16;
    return s;
}

// Attributes run together, then the separator is written even when both lists are empty: no inputs
// give " |", while one fed attribute gives "(0 2 103 8) | (2 24 0)".
std::string describe(const std::vector<VkVertexInputAttributeDescription>& attributes,
                     const std::vector<VkVertexInputBindingDescription>& bindings) {
    std::ostringstream out;
    for (const auto& a : attributes)
        out << "(" << a.location << " " << a.binding << " " << int(a.format) << " " << a.offset
            << ")";
    out << " |";
    for (const auto& b : bindings)
        out << " (" << b.binding << " " << b.stride << " " << int(b.inputRate) << ")";
    return out.str();
}

constexpr uint32_t rgba32f = VK_FORMAT_R32G32B32A32_SFLOAT; // 109
constexpr uint32_t rg32f = VK_FORMAT_R32G32_SFLOAT;         // 103

// An unfed location still gets a description: binding 15, format 109, offset 0. Binding 15 then
// comes last with stride 0 and instance rate, so each vertex reads the same bytes. In the array
// case, location 1 with three elements covers 1 to 3, but the state's attributes end at 2, so
// location 3 takes the fallback.
TEST(VertexInput, DescriptionsForEveryCoveredLocation) {
    const Case cases[] = {
        {"inputs at 0 and 5, only attribute 0 on, from stream 2",
         {{0}, {5}},
         state_with({{0, 2, rg32f, 8}}, {{2, 24, 0}}),
         "(0 2 103 8)(5 15 109 0) | (2 24 0) (15 0 1)"},
        {"attribute bound to stream 15 goes to the fallback",
         {{0}},
         state_with({{0, 15, rg32f, 0}}, {}),
         "(0 15 109 0) | (15 0 1)"},
        {"attribute with format 0 goes to the fallback",
         {{0}, {1}},
         state_with({{0, 0, 0, 0}, {1, 0, rgba32f, 16}}, {{0, 32, 0}}),
         "(0 15 109 0)(1 0 109 16) | (0 32 0) (15 0 1)"},
        {"location at or past the attribute count is unfed",
         {{1}},
         state_with({{0, 0, rg32f, 0}}, {{0, 8, 0}}),
         "(1 15 109 0) | (15 0 1)"},
        {"streams in binding order, each once, rates kept",
         {{0}, {1}, {2}},
         state_with({{0, 3, rg32f, 0}, {1, 1, rg32f, 4}, {2, 3, rg32f, 8}},
                    {{1, 12, 1}, {3, 16, 0}}),
         "(0 3 103 0)(1 1 103 4)(2 3 103 8) | (1 12 1) (3 16 0)"},
        {"split by component: one description for the location",
         {{2, 0}, {2, 2}},
         state_with({{0, 0, 0, 0}, {0, 0, 0, 0}, {2, 0, rgba32f, 0}}, {{0, 16, 0}}),
         "(2 0 109 0) | (0 16 0)"},
        {"an array covers one location per element",
         {{1, 0, 3}},
         state_with({{0, 0, 0, 0}, {1, 0, rgba32f, 0}, {2, 0, rgba32f, 16}}, {{0, 48, 0}}),
         "(1 0 109 0)(2 0 109 16)(3 15 109 0) | (0 48 0) (15 0 1)"},
        {"no inputs: nothing", {}, state_with({{0, 0, rg32f, 0}}, {{0, 8, 0}}), " |"},
    };
    for (const Case& c : cases) {
        ShaderRecord record;
        for (const Input& in : c.inputs) {
            ShaderInterfaceVar v;
            v.location = in.location;
            v.component = in.component;
            v.array_length = in.array_length;
            record.reflection.inputs.push_back(v);
        }
        // Fresh lists for each case, since the function appends to what it is given.
        std::vector<VkVertexInputAttributeDescription> attributes;
        std::vector<VkVertexInputBindingDescription> bindings;
        vertex_input_descriptions(c.state, &record, attributes, bindings);
        EXPECT_EQ(describe(attributes, bindings), c.expected) << c.name;
    }
}

// The element put in beforehand shows that a null record leaves the list alone: it is neither
// cleared nor given a fallback, although attribute 0 and its stream are filled in.
TEST(VertexInput, NoRecordAppendsNothingAndKeepsWhatIsThere) {
    GuestVertexState state = state_with({{0, 0, rg32f, 0}}, {{0, 8, 0}});
    std::vector<VkVertexInputAttributeDescription> attributes(1);
    std::vector<VkVertexInputBindingDescription> bindings;
    vertex_input_descriptions(state, nullptr, attributes, bindings);
    EXPECT_EQ(attributes.size(), 1u);
    EXPECT_TRUE(bindings.empty());
}

} // namespace
} // namespace nx::nvn
