// The deferral ring, its executor and the drain, on rings of the tests' own:
// a region per test, any start position, and a seam that counts wakes, waits,
// pauses and clock readings instead of calling the system.
#include "nx/vkdefer/ring.h"
#include "nx/vkdefer/ring_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using nx::vkdefer::DeferralRing;
using nx::vkdefer::kRingBytes;
using nx::vkdefer::RecordHeader;
using nx::vkdefer::RingSeam;
using nx::vkdefer::RingSettings;

// Counts what the ring asks of the system. The clock advances by 1,000 at
// each reading, so a timed wait always adds ticks and an untimed one none.
struct CountingSeam {
    std::atomic<int> wakes{0};
    std::atomic<int> waits{0};
    std::atomic<uint64_t> pauses{0};
    std::atomic<uint64_t> clock{0};
    std::atomic<int> clock_reads{0};
    // What a wait does besides counting; by default a short real sleep, so
    // that a recorder thread of a test turns round without busy waiting.
    std::function<void()> on_wait;

    RingSeam seam() {
        RingSeam s;
        s.context = this;
        s.wake = [](void* c, const std::atomic<uint64_t>*) {
            static_cast<CountingSeam*>(c)->wakes.fetch_add(1);
        };
        s.wait = [](void* c, const std::atomic<uint64_t>*, uint64_t, uint32_t) {
            auto* self = static_cast<CountingSeam*>(c);
            self->waits.fetch_add(1);
            if (self->on_wait)
                self->on_wait();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        };
        s.pause = [](void* c) {
            static_cast<CountingSeam*>(c)->pauses.fetch_add(1, std::memory_order_relaxed);
        };
        s.ticks = [](void* c) -> uint64_t {
            auto* self = static_cast<CountingSeam*>(c);
            self->clock_reads.fetch_add(1);
            return self->clock.fetch_add(1000) + 1000;
        };
        return s;
    }
};

// What a record saw when it ran.
struct Ran {
    uint64_t seq;
    std::thread::id thread;
    uint64_t read_pos; // the ring's read position during the call
    uint32_t offset;
};

struct RunLog {
    DeferralRing* ring = nullptr;
    std::vector<Ran> ran;
    // While set, a record whose sequence number is `gate_seq` holds its
    // executor until `gate_open`.
    uint64_t gate_seq = ~0ull;
    std::atomic<bool> gate_reached{false};
    std::atomic<bool> gate_open{false};
};

struct Payload {
    RunLog* log;
    uint64_t seq;
};

void logging_thunk(void* payload, uint32_t offset) {
    Payload p;
    std::memcpy(&p, payload, sizeof p);
    p.log->ran.push_back({p.seq, std::this_thread::get_id(),
                          p.log->ring->read_pos.load(std::memory_order_acquire), offset});
    if (p.seq == p.log->gate_seq) {
        p.log->gate_reached.store(true);
        while (!p.log->gate_open.load()) std::this_thread::yield();
    }
}

struct RegionDeleter {
    void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t{64}); }
};

class RingTest : public ::testing::Test {
protected:
    void make(uint64_t start, RingSettings settings = {}) {
        if (!region_)
            region_.reset(
                static_cast<std::byte*>(::operator new[](kRingBytes, std::align_val_t{64})));
        ring_ = std::make_unique<DeferralRing>(region_.get(), settings, counting_.seam(), start);
        log_.ring = ring_.get();
    }

    // Defers one logging record of `size` bytes (at least 32); its reservation.
    nx::vkdefer::Reservation defer(uint32_t size, uint64_t seq) {
        const nx::vkdefer::Reservation r = ring_->reserve(size);
        const RecordHeader header{logging_thunk, size, 0};
        std::memcpy(r.record, &header, sizeof header);
        const Payload payload{&log_, seq};
        std::memcpy(r.record + sizeof header, &payload, sizeof payload);
        ring_->commit(r.end);
        return r;
    }

    RecordHeader header_at(uint64_t offset) const {
        RecordHeader h;
        std::memcpy(&h, region_.get() + offset, sizeof h);
        return h;
    }

