#include "nx/plat/bench_pad.h"

#include "nx/core/private_mapping.h"
#include "nx/plat/window_switches.h"

#include <cwchar>
#include <mutex>
#include <vector>

namespace nx::plat {

namespace {

struct BenchPadMapping {
    HANDLE mapping = nullptr;
    BenchPadBlock* block = nullptr;
};

// Another local process must not be able to drive both players or open the
// developer picker: the block grants access to the current user alone.
BenchPadMapping create_mapping() {
    wchar_t name[64];
    bench_pad_name(GetCurrentProcessId(), name, 64);
    const PrivateMapping m = create_private_mapping(name, sizeof(BenchPadBlock));
    return {m.mapping, static_cast<BenchPadBlock*>(m.view)};
}

const BenchPadMapping& mapping() {
    static const BenchPadMapping m = create_mapping();
    return m;
}

} // namespace

void bench_pad_name(DWORD process_id, wchar_t* out, size_t capacity) {
    std::swprintf(out, capacity, L"Local\\VorelinBenchPad-%lu", process_id);
}

BenchPadBlock* bench_pad_block() {
    return mapping().block;
}

HANDLE bench_pad_mapping() {
    return mapping().mapping;
}

bool bench_pad_active(const BenchPadBlock& b) {
    if (background_mode()) return true;
    if (bench_load(b.held_key) || bench_load(b.pad1_buttons) || bench_load(b.pad1_layout) ||
        bench_load(b.pad2_buttons) || bench_load(b.pad2_present))
        return true;
    for (const int32_t& axis : b.pad1_axes)
        if (bench_load(axis)) return true;
    return false;
}

} // namespace nx::plat
