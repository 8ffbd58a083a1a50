#pragma once
// A fresh folder under the temporary path for one test, removed afterwards
// (read-only attributes included).

#include "tests/support/scratch_folder.h"

#include <string>

namespace nx::settings::testing {

class TestFolder : public nx::test::ScratchFolder {
public:
    TestFolder() : nx::test::ScratchFolder(L"settings-test") {}
};

// Whole-file helpers for fixtures.
inline void write_bytes(const std::wstring& path, const std::string& bytes) {
    nx::test::write_file(path, bytes);
}
inline std::string read_bytes(const std::wstring& path) {
    return nx::test::read_file(path);
}

} // namespace nx::settings::testing
