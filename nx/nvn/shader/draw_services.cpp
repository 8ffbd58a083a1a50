/*
 * Answers a yes-or-no question about a shader through a small direct-mapped cache, and gathers
 * trace letters in a growing buffer for each thread. The cache is one static object without a
 * lock. The letter buffers hang on a TLS slot that is allocated once, on first use; appending
 * creates the buffer and taking the text empties it but keeps its capacity.
 */
#include "nx/nvn/shader/draw_services.h"

#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/shader/template_switches.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <type_traits>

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

// The sequence string of one thread: plain bytes, released with the thread.
struct SeqBuffer {
    char* data;
    size_t size, capacity;
};
static_assert(std::is_trivially_destructible_v<SeqBuffer>);

DWORD seq_tls = TLS_OUT_OF_INDEXES;
DWORD seq_fls = FLS_OUT_OF_INDEXES;
INIT_ONCE seq_once = INIT_ONCE_STATIC_INIT;

void WINAPI release_seq(void* value) {
    auto* b = static_cast<SeqBuffer*>(value);
    if (!b) return;
    // The slot is cleared before the memory is freed, so a later lookup on this thread cannot find
    // the dead buffer.
    if (TlsGetValue(seq_tls) == b) TlsSetValue(seq_tls, nullptr);
    std::free(b->data);
    std::free(b);
}

BOOL CALLBACK allocate_seq_slots(PINIT_ONCE, PVOID, PVOID*) {
    seq_tls = TlsAlloc();
    // Returning FALSE leaves the one-time initialisation undone, so the next call tries again.
    if (seq_tls == TLS_OUT_OF_INDEXES) return FALSE;
    seq_fls = FlsAlloc(release_seq);
    return TRUE;
}

SeqBuffer* thread_seq(bool create) {
    if (!InitOnceExecuteOnce(&seq_once, allocate_seq_slots, nullptr, nullptr)) return nullptr;
    if (auto* b = static_cast<SeqBuffer*>(TlsGetValue(seq_tls))) return b;
    if (!create) return nullptr;
    auto* b = static_cast<SeqBuffer*>(std::calloc(1, sizeof(SeqBuffer)));
    if (!b || !TlsSetValue(seq_tls, b)) fatal_graphics_error("Graphics memory allocation failed");
    // Lookups read the TLS slot; the FLS slot is there for its callback, which Windows runs when
    // the thread exits.
    if (seq_fls != FLS_OUT_OF_INDEXES && !IsThreadAFiber()) FlsSetValue(seq_fls, b);
    return b;
}

} // namespace

bool shader_scope_cached(const ShaderRecord* shader) {
    if (!shader) return true;
    ScopeCache& c = scope_cache();
    const uintptr_t a = reinterpret_cast<uintptr_t>(shader);
    // The low four address bits are dropped: 0x12340 gives 0x1234 ^ 0x12 = 0x1226, so index 0x26.
    const size_t index = ((a >> 4) ^ (a >> 12)) & 0xFF;
    ScopeEntry& one = c.way1[index];
    if (one.filled && one.record == shader) return one.value;
    if (shader_scope_two_way()) {
        ScopeEntry& two = c.way2[index];
        if (two.filled && two.record == shader) return two.value;
        // The entry about to be replaced moves to the second way, so two shaders sharing an index
        // can both stay cached.
        two = one;
    }
    const bool value = c.test ? c.test(shader) : shader_is_read_only_graphics(shader);
    one = {shader, value, true};
    return value;
}

void trace_seq_append(char letter) {
    if (trace_seq_level() < 1) return;
    SeqBuffer* b = thread_seq(true);
    if (!b) return;
    if (b->size == b->capacity) {
        // Capacity runs 256, 512, 1024 and so on; realloc of the initial null pointer acts as
        // malloc.
        const size_t grown = b->capacity ? b->capacity * 2 : 256;
        auto* p = static_cast<char*>(std::realloc(b->data, grown));
        if (!p) fatal_graphics_error("Graphics memory allocation failed");
        b->data = p;
        b->capacity = grown;
    }
    b->data[b->size++] = letter;
}

std::string take_trace_seq() {
    SeqBuffer* b = thread_seq(false);
    if (!b || b->size == 0) return {};
    std::string text(b->data, b->size);
    b->size = 0;
    return text;
}

namespace testing {
void set_shader_scope_test(bool (*test)(const ShaderRecord*)) {
    ScopeCache& c = scope_cache();
    c = ScopeCache{};
    c.test = test;
}
} // namespace testing

} // namespace nx::nvn
