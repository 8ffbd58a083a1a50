// Fragment-shader swap and skip by key. The switches are read once per
// process: each test is run under the settings it names (see diag.cmake), and
// passes trivially in the runs whose settings it does not expect.
#include "nx/core/env_switch.h"
#include "nx/nvn/diag/fs_swap_skip.h"
#include "nx/nvn/shader/shader_cache.h"
#include "nx/nvn/shader/shader_record.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

constexpr const char* kVertex = "0000000000000001";
constexpr const char* kOld = "aaaaaaaaaaaaaaaa";
constexpr const char* kNew = "bbbbbbbbbbbbbbbb";
constexpr const char* kOther = "cccccccccccccccc";

// Records the cache serves by key, as if the game had loaded them.
const ShaderRecord* loaded(const char* key) {
    ShaderCache& cache = shader_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto& slot = cache.records[key];
    if (!slot) {
        slot = std::make_unique<ShaderRecord>();
        slot->key = key;
    }
    return slot.get();
}

struct Draw {
    std::vector<const ShaderRecord*> bound;
    const std::vector<const ShaderRecord*>* stages = &bound;
    const ShaderRecord* fragment;
    std::vector<const ShaderRecord*> scratch;
    explicit Draw(const char* fs) : fragment(fs ? loaded(fs) : nullptr) {
        bound = {loaded(kVertex), fragment, fragment};
    }
    bool apply() { return apply_fs_swap_and_skip(stages, fragment, scratch); }
};

std::string env(const char* name) {
    return nx::env::value(name).value_or("<unset>");
}

TEST(FsSwapSkip, WithNeitherSwitchNothingChanges) {
    if (env("NX_SWAP_FS") != "<unset>" || env("NX_SKIP_FS") != "<unset>") GTEST_SKIP();
    Draw d(kOld);
    EXPECT_TRUE(d.apply());
    EXPECT_EQ(d.stages, &d.bound);
    EXPECT_FALSE(fs_swap_or_skip_set());
}

// NX_SWAP_FS=aaa…=bbb…, NX_SKIP_FS=x aaa… zzcccc…zz
TEST(FsSwapSkip, ASwapReplacesEveryOccurrenceForThisDrawAndSkipTestsTheReplacement) {
    if (env("NX_SWAP_FS") != std::string(kOld) + "=" + kNew) GTEST_SKIP();
    loaded(kNew);
    Draw d(kOld);
    EXPECT_TRUE(d.apply()); // the skip list names only the replaced key
    EXPECT_EQ(d.fragment->key, kNew);
    ASSERT_EQ(d.stages, &d.scratch);
    EXPECT_EQ(d.scratch[1]->key, kNew);
    EXPECT_EQ(d.scratch[2]->key, kNew);
    EXPECT_EQ(d.bound[1]->key, kOld); // the bound list is untouched
    // A key inside a longer token of the skip text still matches.
    Draw other(kOther);
    EXPECT_FALSE(other.apply());
    Draw none(nullptr);
    EXPECT_TRUE(none.apply());
    EXPECT_TRUE(fs_swap_or_skip_set());
}

// NX_SWAP_FS of 17 characters, or an upper-case key, or a replacement not
// loaded: no swap.
TEST(FsSwapSkip, ShortUpperCaseOrUnloadedSwapsChangeNothing) {
    const std::string swap = env("NX_SWAP_FS");
    if (swap == "<unset>" || swap == std::string(kOld) + "=" + kNew) GTEST_SKIP();
    Draw d(kOld);
    EXPECT_TRUE(d.apply());
    EXPECT_EQ(d.stages, &d.bound);
    EXPECT_EQ(d.fragment->key, kOld);
}

// NX_SKIP_FS set empty: nothing is skipped.
TEST(FsSwapSkip, AnEmptySkipTextSkipsNothing) {
    if (env("NX_SKIP_FS") != "") GTEST_SKIP();
    Draw d(kOld);
    EXPECT_TRUE(d.apply());
}

} // namespace
} // namespace nx::nvn
