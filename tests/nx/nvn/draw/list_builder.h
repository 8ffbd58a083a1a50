// The command lists the device submission tests replay: commands and their
// payloads appended in order, the list's mark taken when it is done so that
// it sees every object made so far.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/resources/object_marks.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nx::nvn::test {

inline Cmd command(CmdOp op) {
    Cmd c{};
    c.op = static_cast<uint8_t>(op);
    return c;
}

struct ListBuilder {
    CmdListRef list = std::make_shared<CmdList>();
    ListBuilder& add(const Cmd& c) {
        list->commands.push_back(c);
        return *this;
    }
    ListBuilder& add(Cmd c, const void* payload, size_t size) {
        c.payload_index = static_cast<uint32_t>(list->payloads.size());
        const auto* bytes = static_cast<const uint8_t*>(payload);
        list->payloads.emplace_back(bytes, bytes + size);
        return add(c);
    }
    CmdListRef done() {
        list->mark = current_mark();
        return list;
    }
};

} // namespace nx::nvn::test
