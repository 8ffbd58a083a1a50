// The vertex input descriptions of glslang-built vertex shaders in a minimal
// graphics pipeline on the software driver: every case must leave the
// validation layer's log clean, which a second description at one location
// or an array input described at its first location only would not.
#include "shader_fixtures.h"

#include "nx/nvn/shader/vertex_input.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace nx::nvn;

// The caller owns the module and destroys it. On failure the result is a null handle and the test
// is marked as failed, but it goes on.
VkShaderModule module_of(const std::vector<uint32_t>& words) {
    auto info = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    // Vulkan wants the code size in bytes, while the vector counts 32-bit words.
    info.codeSize = words.size() * 4;
    info.pCode = words.data();
    VkShaderModule m = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateShaderModule(vk_device(), &info, nullptr, &m), VK_SUCCESS);
    return m;
}

// A pipeline of the vertex shader, a white fragment shader and the
// descriptions; true when the driver made it.
bool make_pipeline(VkShaderModule vs, VkShaderModule fs,
                   const std::vector<VkVertexInputAttributeDescription>& attributes,
                   const std::vector<VkVertexInputBindingDescription>& bindings) {
    VkPipelineShaderStageCreateInfo stages[2] = {};
    for (auto& s : stages) s.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vs;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fs;
    stages[1].pName = "main";
    // The part under test. Everything else in this function is fixed, so that a message from the
    // validation layer points to these descriptions or to the shader's inputs.
    auto input = vk_struct<VkPipelineVertexInputStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    input.vertexAttributeDescriptionCount = uint32_t(attributes.size());
    input.pVertexAttributeDescriptions = attributes.data();
    input.vertexBindingDescriptionCount = uint32_t(bindings.size());
    input.pVertexBindingDescriptions = bindings.data();
    auto assembly = vk_struct<VkPipelineInputAssemblyStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    auto viewport = vk_struct<VkPipelineViewportStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    // Only the counts are given. The viewport and scissor themselves are dynamic state, declared
    // below, so their pointers may stay null.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    auto raster = vk_struct<VkPipelineRasterizationStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    raster.lineWidth = 1.0f;
    auto multisample = vk_struct<VkPipelineMultisampleStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState attachment{};
    attachment.colorWriteMask = 0xF;
    auto blend = vk_struct<VkPipelineColorBlendStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    blend.attachmentCount = 1;
    blend.pAttachments = &attachment;
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    auto dynamic = vk_struct<VkPipelineDynamicStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    const VkFormat color = VK_FORMAT_R8G8B8A8_UNORM;
    // The pipeline is made for dynamic rendering: there is no render pass, and the colour format
    // is passed through pNext instead. Its one attachment has to match the attachment count of the
    // blend state.
    auto rendering =
        vk_struct<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &color;
    auto layout_info =
        vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    VkPipelineLayout layout = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreatePipelineLayout(vk_device(), &layout_info, nullptr, &layout), VK_SUCCESS);
    auto info =
        vk_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // The create info points at the local structures above, so they all have to stay alive until
    // this call returns.
    const VkResult r =
        vkCreateGraphicsPipelines(vk_device(), VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    // Nothing is drawn: creating the pipeline is the whole test. It is destroyed at once, and its
    // layout after it.
    if (pipeline) vkDestroyPipeline(vk_device(), pipeline, nullptr);
    vkDestroyPipelineLayout(vk_device(), layout, nullptr);
    return r == VK_SUCCESS;
}

// Builds the guest state from two short lists. Attributes are stored in the order given, whereas a
// stream goes to the index named by its own binding: {2, 16, 0} fills streams[2] and leaves 0 and
// 1 at their defaults.
GuestVertexState state_of(std::initializer_list<GuestVertexAttribute> attributes,
                          std::initializer_list<GuestVertexStream> streams) {
    GuestVertexState s;
    s.attribute_count = uint32_t(attributes.size());
    uint32_t i = 0;
    for (const GuestVertexAttribute& a : attributes) s.attributes[i++] = a;
    for (const GuestVertexStream& st : streams) s.streams[st.binding] = st;
    // The count covers all sixteen bindings, not just the listed ones, so an attribute may name a
    // stream such as 15 that the case leaves at its defaults.
    s.stream_count = 16;
    return s;
}

// Four 32-bit floats take 16 bytes, which is why a second attribute in the same stream starts at
// offset 16 and the stride is then 32.
constexpr uint32_t rgba32f = VK_FORMAT_R32G32B32A32_SFLOAT;

TEST(VertexInputPipelines, EveryCaseMakesAValidPipeline) {
    set_window_handle_source(nullptr);
    // Held to the end of the test, so no other user of the mutex can work with the device between
    // a case's calls and its look at the log.
    std::lock_guard hold(vulkan_mutex());
    ASSERT_TRUE(create_vulkan_device());
    // Without a configured log the list of errors would be empty whatever the driver was given,
    // and the cases would pass without proving anything.
    ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
    // The two counts are the expected sizes of the results, not of the guest state. In the first
    // case one guest attribute yields two descriptions and two bindings, because the input at
    // location 5 has to be described even though the guest does not feed it.
    struct Case {
        const char* name;
        const char* shader;
        GuestVertexState state;
        size_t attributes, bindings;
    };
    const Case cases[] = {
        {"a gap: 5 unfed", "vertex_input_gap", state_of({{0, 2, rgba32f, 0}}, {{2, 16, 0}}), 2, 2},
        {"stream 15", "vertex_input_pair",
         state_of({{0, 0, rgba32f, 0}, {1, 15, rgba32f, 16}}, {{0, 32, 0}}), 2, 2},
        {"format 0", "vertex_input_pair",
         state_of({{0, 0, rgba32f, 0}, {1, 0, 0, 16}}, {{0, 32, 1}}), 2, 2},
        {"split by component", "vertex_input_components",
         state_of({{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, rgba32f, 0}}, {{0, 16, 0}}), 1, 1},
        {"array", "vertex_input_array",
         state_of({{0, 0, 0, 0}, {1, 0, rgba32f, 0}, {2, 0, rgba32f, 16}}, {{0, 32, 0}}), 3, 2},
    };
    // One fragment module serves all cases, so it is made before the loop and destroyed after it.
    const VkShaderModule fs = module_of(test::fixture_words("vertex_input_white"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShaderRecord vs;
        vs.words = test::fixture_words(c.shader);
        ASSERT_FALSE(vs.words.empty());
        std::string error;
        // The descriptions are made from the record, so it has to be reflected first. A failure
        // here ends the test, since the counts below would mean nothing.
        ASSERT_TRUE(ReflectSpirv(vs.words.data(), vs.words.size(), vs.reflection, error)) << error;
        std::vector<VkVertexInputAttributeDescription> attributes;
        std::vector<VkVertexInputBindingDescription> bindings;
        vertex_input_descriptions(c.state, &vs, attributes, bindings);
        EXPECT_EQ(attributes.size(), c.attributes);
        EXPECT_EQ(bindings.size(), c.bindings);
        const VkShaderModule module = module_of(vs.words);
        EXPECT_TRUE(make_pipeline(module, fs, attributes, bindings));
        // Vulkan allows a shader module to be destroyed as soon as the pipeline has been created
        // from it.
        vkDestroyShaderModule(vk_device(), module, nullptr);
        // Read after the pipeline and the module are gone, so messages about destroying them are
        // charged to this case too.
        const std::vector<std::string> errors = nx::test::take_validation_errors();
        // The message is evaluated only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
    vkDestroyShaderModule(vk_device(), fs, nullptr);
}

} // namespace