    std::vector<uint64_t> sequence() const {
        std::vector<uint64_t> seqs;
        for (const Ran& r : log_.ran) seqs.push_back(r.seq);
        return seqs;
    }

    static std::vector<uint64_t> iota(uint64_t first, uint64_t count) {
        std::vector<uint64_t> v;
        for (uint64_t i = 0; i < count; ++i) v.push_back(first + i);
        return v;
    }

    std::unique_ptr<std::byte[], RegionDeleter> region_;
    CountingSeam counting_;
    std::unique_ptr<DeferralRing> ring_;
    RunLog log_;
};

// A recorder of the test's own ring on a real thread, stopped by publishing
// one last record after the stop flag.
class TestRecorder {
public:
    TestRecorder(DeferralRing& ring, RunLog& log) : ring_(ring), log_(log) {
        thread_ = std::thread([this] {
            id_ = std::this_thread::get_id();
            started_.store(true);
            uint64_t seen = ring_.start_position();
            while (!stop_.load()) seen = ring_.recorder_iteration(seen);
        });
        while (!started_.load()) std::this_thread::yield();
    }
    ~TestRecorder() {
        stop_.store(true);
        const nx::vkdefer::Reservation r = ring_.reserve(32);
        const RecordHeader header{logging_thunk, 32, 0};
        std::memcpy(r.record, &header, sizeof header);
        const Payload payload{&log_, ~0ull - 1};
        std::memcpy(r.record + sizeof header, &payload, sizeof payload);
        ring_.commit(r.end);
        ring_.publish_and_wake();
        thread_.join();
    }
    std::thread::id id() const { return id_; }

private:
    DeferralRing& ring_;
    RunLog& log_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stop_{false};
    std::thread::id id_;
    std::thread thread_;
};

// --- reserve and the end of the region ---

TEST_F(RingTest, RecordThatWouldCrossTheEndGoesToTheNextLapAfterAFiller) {
    struct Case {
        uint64_t start;
        uint32_t size;
        uint32_t filler; // 0: none
        uint32_t offset; // of the record
        uint64_t end;    // its end position
    };
    const Case cases[] = {
        {0x1FFFFE0, 48, 32, 0, 0x1FFFFE0 + 32 + 48},
        {0x1FFFFD0, 48, 0, 0x1FFFFD0, 0x2000000},
        {0x5FFFFF0, 32, 16, 0, 0x6000020},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        make(c.start);
        log_.ran.clear();
        const auto r = defer(c.size, 7);
        EXPECT_EQ(r.offset, c.offset);
        EXPECT_EQ(r.record, region_.get() + c.offset);
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(ring_->write_pos, c.end);
        if (c.filler) {
            const RecordHeader filler = header_at(c.start & nx::vkdefer::kRingMask);
            EXPECT_EQ(filler.thunk, nullptr);
            EXPECT_EQ(filler.size, c.filler);
            EXPECT_EQ(filler.zero, 0u);
        }
        // The filler is no record: not counted, not one of the 32, not called.
        EXPECT_EQ(ring_->deferred_count.load(), 1u);
        EXPECT_EQ(ring_->pending_records, 1u);
        ring_->publish();
        EXPECT_EQ(ring_->recorder_iteration(c.start), c.end);
        EXPECT_EQ(sequence(), std::vector<uint64_t>{7});
        EXPECT_EQ(log_.ran[0].offset, c.offset);
        EXPECT_EQ(ring_->read_pos.load(), c.end);
    }
}

TEST_F(RingTest, ThirtySecondCommitPublishesAndAFillerIsNotCountedTowardsIt) {
    // The first record wraps (a 16-byte filler), so a filler counted as a
    // record would publish one commit early.
    make(kRingBytes - 16);
    const uint64_t start = ring_->start_position();
    for (uint64_t i = 1; i <= 31; ++i) defer(32, i);
    EXPECT_EQ(ring_->published_pos.load(), start);
    EXPECT_EQ(ring_->pending_records, 31u);
    defer(32, 32);
    EXPECT_EQ(ring_->published_pos.load(), ring_->write_pos);
    EXPECT_EQ(ring_->published_pos.load(), start + 16 + 32 * 32);
    EXPECT_EQ(ring_->pending_records, 0u);
    EXPECT_EQ(ring_->deferred_count.load(), 32u);
    EXPECT_TRUE(ring_->pending());
}

