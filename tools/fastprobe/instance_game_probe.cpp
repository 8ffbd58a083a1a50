/*
 * Drives the instance and motion hooks through a small made-up game world, one script step at a
 * time. InstanceGame::step returns nullopt for an op it doesn't know, and builds the World on the
 * first one it does. Groups have to be made before other steps can name their members; those steps
 * then edit guest memory in place or make a call on a numbered game thread. Each such thread is a
 * real host thread that keeps its own capture, and the script waits for every job, so steps never
 * overlap. Many answers end with the state counters, which show what the step changed.
 */
#include "tools/fastprobe/instance_game_probe.h"

#include "nx/fast/fast_paths.h"
#include "nx/fast/instance_hooks.h"
#include "nx/pace/actor_smoother.h"
#include "tests/nx/fast/instance_world.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace nx::probe {

namespace {

// kBuffer is a base: game thread n works on kBuffer + n, so two threads never name the same
// buffer. The constants call writes at kBufferOffset, the draw call passes kDrawOffset, and bind
// asks about their sum, 0x10200.
constexpr uint64_t kBuffer = 0x7200000000;
constexpr uint64_t kBufferOffset = 0x200;
constexpr uint64_t kDrawOffset = 0x10000;

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

bool number(const std::string& word, uint64_t& out) {
    try {
        size_t used = 0;
        out = std::stoull(word, &used, 0);
        return used == word.size();
    } catch (...) {
        return false;
    }
}

// stof stops at the first character it can't use, so the length check is what refuses a word such
// as "90deg".
bool real(const std::string& word, float& out) {
    try {
        size_t used = 0;
        out = std::stof(word, &used);
        return used == word.size();
    } catch (...) {
        return false;
    }
}

std::string state_line() {
    const fast::InstanceStateView v = fast::instance_state_view();
    return "published=" + std::to_string(v.background_published) + "/" +
           std::to_string(v.puzzle_published) + " live=" + std::to_string(v.match_live) +
           " identities=" + std::to_string(v.identities) +
           " candidates=" + std::to_string(v.candidates) + " records=" + std::to_string(v.records) +
           " pending=" + std::to_string(v.pending) + " bound=" + std::to_string(v.bound) +
           " matched=" + std::to_string(v.matched_buffers);
}

// A game thread the script drives: each job runs on its own host thread, so
// that its capture is that thread's, and the script waits for it.
class GameThread {
public:
    GameThread() : thread_([this] { loop(); }) {}
    ~GameThread() {
        {
            // stop_ is set under the mutex so that the loop can't test it, miss the change and
            // then sleep through the notify. The join has to follow, because destroying a
            // std::thread that is still joinable ends the process.
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Blocks until loop() has emptied job_, which is why the jobs passed in can capture the
    // caller's locals by reference. It expects one caller at a time, since a second would
    // overwrite a job that is still waiting.
    void run(std::function<void()> job) {
        std::unique_lock<std::mutex> hold(mutex_);
        job_ = std::move(job);
        wake_.notify_all();
        wake_.wait(hold, [&] { return !job_; });
    }

    uint64_t upload = 0;
    uint64_t command_buffer = 0;

private:
    // The one condition variable carries both signals: a job has arrived, and a job is done. Each
    // side therefore waits on its own predicate and ignores wakeups meant for the other.
    void loop() {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            wake_.wait(hold, [&] { return stop_ || job_; });
            // Awake without a job can only mean stop_. A job that is already waiting is run first,
            // and the thread leaves on the next round.
            if (!job_) return;
            hold.unlock();
            job_();
            hold.lock();
            // Emptying job_ under the lock is the completion signal that run() waits for, so it
            // has to come after the call.
            job_ = nullptr;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> job_;
    bool stop_ = false;
    std::thread thread_; // last: starts once the rest is made
};

} // namespace

// The member order matters: objects is built from scene, so scene comes first. Destruction runs
// the other way, so the game threads are joined before the groups, objects and scene go away.
struct InstanceGame::World {
    test::PuzzleScene scene{24u << 20}; // its palettes take 8 MiB
    test::InstanceWorld objects{scene};
    std::map<std::string, std::vector<test::RigidObject>> groups;
    std::map<uint64_t, std::unique_ptr<GameThread>> threads;

    // The first use of an id creates its host thread, a 64-byte upload area and a command buffer
    // value of its own; later uses get the same ones back. Id 2, for example, gets 0x7300002000.
    GameThread& thread(uint64_t id) {
        std::unique_ptr<GameThread>& t = threads[id];
        if (!t) {
            t = std::make_unique<GameThread>();
            t->upload = objects.allocate(64);
            t->command_buffer = 0x7300000000 + 0x1000 * id;
        }
        return *t;
    }
    // Null for an unknown group or an index past its end. The pointer leads into the group's
    // vector, so it holds only until a group step reuses that name.
    const test::RigidObject* member(const std::string& group, uint64_t index) const {
        const auto g = groups.find(group);
        return g != groups.end() && index < g->second.size() ? &g->second[index] : nullptr;
    }
};

InstanceGame::InstanceGame() = default;
InstanceGame::~InstanceGame() {
    // The hook state is cleared while the world still exists. A game that never built a world
    // leaves the state alone.
    if (world_) fast::clear_instance_state_for_testing();
}

std::optional<std::string> InstanceGame::step(const std::string& op,
                                              const std::vector<std::string>& w) {
    static const char* const kOps[] = {"group", "turn", "class", "member",
                                       "tick",  "game", "reset", "state"};
    bool known = false;
    for (const char* k : kOps) known = known || op == k;
    if (!known) return std::nullopt;
    const std::string bad = "error: instances " + op + ": wrong arguments";
    if (!world_) {
        world_ = std::make_unique<World>();
        if (!world_->scene.ok()) return "error: instances: the game's pages could not be mapped";
        test::set_high_rate(true);
        test::set_pacing(1, true);
        fast::clear_instance_state_for_testing();
    }
    World& world = *world_;
    uint64_t n[4] = {};
    // Fills n from index 0 whatever word it starts at: for "turn g 5 2 90", numbers(1, 2) gives
    // n[0] = 5 and n[1] = 2. A missing word counts as a failure.
    const auto numbers = [&](size_t from, size_t count) {
        for (size_t i = 0; i < count; ++i)
            if (from + i >= w.size() || !number(w[from + i], n[i])) return false;
        return true;
    };

    if (op == "group") { // NAME COUNT [CLASS]
        // The words after the name are all numbers: "group g 4" makes four objects of class 7,
        // "group g 4 9" four of class 9. Using a name again replaces the old group.
        if (w.size() < 2 || w.size() > 3 || !numbers(1, w.size() - 1) || n[0] < 1 || n[0] > 64)
            return bad;
        const uint32_t cls = w.size() == 3 ? uint32_t(n[1]) : 7;
        world.groups[w[0]] = world.objects.make_group(uint32_t(n[0]), cls);
        return "group " + w[0] + " objects=" + std::to_string(n[0]) +
               " class=" + std::to_string(cls);
    }
    if (op == "turn") { // NAME I K DEGREES [DX]
        float degrees = 0, dx = 0;
        if (w.size() < 4 || w.size() > 5 || !numbers(1, 2) || n[1] > 2 || !real(w[3], degrees) ||
            (w.size() == 5 && !real(w[4], dx)))
            return bad;
        const test::RigidObject* o = world.member(w[0], n[0]);
        if (!o) return bad;
        // Matrices lie 64 bytes apart, so K = 2 writes at offset 128. DX is added to a base of 10:
        // 0.5 passes 10.5, and leaving it out passes 10.
        test::write_matrix(o->matrices + 64 * n[1], degrees, 10 + dx);
        return "turn " + w[0] + " " + w[1] + " " + w[2];
    }
    if (op == "class") { // NAME I NUMBER
        if (w.size() != 3 || !numbers(1, 2)) return bad;
        const test::RigidObject* o = world.member(w[0], n[0]);
        if (!o) return bad;
        // The object is pointed at a new record instead of having its present one edited, so any
        // other object that uses the old record keeps its class.
        const uint64_t record = world.objects.allocate(96);
        const uint32_t value = uint32_t(n[1]);
        std::memcpy(reinterpret_cast<void*>(record + 88), &value, 4);
        std::memcpy(reinterpret_cast<void*>(o->object + 64), &record, 8);
        return "class " + w[0] + " " + w[1] + " " + std::to_string(value);
    }
    if (op == "member") { // NAME SLOT OTHER I: the group's slot lists another object
        if (w.size() != 4 || !number(w[1], n[0]) || !number(w[3], n[1])) return bad;
        const test::RigidObject* o = world.member(w[0], 0);
        const test::RigidObject* listed = world.member(w[2], n[1]);
        if (!o || !listed || n[0] >= world.groups[w[0]].size()) return bad;
        // The list is reached through the group's object 0 and has 8-byte entries, so slot 3 is at
        // offset 24. The size check above keeps the write within the group's count.
        std::memcpy(reinterpret_cast<void*>(o->members + 8 * n[0]), &listed->object, 8);
        return "member " + w[0] + " " + w[1] + " " + hex(listed->object);
    }
    if (op == "tick") { // T fast|slow
        if (w.size() != 2 || !number(w[0], n[0]) || (w[1] != "fast" && w[1] != "slow")) return bad;
        test::set_pacing(uint32_t(n[0]), w[1] == "fast");
        return "tick " + w[0] + " " + w[1];
    }
    if (op == "reset") { // NAME I
        if (w.size() != 2 || !number(w[1], n[0])) return bad;
        const test::RigidObject* o = world.member(w[0], n[0]);
        if (!o) return bad;
        pace::motion_hooks_object_reset(o->object);
        return "reset " + w[0] + " " + w[1] + " " + state_line();
    }
    if (op == "state") return "state " + state_line();

    // game THREAD rigid|model NAME I [INDEX] | constants NAME I | flush | draw | bind
    if (w.size() < 2 || !number(w[0], n[0])) return bad;
    GameThread& thread = world.thread(n[0]);
    const std::string& call = w[1];
    const std::string head = "game " + w[0] + " " + call;
    if (call == "rigid" || call == "model" || call == "constants") {
        uint64_t index = 0, i = 0;
        if (w.size() < 4 || w.size() > 5 || !number(w[3], i) ||
            (w.size() == 5 && (!number(w[4], index) || index > 3)))
            return bad;
        const test::RigidObject* o = world.member(w[2], i);
        if (!o) return bad;
        // Only the model call uses this address; the rigid call passes the object and the index
        // itself. Without INDEX both use 0.
        const uint64_t matrix = o->matrices + 64 * index;
        thread.run([&] {
            if (call == "rigid")
                test::call_guest_function(test::kRigidDrawFunction, {o->object, index});
            else if (call == "model")
                test::call_guest_function(test::kModelBeginFunction, {matrix});
            else
                test::call_guest_function(test::kConstantsFunction,
                                          {thread.upload, kBuffer + n[0], kBufferOffset});
        });
        std::string armed;
        // The capture belongs to the thread that made the call, so it has to be read by a second
        // job on that same thread; read from here, it would be the script thread's own.
        thread.run([&] {
            const fast::InstanceCapture c = fast::instance_thread_capture();
            armed = " armed=" + std::to_string(c.armed) +
                    " matched=" + std::to_string(c.last_upload_matched);
        });
        return head + " " + w[2] + " " + w[3] + armed + " " + state_line();
    }
    if (w.size() != 2) return bad;
    if (call == "flush") {
        int again = 0;
        thread.run([&] { again = pace::motion_hooks_flush(); });
        return head + " " + std::to_string(again);
    }
    if (call == "draw") {
        // Uses the same buffer value as this thread's constants call, which ties the draw to that
        // upload.
        thread.run([&] { pace::motion_hooks_draw(kBuffer + n[0], kDrawOffset); });
        return head + " " + state_line();
    }
    if (call == "bind") {
        fast::InstanceDescription d{};
        int matched = 0;
        thread.run([&] {
            // Asks about 64 bytes at 0x200 + 0x10000, under this thread's own command buffer. The
            // description is filled in as raw bytes and is read below only when the call reports a
            // match.
            matched = fast::instance_match_uniform_range(thread.command_buffer,
                                                         kBufferOffset + kDrawOffset, 64,
                                                         reinterpret_cast<uint8_t*>(&d));
        });
        if (!matched) return head + " false " + state_line();
        return head + " true id=" + std::to_string(d.identity.id) +
               " object=" + hex(d.identity.guest_object) +
               " members=" + std::to_string(d.identity.member_count) +
               " bound=" + hex(d.bound_address) + " size=" + std::to_string(d.bound_size) + " " +
               state_line();
    }
    return bad;
}

} // namespace nx::probe
