/*
 * Answers whether a shader is in scope from an address-indexed cache and runs the test only on a
 * miss. With the two-way switch on, the entry a miss displaces moves to the second way, so two
 * shaders sharing a slot can both stay cached. Replacing the test empties both ways, since stored
 * answers came from the old one.
 */
#include "nx/nvn/draw/draw_services.h"

#include "nx/nvn/draw/template_switches.h"
#include "nx/nvn/shader/shader_record.h"

namespace nx::nvn {
namespace {

struct ScopeEntry {
    const ShaderRecord* record = nullptr;
    bool value = false;
    bool filled = false;
};
struct ScopeCache {
    ScopeEntry way1[256];
    ScopeEntry way2[256];
    bool (*test)(const ShaderRecord*) = nullptr;
};
ScopeCache& scope_cache() {
    static ScopeCache cache;
    return cache;
}

} // namespace

bool shader_scope_cached(const ShaderRecord* shader) {
    if (!shader) return true;
    ScopeCache& c = scope_cache();
    const uintptr_t a = reinterpret_cast<uintptr_t>(shader);
    // Address 0x12340 gives 0x34 ^ 0x12 = slot 0x26.
    const size_t index = ((a >> 4) ^ (a >> 12)) & 0xFF;
    ScopeEntry& one = c.way1[index];
    if (one.filled && one.record == shader) return one.value;
    if (shader_scope_two_way()) {
        ScopeEntry& two = c.way2[index];
        if (two.filled && two.record == shader) return two.value;
        two = one;
    }
    const bool value = c.test ? c.test(shader) : shader_is_read_only_graphics(shader);
    one = {shader, value, true};
    return value;
}

namespace testing {
void set_shader_scope_test(bool (*test)(const ShaderRecord*)) {
    ScopeCache& c = scope_cache();
    c = ScopeCache{};
    c.test = test;
}
} // namespace testing

} // namespace nx::nvn