TEST_F(RingTest, FullRingWaitsOnlyPastThirtyTwoMiBAndCountsTheWait) {
    make(0);
    // Exactly 32 MiB ahead of the executor is allowed.
    defer(static_cast<uint32_t>(kRingBytes), 1);
    EXPECT_EQ(ring_->ring_wait_ticks, 0u);
    EXPECT_EQ(counting_.clock_reads.load(), 0);
    EXPECT_EQ(ring_->published_pos.load(), 0u) << "one record stays unpublished until the wait";

    // 16 bytes more must wait until the executor has run the first record;
    // the wait publishes it first.
    std::thread executor([&] {
        while (ring_->published_pos.load() != kRingBytes) std::this_thread::yield();
        ring_->recorder_iteration(0);
    });
    const auto r = defer(32, 2);
    executor.join();
    EXPECT_EQ(r.offset, 0u);
    EXPECT_EQ(r.end, kRingBytes + 32);
    // The executor's batch reads the same clock meanwhile.
    EXPECT_GE(ring_->ring_wait_ticks, 1000u);
    EXPECT_EQ(log_.ran.size(), 1u);
}

TEST_F(RingTest, WrapWaitsForTheExecutorWithoutCountingRingWait) {
    // The tail of lap 0 holds 16 unexecuted records; lap 1 fills up to 512
    // bytes before its end, so the next record must close the lap with a
    // filler over those 16 records' bytes and wait until they have run.
    const uint64_t start = kRingBytes - 0x200;
    make(start);
    for (uint64_t i = 0; i < 16; ++i) defer(32, i);
    defer(static_cast<uint32_t>(kRingBytes - 0x200), 16);
    const uint64_t last_lap_end = ring_->write_pos;
    ASSERT_EQ(last_lap_end - ring_->read_pos.load(), kRingBytes);
    ASSERT_EQ(ring_->published_pos.load(), start) << "17 commits publish nothing";

    std::thread executor([&] {
        while (ring_->published_pos.load() != last_lap_end) std::this_thread::yield();
        ring_->recorder_iteration(start);
    });
    const auto r = defer(0x210, 17);
    executor.join();
    EXPECT_EQ(r.offset, 0u);
    EXPECT_EQ(r.end, 2 * kRingBytes + 0x210);
    EXPECT_EQ(header_at(kRingBytes - 0x200).thunk, nullptr);
    EXPECT_EQ(header_at(kRingBytes - 0x200).size, 0x200u);
    EXPECT_EQ(sequence(), iota(0, 17)) << "the filler went down only after they ran";
    EXPECT_EQ(ring_->ring_wait_ticks, 0u);
    EXPECT_EQ(counting_.clock_reads.load(), 2) << "only the executor's batch is timed";
}

// --- publication and waking ---

