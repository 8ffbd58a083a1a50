/*
 * Puts the guest regions at their host addresses and supplies the register and page-query helpers
 * of the kernel-call tests. ensure_guest_space has to run before a test relies on the heap or
 * alias base, because it fills both in guest_memory(). Its outcome is kept in a static, so a
 * failed first try is not repeated and fails later callers too.
 */
#include "svc_test_space.h"

#include "nx/core/address_space.h"
#include "nx/core/guest_layout.h"
#include "nx/core/guest_memory.h"
#include "nx/core/svc.h"

#include <gtest/gtest.h>

#include <cstring>

#include <windows.h>

namespace nx::test {

void ensure_guest_space() {
    static const bool ready = [] {
        bool ok = reserve_stack_region() && commit_main_tls_page();
        unsigned long error = 0;
        // The call stands before "&& ok" so that the heap is reserved even when an earlier step
        // failed.
        ok = reserve_heap(false, &error) && ok;
        GuestMemoryState& memory = guest_memory();
        memory.heap_base = layout::kHeapBase;
        memory.alias_base = reserve_alias_region();
        return ok && memory.alias_base != 0;
    }();
    ASSERT_TRUE(ready) << "guest address space could not be reserved";
}

bool reserve_alias_candidate(uint64_t base) {
    if (guest_memory().alias_base == base) return true;
    MEMORY_BASIC_INFORMATION info{};
    VirtualQuery(at(base), &info, sizeof info);
    // A region already reserved from this base counts as success, since reserving it again would
    // fail.
    if (info.State == MEM_RESERVE && info.AllocationBase == at(base)) return true;
    return VirtualAlloc(at(base), layout::kAliasSize, MEM_RESERVE, PAGE_NOACCESS) == at(base);
}

GuestContext make_context(uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3) {
    GuestContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.x[0] = x0;
    ctx.x[1] = x1;
    ctx.x[2] = x2;
    ctx.x[3] = x3;
    ctx.exclusive_address = kNoExclusive;
    return ctx;
}

GuestContext call_svc(uint32_t number, const GuestContext& ctx) {
    GuestContext copy = ctx;
    handle_svc(&copy, number, 0x7000001000);
    return copy;
}

unsigned long host_state(uint64_t address) {
    MEMORY_BASIC_INFORMATION info{};
    VirtualQuery(at(address), &info, sizeof info);
    return info.State;
}

unsigned long host_protect(uint64_t address) {
    MEMORY_BASIC_INFORMATION info{};
    VirtualQuery(at(address), &info, sizeof info);
    return info.Protect;
}

} // namespace nx::test
