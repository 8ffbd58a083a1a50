#pragma once
// A fresh folder under the temporary path for one test, removed with all it
// holds afterwards, and whole-file helpers for fixtures.

#include "tests/support/scratch_folder.h"

namespace nx::hle::testing {

class ScratchFolder : public nx::test::ScratchFolder {
public:
    ScratchFolder() : nx::test::ScratchFolder(L"fs-test") {}
};

using nx::test::file_exists;
using nx::test::read_file;
using nx::test::write_file;

} // namespace nx::hle::testing
