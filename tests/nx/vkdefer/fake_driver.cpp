/*
 * Keeps one process-wide log of driver calls behind a mutex, together with a result and a blocked
 * mark per command name. An entry gets a FakeCall from begin_call, stamped with the thread and the
 * executor lock, and hands it to end_call, which logs it, wakes the waiters, sleeps while the name
 * is blocked and then looks up the result. Tests steer and read the same state from other threads.
 */
#include "tests/nx/vkdefer/fake_driver.h"

#include "nx/vkdefer/layer.h"

#include <windows.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace nx::vkdefer::fake {
namespace {

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<FakeCall> log;
    std::map<std::string, int32_t> results;
    std::set<std::string> blocked;
    std::map<std::string, int> entered;
};

State& state() {
    static State* s = new State; // outlives threads that still call at exit
    return *s;
}

} // namespace

std::vector<FakeCall> log() {
    std::lock_guard lock(state().mutex);
    return state().log;
}

void clear_log() {
    std::lock_guard lock(state().mutex);
    state().log.clear();
}

// Takes the mutex through log() alone, because a std::mutex must not be locked twice by one
// thread.
std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const FakeCall& c : log()) out.push_back(c.name);
    return out;
}

void set_result(const char* name, int32_t result) {
    std::lock_guard lock(state().mutex);
    state().results[name] = result;
}

void block(const char* name) {
    std::lock_guard lock(state().mutex);
    state().blocked.insert(name);
    state().entered[name] = 0; // wait_until_entered waits for a call made from now on
}

void wait_until_entered(const char* name) {
    std::unique_lock lock(state().mutex);
    state().changed.wait(lock, [&] { return state().entered[name] > 0; });
}

void release(const char* name) {
    std::lock_guard lock(state().mutex);
    state().blocked.erase(name);
    state().changed.notify_all();
}

FakeCall begin_call(const char* name) {
    FakeCall call;
    call.name = name;
    call.thread = GetCurrentThreadId();
    if (const DeferralRing* ring = deferral_ring())
        call.executor = ring->executor_lock.load(std::memory_order_acquire);
    return call;
}

int32_t end_call(FakeCall call) {
    std::unique_lock lock(state().mutex);
    State& s = state();
    // Copied first, as the call is moved into the log on the next line.
    const std::string name = call.name;
    s.log.push_back(std::move(call));
    ++s.entered[name];
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return !s.blocked.count(name); });
    // Looked up after the wait, so a result set while the call was blocked still applies.
    const auto it = s.results.find(name);
    return it == s.results.end() ? 0 : it->second;
}

} // namespace nx::vkdefer::fake
