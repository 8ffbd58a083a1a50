#include "nx/nvn/diag/fs_swap_skip.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/shader/shader_cache.h"
#include "nx/nvn/shader/shader_record.h"

#include <algorithm>
#include <string>

namespace nx::nvn {
namespace {

// switch NX_SWAP_FS [off]: "KEY=KEY": draws with the first fragment shader use the second instead;
// turns off block-draw batching.
const std::string& swap_text() {
    static const std::string* const text =
        new std::string(nx::env::value("NX_SWAP_FS").value_or(""));
    return *text;
}

// switch NX_SKIP_FS [off]: Fragment shader keys whose draws are skipped; turns off block-draw
// batching.
const std::string& skip_text() {
    static const std::string* const text =
        new std::string(nx::env::value("NX_SKIP_FS").value_or(""));
    return *text;
}

} // namespace

bool fs_swap_or_skip_set() {
    static const bool set = nx::env::present("NX_SWAP_FS") || nx::env::present("NX_SKIP_FS");
    return set;
}

bool apply_fs_swap_and_skip(const std::vector<const ShaderRecord*>*& stages,
                            const ShaderRecord*& fragment,
                            std::vector<const ShaderRecord*>& scratch) {
    const std::string& swap = swap_text();
    if (swap.size() >= 18 && fragment && fragment->key.size() == 16 &&
        swap.compare(0, 16, fragment->key) == 0) {
        if (const ShaderRecord* replacement = find_shader_by_key(swap.substr(17))) {
            if (stages != &scratch) scratch = *stages;
            std::replace(scratch.begin(), scratch.end(), fragment, replacement);
            stages = &scratch;
            fragment = replacement;
        }
    }
    const std::string& skip = skip_text();
    if (skip.empty() || !fragment) return true;
    const std::string& key = fragment->key;
    if (key.size() > skip.size()) return true;
    if (key.empty()) return false;
    return skip.find(key) == std::string::npos;
}

} // namespace nx::nvn
