// The model-load queue's host semaphores: registration checks, native takes
// and releases on the registered queue, and the SDK's own functions for every
// other semaphore. Run twice: with VORELIN_Q1_NATIVE_SEMAPHORES=1 and unset.
#include "nx/core/native_semaphore.h"

#include "guest/guest_functions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <windows.h>

namespace {

using nx::GuestContext;
namespace q = nx::model_queue;

// The counts carry over from test to test, so each test compares them with a snapshot taken at its
// own start.
std::atomic<int> sdk_calls[3]; // wait, release, count

void sdk_wait(GuestContext* ctx) {
    ++sdk_calls[0];
    ctx->x[0] = 0x5D0;
}
void sdk_release(GuestContext* ctx) {
    ++sdk_calls[1];
    ctx->x[0] = 0x5D1;
}
void sdk_count(GuestContext* ctx) {
    ++sdk_calls[2];
    ctx->x[0] = 0x5D2;
}

const nx::fixture::GuestFunctions functions{{nx::kSdkSemaphoreWaitStub, &sdk_wait},
                                            {nx::kSdkSemaphoreReleaseStub, &sdk_release},
                                            {nx::kSdkSemaphoreCountStub, &sdk_count}};

// Only the exact text "1" turns the switch on; unset, empty or any other value counts as off.
bool switch_on() {
    const char* value = std::getenv("VORELIN_Q1_NATIVE_SEMAPHORES");
    return value && std::strcmp(value, "1") == 0;
}

// A queue object as the game's constructor leaves it.
struct alignas(16) QueueObject {
    // Neither put nor count checks bounds, so every q:: offset used here has to fall inside these
    // bytes.
    uint8_t bytes[256];

