// Environment switches of the Vulkan context, the upload buffer, the replay
// queue and the passes' render-pass objects (which device creation reads).
// Each is read once, on first use, unless it says otherwise.
#pragma once

#include <optional>
#include <string>

namespace nx::nvn {

// NX_GPU, read at device creation: the GPU to use (a type word, an index or
// part of its name); nullopt when unset or empty.
std::optional<std::string> gpu_switch();

// NX_DESCRIPTOR_BUFFER begins with "1": descriptor buffers are considered.
bool descriptor_buffer_requested();

// NX_RING_CACHED: the upload buffer prefers host-cached memory unless the
// value is set and does not begin with "1".
bool ring_cached_requested();

// NX_REPLAY_THREAD begins with "1": jobs run on the replay thread.
bool replay_thread_requested();

// NX_RENDER_PASS_OBJECTS begins with "1": render-pass and framebuffer objects
// instead of dynamic rendering. Says so once when on.
bool render_pass_objects_mode();

} // namespace nx::nvn
