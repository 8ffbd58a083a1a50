// The motion fan-outs the generated code calls at fixed moments of the game's
// frame: each calls player 1's smoothing, the companion's, then the fast
// paths' handler, one after the other and never stopping early, since each
// feature decides alone whether the moment concerns it.
#include "nx/core/hook_census.h"
#include "nx/pace/actor_smoother.h"
#include "nx/pace/pace.h"
#include "nx/pace/tower_mode.h"

#include <atomic>

namespace nx::pace {

namespace {

// Set once from a static object of the fast paths, read by guest threads.
struct HandlerSlots {
    std::atomic<void (*)(uint64_t)> object_reset{nullptr};
    std::atomic<void (*)(uint64_t, uint32_t, uint64_t, uint32_t)> palette{nullptr};
    std::atomic<void (*)(uint64_t, uint32_t, uint64_t)> rigid{nullptr};
    std::atomic<void (*)(uint64_t)> model{nullptr};
    std::atomic<void (*)(uint64_t, uint64_t, uint64_t)> constants{nullptr};
    std::atomic<void (*)(uint64_t, uint64_t)> draw{nullptr};
    std::atomic<int (*)()> flush{nullptr};
};

HandlerSlots& handlers() {
    static HandlerSlots* const slots = new HandlerSlots;
    return *slots;
}

template <typename Slot> bool count_member(const char* name, const Slot& slot) {
    return nx::census::member("nx/pace", "set_motion_hook_handlers", "MotionHookHandlers", name,
                              slot);
}

const bool handlers_counted = [] {
    HandlerSlots& h = handlers();
    bool all = count_member("object_reset", h.object_reset);
    all &= count_member("palette", h.palette);
    all &= count_member("rigid", h.rigid);
    all &= count_member("model", h.model);
    all &= count_member("constants", h.constants);
    all &= count_member("draw", h.draw);
    all &= count_member("flush", h.flush);
    return all;
}();

template <typename Fn> Fn handler(const std::atomic<Fn>& slot) {
    return slot.load(std::memory_order_acquire);
}

} // namespace

void set_motion_hook_handlers(const MotionHookHandlers& table) {
    (void)handlers_counted;
    HandlerSlots& h = handlers();
    h.object_reset.store(table.object_reset, std::memory_order_release);
    h.palette.store(table.palette, std::memory_order_release);
    h.rigid.store(table.rigid, std::memory_order_release);
    h.model.store(table.model, std::memory_order_release);
    h.constants.store(table.constants, std::memory_order_release);
    h.draw.store(table.draw, std::memory_order_release);
    h.flush.store(table.flush, std::memory_order_release);
}

void motion_hooks_object_reset(uint64_t model) {
    c02_smoother().on_object_reset(model);
    c04_smoother().on_object_reset(model);
    if (const auto f = handler(handlers().object_reset)) f(model);
}

void motion_hooks_palette(uint64_t parent, uint32_t slot, uint64_t address, uint32_t count) {
    c02_smoother().on_palette(parent, slot, address, count);
    c04_smoother().on_palette(parent, slot, address, count);
    if (const auto f = handler(handlers().palette)) f(parent, slot, address, count);
}

void motion_hooks_rigid(uint64_t mesh, uint32_t slot, uint64_t address) {
    c02_smoother().on_rigid(mesh, slot, address);
    c04_smoother().on_rigid(mesh, slot, address);
    if (const auto f = handler(handlers().rigid)) f(mesh, slot, address);
}

// The tower mode's steps belong to player 1's and run first; its answers are
// ORed into player 1's.
void motion_hooks_model(uint64_t address) {
    tower_on_model(address);
    c02_smoother().on_model(address);
    c04_smoother().on_model(address);
    if (const auto f = handler(handlers().model)) f(address);
}

void motion_hooks_constants(uint64_t source, uint64_t key, uint64_t offset) {
    tower_on_constants(source, key, offset);
    c02_smoother().on_constants(source, key, offset);
    c04_smoother().on_constants(source, key, offset);
    if (const auto f = handler(handlers().constants)) f(source, key, offset);
}

void motion_hooks_draw(uint64_t key, uint64_t base) {
    tower_on_draw(key, base);
    c02_smoother().on_draw(key, base);
    c04_smoother().on_draw(key, base);
    if (const auto f = handler(handlers().draw)) f(key, base);
}

int motion_hooks_flush() {
    const int a = tower_rebind_needed() | c02_smoother().rebind_needed();
    const int b = c04_smoother().rebind_needed();
    int c = 0;
    if (const auto f = handler(handlers().flush)) c = f() != 0 ? 1 : 0;
    return (a | b | c) != 0 ? 1 : 0;
}

// The graphics layer asks on every recorded bind: the instances are looked up
// once, and each step answers normal frames without a lock. Outside short
// frames neither instance can own a bind, and one look at the thread's state
// serves both their stand-downs.
int motion_hooks_query(uint64_t buffer_address, uint64_t size) {
    static ActorSmoother& player = c02_smoother();
    static ActorSmoother& companion = c04_smoother();
    const int tower = tower_quiet() ? 0 : tower_query_owned_bind(buffer_address, size);
    if (!pacing_short_frame(pacing_word())) {
        PaceThreadState& mine = pace_thread_state();
        player.stand_down_outside_short_frames(mine);
        companion.stand_down_outside_short_frames(mine);
        return tower;
    }
    const int a = tower | player.query_owned_bind(buffer_address, size);
    const int b = companion.query_owned_bind(buffer_address, size);
    return (a | b) != 0 ? 1 : 0;
}

} // namespace nx::pace
