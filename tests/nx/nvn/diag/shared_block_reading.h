// The renderer's shared blocks read the way an outside tool reads them: by
// shared_block_reader, a process of its own, named after this process.
#pragma once

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace nx::test {

// The reader's line for "capture" or "audit" (see shared_block_reader.cpp).
inline std::string read_shared_block(const char* kind) {
    ChildOptions options;
    options.output = ChildOutput::capture_stdout;
    const ChildResult r = run_child((executable_folder() / "shared_block_reader.exe").wstring(),
                                    std::wstring(kind, kind + std::strlen(kind)) + L" " +
                                        std::to_wstring(GetCurrentProcessId()),
                                    options);
    EXPECT_EQ(r.exit_code, 0u);
    return r.output;
}

// The audit block's eleven counters as the reader saw them, from submits at
// offset 64 to queue latency at 144; empty when the block is absent.
inline std::vector<uint64_t> read_audit_words() {
    const std::string line = read_shared_block("audit");
    const size_t at = line.find(" words ");
    if (at == std::string::npos) return {};
    std::istringstream in(line.substr(at + 7));
    std::vector<uint64_t> words;
    for (uint64_t w; in >> w;) words.push_back(w);
    EXPECT_EQ(words.size(), 11u) << line;
    return words;
}

// Index of an audit word in read_audit_words' answer.
constexpr size_t audit_index(uint32_t offset) {
    return (offset - 64) / 8;
}

} // namespace nx::test
