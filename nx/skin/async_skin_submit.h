// Handing a recognised skin to the asynchronous skin workers: the checks a
// dispatch must pass, the compute-written range its output goes to, and the
// join a range's readers and writers make first. Replay thread only.
#pragma once

#include "nx/skin/async_skin_job.h"
#include "nx/skin/destination_shadows.h"

#include <cstdint>
#include <optional>
#include <string>

namespace nx::nvn::replay {

// VORELIN_ASYNC_CPU_SKIN is exactly "1"; read once.
bool async_cpu_skin_enabled();
bool parse_async_cpu_skin(const std::optional<std::string>& value);
// In place of the environment for the rest of the process: tests.
void set_async_cpu_skin_for_testing(bool on);

// True when the job was accepted: the destination's range entry now holds
// its output and the job. False leaves no entry and queues nothing; the
// caller skins on its own path.
bool submit_async_skin_job(uint8_t* destination, uint64_t destination_size,
                           const uint8_t* source_bytes, uint64_t source_size,
                           uint64_t source_address, const uint8_t* palette_bytes,
                           uint64_t palette_size, uint32_t vertex_count, uint32_t palette_count,
                           bool tangents, ShadowRecord existing);

} // namespace nx::nvn::replay