TEST_F(RingTest, PublicationsWakeASleepingRecorderPerThreshold) {
    struct Case {
        const char* name;
        std::optional<std::string> p163;
        int awake_publications; // the recorder is awake for these first
        bool asleep_again;      // it goes back to sleep after each wake
        int publications;
        std::vector<int> waking; // 1-based publications that wake it
    };
    std::vector<int> every(20);
    for (int i = 0; i < 20; ++i) every[i] = i + 1;
    const Case cases[] = {
        {"default threshold", std::nullopt, 0, false, 20, {16}},
        // An awake recorder moves the mark: 16 KiB more from there.
        {"awake first", std::nullopt, 5, false, 25, {21}},
        {"asleep again", std::nullopt, 0, true, 40, {16, 32}},
        {"\"0\"", std::string("0"), 0, true, 20, every},
        {"\"4\" is 256 bytes", std::string("4"), 0, true, 20, every},
        {"\"-1\" never", std::string("-1"), 0, true, 200, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        counting_.wakes = 0;
        make(0x1000, nx::vkdefer::ring_settings_from({c.p163, std::nullopt, std::nullopt}));
        std::vector<int> waking;
        uint64_t seq = 0;
        for (int pub = 1; pub <= c.publications; ++pub) {
            const bool awake = pub <= c.awake_publications;
            if (awake)
                ring_->recorder_sleeping = 0;
            else if (pub == c.awake_publications + 1 || c.asleep_again)
                ring_->recorder_sleeping = 1;
            const int before = counting_.wakes.load();
            for (int i = 0; i < 32; ++i) defer(32, seq++); // 1 KiB
            EXPECT_EQ(ring_->published_pos.load(), ring_->write_pos);
            if (counting_.wakes.load() != before) {
                waking.push_back(pub);
                EXPECT_EQ(ring_->recorder_sleeping.load(), 0u);
                EXPECT_EQ(ring_->wake_mark, ring_->write_pos);
            }
        }
        EXPECT_EQ(waking, c.waking);
        // The ring's own count, which the benchmark reads, is the system's.
        EXPECT_EQ(ring_->wake_count.load(), static_cast<uint64_t>(counting_.wakes.load()));
    }
}

TEST_F(RingTest, OnlyTheFirstOfTwoWakersCallsTheSystem) {
    make(0);
    ring_->recorder_sleeping = 1;
    ring_->wake_recorder();
    ring_->wake_recorder();
    EXPECT_EQ(counting_.wakes.load(), 1);
    // Nothing to publish: publish-and-wake only wakes, the mark stays.
    ring_->recorder_sleeping = 1;
    ring_->publish_and_wake();
    EXPECT_EQ(counting_.wakes.load(), 2);
    EXPECT_EQ(ring_->wake_count.load(), 2u);
    EXPECT_EQ(ring_->wake_mark, 0u);
}

// --- settings ---

TEST(RingSettings, SwitchTextGivesThresholdSpinAndCallerExecutes) {
    using nx::vkdefer::RingSwitchText;
    struct Case {
        RingSwitchText text;
        uint64_t threshold;
        int32_t spin; // as the recorder uses it
        bool caller_executes;
    };
    const std::optional<std::string> unset;
    const Case cases[] = {
        {{unset, unset, unset}, 16384, 256, true},
        {{std::string("4"), unset, unset}, 256, 256, true},
        {{std::string("0"), std::string("10"), unset}, 0, 50000, true},
        {{std::string("abc"), unset, unset}, 0, 50000, true},
        {{std::string("-1"), unset, unset}, 0xFFFFFFFFFFFFFFC0ull, 256, true},
        {{std::string(""), unset, unset}, 0, 50000, true},
        {{unset, std::string("0"), unset}, 16384, 0, true},
        {{unset, std::string("-5"), unset}, 16384, -5, true},
        {{unset, std::string("x"), unset}, 16384, 0, true},
        {{unset, std::string("1000"), unset}, 16384, 1000, true},
        {{unset, unset, std::string("0")}, 16384, 256, false},
        {{unset, unset, std::string("07")}, 16384, 256, false},
        {{unset, unset, std::string("")}, 16384, 256, true},
        {{unset, unset, std::string("1")}, 16384, 256, true},
        {{unset, unset, std::string("no")}, 16384, 256, true},
    };
    for (const Case& c : cases) {
        const RingSettings s = nx::vkdefer::ring_settings_from(c.text);
        SCOPED_TRACE(c.text.wake_threshold.value_or("unset") + " / " +
                     c.text.spin_count.value_or("unset") + " / " +
                     c.text.caller_executes.value_or("unset"));
        EXPECT_EQ(s.wake_threshold, c.threshold);
        EXPECT_EQ(nx::vkdefer::recorder_spin_count_for(s), c.spin);
        EXPECT_EQ(s.caller_executes, c.caller_executes);
    }
}

TEST(RingSettings, DecimalIntegers) {
    struct Case {
        const char* text;
        int32_t value;
    };
    const Case cases[] = {
        {"12", 12},
        {" -7", -7},
        {"+3", 3},
        {"4x", 4},
        {"x4", 0},
        {"", 0},
        {"0x10", 0},
        {"-", 0},
        {"2.9", 2},
        {"2147483647", 2147483647},
        {"99999999999", std::numeric_limits<int32_t>::max()},
        {"-99999999999", std::numeric_limits<int32_t>::min()},
        {"-2147483648", std::numeric_limits<int32_t>::min()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nx::vkdefer::read_decimal_int32(c.text), c.value) << '"' << c.text << '"';
}

// --- the executor ---

TEST_F(RingTest, BatchGivesSpaceBackEveryThirtyTwoRecordsAndAtItsEnd) {
    const uint64_t start = 0x400;
    make(start);
    for (uint64_t i = 0; i < 100; ++i) defer(32, i);
    ring_->publish();
    EXPECT_EQ(ring_->recorder_iteration(start), start + 100 * 32);
    ASSERT_EQ(sequence(), iota(0, 100));
    for (uint64_t i = 0; i < 100; ++i)
        EXPECT_EQ(log_.ran[i].read_pos, start + (i / 32) * 32 * 32) << "record " << i;
    EXPECT_EQ(ring_->read_pos.load(), start + 100 * 32);
    EXPECT_EQ(ring_->executor_lock.load(), 0u);
    EXPECT_EQ(ring_->recorder_ticks.load(), 1000u);
}

TEST_F(RingTest, IdleRecorderSpinsBeforeItSleeps) {
    struct Case {
        const char* name;
        nx::vkdefer::RingSwitchText text;
        uint64_t pauses_before_sleep;
    };
    const std::optional<std::string> unset;
    const Case cases[] = {
        {"default", {unset, unset, unset}, 256},
        {"163S=0", {unset, std::string("0"), unset}, 0},
        {"163S=-3", {unset, std::string("-3"), unset}, 0},
        {"163S=9", {unset, std::string("9"), unset}, 9},
        {"163=0", {std::string("0"), std::string("9"), unset}, 50000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(0x80, nx::vkdefer::ring_settings_from(c.text));
        counting_.pauses = 0;
        counting_.waits = 0;
        log_.ran.clear();
        uint64_t pauses_at_wait = ~0ull;
        uint32_t sleeping_in_wait = 0;
        // The first wait finds the flag up; a publication arrives during it.
        counting_.on_wait = [&] {
            if (pauses_at_wait == ~0ull) {
                pauses_at_wait = counting_.pauses.load();
                sleeping_in_wait = ring_->recorder_sleeping.load();
                defer(32, 1);
                ring_->publish();
            }
        };
        EXPECT_EQ(ring_->recorder_iteration(0x80), 0x80u + 32);
        EXPECT_EQ(pauses_at_wait, c.pauses_before_sleep);
        EXPECT_EQ(sleeping_in_wait, 1u);
        EXPECT_EQ(counting_.waits.load(), 1);
        EXPECT_EQ(ring_->recorder_sleeping.load(), 0u);
        EXPECT_EQ(sequence(), std::vector<uint64_t>{1});
    }
    counting_.on_wait = nullptr;
}

// --- the drain ---

TEST_F(RingTest, DrainWithNothingPending) {
    struct Case {
        const char* name;
        nx::vkdefer::RingSwitchText text;
        int wakes;  // of a sleeping recorder
        bool waits; // times a wait (which ends at once)
    };
    const std::optional<std::string> unset;
    const Case cases[] = {
        {"caller executes", {unset, unset, unset}, 0, false},
        {"164=0", {unset, unset, std::string("0")}, 1, true},
        {"163=0", {std::string("0"), unset, unset}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        counting_.wakes = 0;
        counting_.clock_reads = 0;
        make(0x100, nx::vkdefer::ring_settings_from(c.text));
        ring_->recorder_sleeping = 1;
        ring_->drain();
        EXPECT_EQ(ring_->drain_count.load(), 1u);
        EXPECT_EQ(counting_.wakes.load(), c.wakes);
        EXPECT_EQ(ring_->drain_wait_ticks, c.waits ? 1000u : 0u);
        EXPECT_EQ(counting_.clock_reads.load(), c.waits ? 2 : 0);
    }
}

TEST_F(RingTest, DrainRunsTheRecordsItselfWhileTheRecorderSleeps) {
    make(0x2000);
    ring_->recorder_sleeping = 1;
    for (uint64_t i = 0; i < 40; ++i) defer(48, i);
    EXPECT_EQ(ring_->published_pos.load(), 0x2000u + 32 * 48);
    ring_->drain();
    EXPECT_EQ(sequence(), iota(0, 40));
    for (const Ran& r : log_.ran) EXPECT_EQ(r.thread, std::this_thread::get_id());
    EXPECT_EQ(ring_->read_pos.load(), ring_->write_pos);
    EXPECT_EQ(ring_->published_pos.load(), ring_->write_pos);
    EXPECT_EQ(ring_->pending_records, 0u);
    EXPECT_EQ(ring_->executor_lock.load(), 0u);
    EXPECT_EQ(ring_->recorder_sleeping.load(), 1u) << "the recorder is left asleep";
    EXPECT_EQ(counting_.wakes.load(), 0);
    EXPECT_EQ(ring_->wake_mark, ring_->write_pos);
    EXPECT_EQ(ring_->drain_wait_ticks, 0u);
    EXPECT_FALSE(ring_->pending());

    // Woken later, the recorder finds nothing left to run.
    EXPECT_EQ(ring_->recorder_iteration(0x2000), ring_->write_pos);
    EXPECT_EQ(log_.ran.size(), 40u);
    EXPECT_EQ(ring_->read_pos.load(), ring_->write_pos);
}

TEST_F(RingTest, DrainWithTheLockTakenWaitsForTheRecorder) {
    // The flag says asleep, but an executor holds the lock: one attempt, then
    // the waiting path.
    make(0);
    ring_->recorder_sleeping = 1;
    ring_->executor_lock = 1;
    defer(32, 1);
    std::thread executor([&] {
        while (counting_.wakes.load() == 0) std::this_thread::yield();
        ring_->executor_lock = 0;
        ring_->recorder_iteration(0);
    });
    ring_->drain();
    executor.join();
    EXPECT_EQ(sequence(), std::vector<uint64_t>{1});
    EXPECT_NE(log_.ran[0].thread, std::this_thread::get_id());
    EXPECT_GE(ring_->drain_wait_ticks, 1000u);
}

TEST_F(RingTest, DrainWaitsForTheBusyRecordersBatchAndTheNext) {
    make(0x40);
    log_.gate_seq = 0;
    TestRecorder recorder(*ring_, log_);
    for (uint64_t i = 0; i < 20; ++i) defer(32, i);
    ring_->publish_and_wake();
    while (!log_.gate_reached.load()) std::this_thread::yield();
    // The recorder is inside its first batch; ten more records follow.
    for (uint64_t i = 20; i < 30; ++i) defer(32, i);
    const uint64_t target = ring_->write_pos;
    std::thread opener([&] {
        while (ring_->published_pos.load() != target) std::this_thread::yield();
        log_.gate_open = true;
    });
    ring_->drain();
    opener.join();
    EXPECT_EQ(ring_->read_pos.load(), target);
    ASSERT_EQ(sequence(), iota(0, 30));
    for (const Ran& r : log_.ran) EXPECT_EQ(r.thread, recorder.id());
    // The later ten ran in a batch of their own, after the first had given
    // its space back.
    for (uint64_t i = 0; i < 20; ++i) EXPECT_EQ(log_.ran[i].read_pos, 0x40u);
    for (uint64_t i = 20; i < 30; ++i) EXPECT_EQ(log_.ran[i].read_pos, 0x40u + 20 * 32);
    EXPECT_GT(ring_->drain_wait_ticks, 0u);
}

} // namespace
