/*
 * Turns a compiled fixture into a ShaderRecord that lives as long as the process. The sampling
 * variant builds on the plain one and then overwrites the role and slot of the first reflected
 * binding.
 */
#include "tests/nx/nvn/shader/shader_fixtures.h"

#include <gtest/gtest.h>

#include <deque>

namespace nx::nvn::test {

ShaderRecord* fixture_shader(const std::string& name, ShaderStage stage, const std::string& key) {
    // A deque leaves earlier elements in place as it grows, so pointers already returned stay
    // valid.
    static std::deque<ShaderRecord> records;
    ShaderRecord& r = records.emplace_back();
    r.key = key;
    r.stage = stage;
    r.words = fixture_words(name);
    std::string error;
    EXPECT_TRUE(ReflectSpirv(r.words.data(), r.words.size(), r.reflection, error)) << error;
    r.complete = true;
    return &r;
}

ShaderRecord* sampling_fixture_shader(const std::string& name, ShaderStage stage,
                                      const std::string& key) {
    ShaderRecord* r = fixture_shader(name, stage, key);
    EXPECT_EQ(r->reflection.bindings.size(), 1u);
    if (!r->reflection.bindings.empty()) {
        r->reflection.bindings[0].role = BindingKind::sampler_binding;
        r->reflection.bindings[0].slot = 0;
    }
    return r;
}

} // namespace nx::nvn::test
