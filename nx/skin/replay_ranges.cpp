#include "nx/skin/replay_ranges.h"

#include "nx/core/env_switch.h"
#include "nx/core/hook_census.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace nx::nvn::replay {

namespace {
std::atomic<RangeUpload> upload{nullptr};
const bool hook_counted = nx::census::hook("nx/skin", "set_range_upload", upload);
std::atomic<RangeCallObserver> observer{nullptr};

struct Written {
    uintptr_t begin, end;
};
std::mutex written_mutex;
// How many ranges are marked: with none (always, outside tests) a query
// takes no lock.
std::atomic<size_t> written_count{0};
std::vector<Written>& written() {
    static auto* const ranges = new std::vector<Written>;
    return *ranges;
}

void observe(const char* call, const void* source, uint64_t length) {
    if (const RangeCallObserver o = observer.load(std::memory_order_acquire))
        o(call, source, length);
}

RangeBinding upload_range(const void* source, uint64_t length, uint64_t padded,
                          uint64_t alignment) {
    const RangeUpload u = upload.load(std::memory_order_acquire);
    return u ? u(source, length, padded, alignment) : RangeBinding{};
}
} // namespace

void set_range_upload(RangeUpload u) {
    upload.store(u, std::memory_order_release);
}

void set_range_call_observer(RangeCallObserver o) {
    observer.store(o, std::memory_order_release);
}

RangeBinding bind_buffer_range(VkCommandBuffer, const void* source, uint64_t length,
                               uint64_t padded, uint64_t alignment) {
    observe("bind_buffer_range", source, length);
    return upload_range(source, length, padded, alignment);
}

RangeBinding resolve_range_for_graphics(VkCommandBuffer, const void* source, uint64_t length,
                                        uint64_t padded) {
    observe("resolve_range_for_graphics", source, length);
    return upload_range(source, length, padded, 256);
}

bool range_has_compute_writes(const void* source, uint64_t length) {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(source);
    const uintptr_t end = begin + length < begin ? UINTPTR_MAX : begin + length;
    if (written_count.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(written_mutex);
    for (const Written& w : written())
        if (begin < w.end && w.begin < end) return true;
    return false;
}

void note_buffer_update(const void* host, uint64_t length) {
    observe("note_buffer_update", host, length);
    if (!host || length == 0 || !range_has_compute_writes(host, length)) return;
    static std::atomic<uint32_t> lines{0};
    if (lines.fetch_add(1, std::memory_order_relaxed) < 16)
        std::fprintf(stderr,
                     "nvn: guest write into a compute-written range (%llu bytes): lost at "
                     "write-back\n",
                     static_cast<unsigned long long>(length));
}

void note_graphics_storage_write(const void* source, uint64_t length) {
    observe("note_graphics_storage_write", source, length);
}

bool skin_output_memo_hit(const void*, uint32_t) {
    return false;
}

const void* substitute_known_uniforms_4160_1792(const void* source, uint64_t length,
                                                const ShaderRecord*) {
    observe("substitute_known_uniforms_4160_1792", source, length);
    return source;
}

const void* substitute_known_uniforms_192(const void* source, uint64_t length,
                                          const ShaderRecord*) {
    observe("substitute_known_uniforms_192", source, length);
    return source;
}

const void* substitute_known_uniforms_1280_960(const void* source, uint64_t length,
                                               const ShaderRecord*) {
    observe("substitute_known_uniforms_1280_960", source, length);
    return source;
}

bool compute_separate_enabled() {
    static const bool on = nx::env::present("NX_COMPUTE_SEPARATE");
    return on;
}

void mark_compute_written(const void* source, uint64_t length) {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(source);
    std::lock_guard lock(written_mutex);
    written().push_back({begin, begin + length});
    written_count.store(written().size(), std::memory_order_release);
}

void clear_compute_written() {
    std::lock_guard lock(written_mutex);
    written().clear();
    written_count.store(0, std::memory_order_release);
}

} // namespace nx::nvn::replay
