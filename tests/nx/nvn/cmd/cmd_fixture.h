// Small helpers of the command-layer tests: fresh command buffers at unique
// guest addresses, commands in one line, and ended lists by handle.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/command_handles.h"
#include "nx/nvn/cmd/record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

namespace nx::nvn::test {

// Each call names a guest address no other test uses.
inline uint64_t fresh_address() {
    static std::atomic<uint64_t> next{0x1100000000};
    return next.fetch_add(0x1000);
}

inline uint64_t new_command_buffer() {
    const uint64_t a = fresh_address();
    initialize_command_buffer(a);
    return a;
}

inline Cmd command(CmdOp op, uint64_t a0 = 0) {
    Cmd c{};
    c.op = static_cast<uint8_t>(op);
    c.a0 = a0;
    return c;
}

inline CmdListRef end_and_peek(uint64_t cb) {
    return peek_cmd_list(end_recording(cb, 0));
}

} // namespace nx::nvn::test