    QueueObject() {
        std::memset(bytes, 0, sizeof bytes);
        // The list heads store absolute addresses inside this object. A copy would still point
        // into the original, so queues are built in place and passed by reference.
        const uint64_t base = address();
        for (uint64_t s : {base + q::kFilled, base + q::kFree}) {
            // An empty circular list has both links pointing at its own head. Subtracting base
            // turns the absolute address s back into the offset that put expects.
            put<uint64_t>(s - base, s);
            put<uint64_t>(s - base + 8, s);
            put<uint32_t>(s - base + q::kMaximum, nx::kModelQueueCapacity);
        }
        // The filled count stays 0 from the memset while the free count starts at capacity:
        // nothing is queued and every slot can be taken.
        put<uint32_t>(q::kFree + q::kCount, nx::kModelQueueCapacity);
        put<uint32_t>(q::kCapacity, nx::kModelQueueCapacity);
    }
    uint64_t address() const { return reinterpret_cast<uint64_t>(bytes); }
    template <typename T> void put(uint64_t offset, T value) {
        std::memcpy(bytes + offset, &value, sizeof value);
    }
    // Takes the semaphore's offset within the object, not its address. The load is atomic because
    // taker threads may change the count meanwhile.
    uint32_t count(uint64_t semaphore) const {
        return __atomic_load_n(reinterpret_cast<const uint32_t*>(bytes + semaphore + q::kCount),
                               __ATOMIC_SEQ_CST);
    }
};

// Registration lasts for the rest of the process, so the registered object needs static storage; a
// local one would leave a dangling address behind.
QueueObject registered_queue;
QueueObject other_queue;

// The defaults are the arguments that register, so a test passes only what it wants to vary.
// Stderr is captured on each call, and err is overwritten even when nothing was printed.
int construct(const QueueObject& queue, uint64_t caller = nx::kModelQueueConstructorCaller,
              uint64_t x1 = nx::kModelQueueCapacity, uint64_t x2 = 2, std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    const int got = nx::model_queue_constructed(queue.address(), caller, x1, x2);
    const std::string text = testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return got;
}

GuestContext semaphore_call(uint64_t base, uint64_t x1 = 0) {
    GuestContext ctx{};
    ctx.x[0] = base;
    ctx.x[1] = x1;
    return ctx;
}

// Runs first: registration is once per process.
TEST(ModelQueueSemaphores, Registration) {
    std::string err;
    // These three calls each change one argument (caller, capacity, then x2) and must be turned
    // down before any layout message is printed.
    EXPECT_EQ(construct(registered_queue, 0x70002fd3c4, nx::kModelQueueCapacity, 2, &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(construct(registered_queue, nx::kModelQueueConstructorCaller, 4096, 2, &err), 0);
    EXPECT_EQ(err, "") << "another capacity registers nothing and prints nothing";
    EXPECT_EQ(construct(registered_queue, nx::kModelQueueConstructorCaller, nx::kModelQueueCapacity,
                        3, &err),
              0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(nx::registered_model_queue(), 0u);

    // With the switch off, even the fully matching call must be ignored. The rest of the test
    // needs a registration, so it ends here.
    if (!switch_on()) {
        EXPECT_EQ(construct(registered_queue, nx::kModelQueueConstructorCaller,
                            nx::kModelQueueCapacity, 2, &err),
                  0);
        EXPECT_EQ(err, "");
        EXPECT_EQ(nx::registered_model_queue(), 0u);
        return;
    }

    // Each row spoils one field of an otherwise correct object, so a layout check that skips that
    // field shows up under the row's name.
    struct Mismatch {
        const char* name;
        uint64_t offset;
        uint32_t value;
    } const mismatches[] = {
        {"capacity", q::kCapacity, 4096},
        {"filled list not empty", q::kFilled, 0x1234},
        {"free list not empty", q::kFree + 8, 0x1234},
        {"filled count", q::kFilled + q::kCount, 1},
        {"filled maximum", q::kFilled + q::kMaximum, 10},
        {"free count", q::kFree + q::kCount, 10239},
        {"free maximum", q::kFree + q::kMaximum, 10},
    };
    for (const Mismatch& m : mismatches) {
        // The object dies at the end of each pass, so a rejected queue's address must not be kept;
        // the check after the loop confirms that none was.
        QueueObject bad;
        bad.put<uint32_t>(m.offset, m.value);
        EXPECT_EQ(
            construct(bad, nx::kModelQueueConstructorCaller, nx::kModelQueueCapacity, 2, &err), 0)
            << m.name;
        EXPECT_EQ(err, "Vorelin model queue layout differs from the supported build\n") << m.name;
    }
    EXPECT_EQ(nx::registered_model_queue(), 0u);

    // The rejected attempts above must not use up the single registration: the first sound queue
    // is still accepted.
    EXPECT_EQ(construct(registered_queue, nx::kModelQueueConstructorCaller, nx::kModelQueueCapacity,
                        2, &err),
              1);
    EXPECT_EQ(err, "Vorelin native model queue registered before worker start\n");
    EXPECT_EQ(nx::registered_model_queue(), registered_queue.address());

    EXPECT_EQ(
        construct(other_queue, nx::kModelQueueConstructorCaller, nx::kModelQueueCapacity, 2, &err),
        0);
    EXPECT_EQ(err, "") << "a second registration leaves the first silently";
    EXPECT_EQ(nx::registered_model_queue(), registered_queue.address());
}

TEST(ModelQueueSemaphores, UnregisteredSemaphoresUseTheSdk) {
    const int before[3] = {sdk_calls[0], sdk_calls[1], sdk_calls[2]};
    // other_queue is unregistered in both runs. Its filled count is 0, so a native wait would
    // block here instead of returning the marker.
    const uint64_t base = other_queue.address() + q::kFilled;
    GuestContext ctx = semaphore_call(base);
    nx::model_queue_semaphore_wait(ctx);
    EXPECT_EQ(ctx.x[0], 0x5D0u);
    ctx = semaphore_call(base, 1);
    nx::model_queue_semaphore_release(ctx);
    EXPECT_EQ(ctx.x[0], 0x5D1u);
    ctx = semaphore_call(other_queue.address() + q::kFree);
    nx::model_queue_semaphore_count(ctx);
    EXPECT_EQ(ctx.x[0], 0x5D2u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sdk_calls[i], before[i] + 1) << i;
    EXPECT_EQ(other_queue.count(q::kFilled), 0u) << "the SDK's semaphore is left to the SDK";

    if (!switch_on()) {
        // Nothing is registered: the would-be queue goes through the SDK too.
        ctx = semaphore_call(registered_queue.address() + q::kFree);
        nx::model_queue_semaphore_wait(ctx);
        EXPECT_EQ(sdk_calls[0], before[0] + 2);
        // A native take would have lowered this count by one.
        EXPECT_EQ(registered_queue.count(q::kFree), nx::kModelQueueCapacity);
    }
}

TEST(ModelQueueSemaphores, NativeTakeReleaseAndCount) {
    if (!switch_on()) GTEST_SKIP() << "needs VORELIN_Q1_NATIVE_SEMAPHORES=1";
    const int before[3] = {sdk_calls[0], sdk_calls[1], sdk_calls[2]};
    const uint64_t free_slots = registered_queue.address() + q::kFree;

    GuestContext ctx = semaphore_call(free_slots);
    nx::model_queue_semaphore_wait(ctx);
    EXPECT_EQ(ctx.x[0], free_slots + 28);
    EXPECT_EQ(registered_queue.count(q::kFree), nx::kModelQueueCapacity - 1);

    ctx = semaphore_call(free_slots);
    nx::model_queue_semaphore_count(ctx);
    EXPECT_EQ(ctx.x[0], nx::kModelQueueCapacity - 1);

    ctx = semaphore_call(free_slots, 1);
    nx::model_queue_semaphore_release(ctx);
    EXPECT_EQ(ctx.x[0], free_slots + 28);
    // The whole register is compared: the low 32 bits are all set and the upper half must be zero.
    EXPECT_EQ(ctx.x[1], 0xFFFFFFFFu);
    // The release undoes the take, leaving the queue full of free slots as it was found.
    EXPECT_EQ(registered_queue.count(q::kFree), nx::kModelQueueCapacity);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sdk_calls[i], before[i]) << "no SDK call";
}

TEST(ModelQueueSemaphores, ReleaseOfThreeLetsTwoBlockedTakersThrough) {
    if (!switch_on()) GTEST_SKIP() << "needs VORELIN_Q1_NATIVE_SEMAPHORES=1";
    const uint64_t filled = registered_queue.address() + q::kFilled;
    // The arithmetic below relies on starting from zero; with a leftover count a taker would pass
    // before the release.
    ASSERT_EQ(registered_queue.count(q::kFilled), 0u);
    std::atomic<int> taken{0};
    auto taker = [&] {
        GuestContext ctx = semaphore_call(filled);
        nx::model_queue_semaphore_wait(ctx);
        EXPECT_EQ(ctx.x[0], filled + 28);
        ++taken;
    };
    std::thread a(taker);
    std::thread b(taker);
    Sleep(30); // lets them block; the outcome does not depend on it
    EXPECT_EQ(taken, 0) << "nothing to take yet";
    // One release of three has to wake both takers, or a join below never returns. The count goes
    // 0 + 3 - 2 = 1.
    GuestContext ctx = semaphore_call(filled, 3);
    nx::model_queue_semaphore_release(ctx);
    a.join();
    b.join();
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(registered_queue.count(q::kFilled), 1u);
}

TEST(ModelQueueSemaphores, PostsIntoQueueTwoAreSerialised) {
    // Needs no registration and runs with the switch on or off. This thread holds queue 2 while
    // the other one tries to post.
    nx::model_queue_post_begin(2);
    std::atomic<int> stage{0};
    std::thread other([&] {
        nx::model_queue_post_begin(1); // other queues take no lock
        nx::model_queue_post_end(1);
        stage = 1;
        nx::model_queue_post_begin(2);
        stage = 2;
        nx::model_queue_post_end(2);
    });
    // The loop is bounded, so if queue 1 wrongly waited, the check below would fail rather than
    // the test hanging here.
    for (int i = 0; i < 30000 && stage == 0; ++i) Sleep(1);
    EXPECT_EQ(stage, 1);
    // Gives a missing lock time to show itself. A slow machine could hide that fault, but cannot
    // make a working lock fail.
    Sleep(20);
    EXPECT_EQ(stage, 1) << "the second post into queue 2 waits for the first";
    // Has to come before the join: the other thread cannot finish until queue 2 is given up.
    nx::model_queue_post_end(2);
    other.join();
    EXPECT_EQ(stage, 2);
}

} // namespace
