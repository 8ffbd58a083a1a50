// Appending one command to the list a command buffer is recording. Every
// recording entry ends here; the record and payload are copied before it
// returns, so callers build them on their stack.
#pragma once

#include "nx/nvn/cmd/cmd.h"

#include <cstdint>

namespace nx::nvn {

class CommandBuffer;

// Returns the command buffer that received the command, or null when the
// address names no live command buffer (the command is dropped and counted).
CommandBuffer* record_command(uint64_t command_buffer, const Cmd& cmd, const void* payload,
                              uint64_t payload_size);

// The same for a command without payload, made in the list's own storage
// rather than on the caller's stack: `fill` sets the fields of the zeroed
// command, which the producers then see as record_command's would.
using CommandFill = void (*)(Cmd& cmd, const void* arguments);
CommandBuffer* record_filled_command(uint64_t command_buffer, CommandFill fill,
                                     const void* arguments);

// The producers of typed packets see each command, in this order, before it
// is stored; each may replace the payload it is given. Null: not installed.
using ProducerHook = void (*)(Cmd& cmd, const void*& payload, uint64_t& payload_size);
struct ProducerHooks {
    ProducerHook raster;
    ProducerHook clear;
    ProducerHook topology_vertex_input;
    ProducerHook fixed_pipeline;
    ProducerHook target;
};
void set_producer_hooks(const ProducerHooks& hooks);

// Commands whose depth/stencil clear packet was already built by their
// recorder, so the clear producer left them alone.
uint64_t prebuilt_clear_packets();

} // namespace nx::nvn
