/*
 * Answers questions about texture views and state objects, either through an installed replacement
 * or through the guest driver's own getter. Both public calls pass through call(), which prefers
 * the replacement and otherwise uses the driver function of that family. That function resolves
 * the getter's address by name and then answers it. The replacement pointers are shared by all
 * threads, and driver_scratch picks its page from the same pointers.
 */
#include "nx/nvn/resources/driver_getters.h"

#include "nx/nvn/entry/driver_proc.h"
#include "nx/nvn/entry/driver_switches.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "nx/nvn/entry/native_getters.h"
#include "nx/nvn/entry/state_getters.h"

#include <atomic>
#include <cstring>

namespace nx::nvn {

namespace {

std::atomic<DriverGetterCall> texture_view_call{nullptr};
std::atomic<DriverGetterCall> state_call{nullptr};
std::atomic<DriverScratch> scratch_call{nullptr};

uint64_t call(const std::atomic<DriverGetterCall>& getter, CPU& cpu, uint32_t kind,
              std::initializer_list<uint64_t> arguments, DriverGetterCall driver) {
    // Loaded once into a local, so the pointer that is tested is also the one called, even if
    // set_driver_getters runs meanwhile.
    DriverGetterCall f = getter.load(std::memory_order_acquire);
    if (!f) f = driver;
    uint64_t result = 0;
    if (!f(cpu, kind, arguments.begin(), arguments.size(), &result)) return 0;
    return result;
}

bool driver_texture_view(CPU& cpu, uint32_t kind, const uint64_t* a, size_t count,
                         uint64_t* result) {
    // The kind indexes the getter table and a[0] and a[1] are read without a further check, so
    // both limits are tested first.
    if (kind >= kTextureViewKinds || count < 2) return false;
    const uint64_t address = resolve_driver_proc(cpu, kTextureViewGetters[kind].name);
    if (!address) return false;
    const int mode = native_texture_view_mode();
    const int compound = compound_view_mode();
    // Tried in order: compound, single native getter, guest code. Mode 0 turns off both native
    // routes whatever the compound mode is, and a native route that returns false falls through to
    // the next.
    if (mode != 0 && compound != 0 &&
        native_compound_view_prefix(&cpu, kind, address, a[0], a[1], compound == 2, result))
        return true;
    if (mode != 0 && native_texture_view_getter(&cpu, kind, address, a[0], a[1], mode == 2, result))
        return true;
    // The guest call gets five arguments, with zeros for those not given: two arguments become
    // a[0], a[1], 0, 0, 0.
    std::initializer_list<uint64_t> arguments = {a[0], a[1], count > 2 ? a[2] : 0,
                                                 count > 3 ? a[3] : 0, count > 4 ? a[4] : 0};
    *result = call_guest_u64(cpu, address, arguments);
    return true;
}

bool driver_state(CPU& cpu, uint32_t kind, const uint64_t* a, size_t count, uint64_t* result) {
    if (kind >= kPackedStateKinds) return false;
    const uint64_t address = resolve_driver_proc(cpu, kPackedStateGetters[kind].name);
    if (!address) return false;
    // The native getter checks the argument count, so pass exactly the call's.
    switch (count) {
    case 1:
        *result = call_state_getter(cpu, kind, address, {a[0]});
        return true;
    case 2:
        *result = call_state_getter(cpu, kind, address, {a[0], a[1]});
        return true;
    case 3:
        *result = call_state_getter(cpu, kind, address, {a[0], a[1], a[2]});
        return true;
    case 4:
        *result = call_state_getter(cpu, kind, address, {a[0], a[1], a[2], a[3]});
        return true;
    case 5:
        *result = call_state_getter(cpu, kind, address, {a[0], a[1], a[2], a[3], a[4]});
        return true;
    case 6:
        *result = call_state_getter(cpu, kind, address, {a[0], a[1], a[2], a[3], a[4], a[5]});
        return true;
    default:
        return false;
    }
}

} // namespace

void set_driver_getters(const DriverGetters& getters) {
    texture_view_call.store(getters.texture_view, std::memory_order_release);
    state_call.store(getters.state, std::memory_order_release);
    scratch_call.store(getters.scratch, std::memory_order_release);
}

uint64_t call_texture_view_getter(CPU& cpu, uint32_t kind,
                                  std::initializer_list<uint64_t> arguments) {
    return call(texture_view_call, cpu, kind, arguments, &driver_texture_view);
}

uint64_t call_state_object_getter(CPU& cpu, uint32_t kind,
                                  std::initializer_list<uint64_t> arguments) {
    return call(state_call, cpu, kind, arguments, &driver_state);
}

// When a getter is replaced but the scratch is not, the guest page is not asked for and `fallback`
// must hold at least `size` bytes.
uint8_t* driver_scratch(CPU& cpu, size_t size, uint8_t* fallback) {
    uint8_t* page;
    if (const DriverScratch f = scratch_call.load(std::memory_order_acquire))
        page = static_cast<uint8_t*>(f(cpu, size));
    else if (texture_view_call.load(std::memory_order_acquire) ||
             state_call.load(std::memory_order_acquire))
        page = fallback;
    else
        page = static_cast<uint8_t*>(guest_scratch(cpu, size));
    std::memset(page, 0, size);
    return page;
}

} // namespace nx::nvn
