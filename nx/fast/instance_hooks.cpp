#include "nx/fast/instance_hooks.h"

#include <atomic>
#include <mutex>

namespace nx::fast {

namespace {

struct Recorder {
    std::mutex lock;
    InstancePathRecord calls{};
    std::atomic<int> flush_answer{0};
};

// Guest threads call in while static destructors run: never destroyed.
Recorder& recorder() {
    static Recorder* const r = new Recorder;
    return *r;
}

template <typename Note> void record(Note note) {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> hold(r.lock);
    note(r.calls);
}

} // namespace

void instance_object_reset(uint64_t model) {
    record([&](InstancePathRecord& c) {
        ++c.object_reset;
        c.last_model = model;
    });
}

void instance_rigid_draw(uint64_t mesh, uint32_t slot, uint64_t address) {
    record([&](InstancePathRecord& c) {
        ++c.rigid_draw;
        c.last_mesh = mesh;
        c.last_slot = slot;
        c.last_address = address;
    });
}

void instance_model_begin(uint64_t address) {
    record([&](InstancePathRecord& c) {
        ++c.model_begin;
        c.last_address = address;
    });
}

void instance_constants(uint64_t source, uint64_t key, uint64_t offset) {
    record([&](InstancePathRecord& c) {
        ++c.constants;
        c.last_source = source;
        c.last_key = key;
        c.last_address = offset;
    });
}

void instance_draw(uint64_t key, uint64_t base) {
    record([&](InstancePathRecord& c) {
        ++c.draw;
        c.last_key = key;
        c.last_base = base;
    });
}

int instance_flush() {
    record([](InstancePathRecord& c) { ++c.flush; });
    return recorder().flush_answer.load(std::memory_order_relaxed);
}

InstancePathRecord instance_path_calls() {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.calls;
}

void set_instance_flush_answer_for_testing(int answer) {
    recorder().flush_answer.store(answer != 0 ? 1 : 0, std::memory_order_relaxed);
}

} // namespace nx::fast
