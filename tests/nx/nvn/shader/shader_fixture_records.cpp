#include "tests/nx/nvn/shader/shader_fixtures.h"

#include <gtest/gtest.h>

#include <deque>

namespace nx::nvn::test {

ShaderRecord* fixture_shader(const std::string& name, ShaderStage stage, const std::string& key) {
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

} // namespace nx::nvn::test
