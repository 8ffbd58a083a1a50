#include "nx/fast/uniform_reads.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/shader/shader_reflection.h"

#include <atomic>
#include <cstring>

namespace nx::fast {

namespace {

std::atomic<BoundUniformReader> g_reader{nullptr};
std::atomic<ComputeWriteQuery> g_compute_writes{nullptr};
const bool hooks_counted =
    nx::census::hook("nx/fast", "set_bound_uniform_reader", g_reader) &&
    nx::census::hook("nx/fast", "set_uniform_compute_write_query", g_compute_writes);

bool bound_block(const nx::nvn::ShaderBinding& binding, uint32_t stage_index, const void** host,
                 uint64_t* length) {
    *host = nullptr;
    *length = 0;
    const BoundUniformReader reader = g_reader.load(std::memory_order_acquire);
    if (!reader || binding.slot < 0) return false;
    return reader(stage_index, static_cast<uint32_t>(binding.slot), host, length) && *host;
}

} // namespace

void set_bound_uniform_reader(BoundUniformReader reader) {
    g_reader.store(reader, std::memory_order_release);
}

void set_uniform_compute_write_query(ComputeWriteQuery query) {
    g_compute_writes.store(query, std::memory_order_release);
}

bool small_clean_uniform_block(const nx::nvn::ShaderBinding& binding, uint32_t stage_index,
                               const void** host, uint64_t* length) {
    if (!bound_block(binding, stage_index, host, length)) {
        *host = nullptr;
        *length = 0;
        return true;
    }
    if (*length > 256) return false;
    const ComputeWriteQuery written = g_compute_writes.load(std::memory_order_acquire);
    return !(written && written(*host, *length));
}

bool read_uniform_block_for_draw(const nx::nvn::ShaderRecord*,
                                 const nx::nvn::ShaderBinding& binding, uint32_t stage_index,
                                 uint8_t* destination64) {
    const void* host = nullptr;
    uint64_t length = 0;
    if (!bound_block(binding, stage_index, &host, &length) || length != 64) return false;
    std::memcpy(destination64, host, 64);
    return true;
}

} // namespace nx::fast
