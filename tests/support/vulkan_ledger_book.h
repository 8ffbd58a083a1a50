// Between the ledger and its generated wrappers: what a wrapper reports and
// the table the ledger installs them from.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"
#include "tests/support/vulkan_ledger_wrappers.h"

#include <cstdint>

namespace nx::test::ledger {

struct Wrapper {
    const char* name;
    PFN_vkVoidFunction* real; // the driver's command, filled at resolution
    PFN_vkVoidFunction counted;
};

extern const char* const kTypeNames[kTypeCount];
extern const Wrapper kWrappers[kWrapperCount];

// `parent` is the pool an allocated object belongs to (0: none).
void created(Type type, uint64_t handle, uint64_t parent);
void released(Type type, uint64_t handle);
// Every live object of `type` whose pool is `parent`.
void released_members(Type type, uint64_t parent);

} // namespace nx::test::ledger
