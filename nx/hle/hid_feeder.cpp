#include "nx/hle/hid_feeder.h"

#include "nx/core/call_trace.h"
#include "nx/core/hook_census.h"
#include "nx/core/process_exit.h"
#include "nx/hle/hid_memory.h"
#include "nx/hle/hid_switches.h"

#include <windows.h>

#include "nx/core/console.h"
#include <atomic>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>

namespace nx::hle {

namespace {

constexpr DWORD kFeedPeriodMs = 16;
constexpr int32_t kStickFull = 32767;
constexpr uint64_t kConfirmButton = 1;
constexpr uint64_t kConfirmFrom = 4500, kConfirmUntil = 45000, kConfirmPressedPart = 350;

std::atomic<PadPoll>& pad_poll() {
    static std::atomic<PadPoll> poll{nullptr};
    return poll;
}
const bool hook_counted = nx::census::hook("nx/hle", "set_pad_poll", pad_poll());

// The poll reaches the platform layer's state (its device lists, the
// settings), which the static destructors take apart while this thread would
// go on feeding: the feeder stops before them. Plain words, since they are
// read while those destructors run.
std::atomic<bool> g_feeder_stopping{false};
std::atomic<bool> g_feeder_in_pass{false};
std::atomic<uint32_t> g_feeder_thread{0};

// On the feeder thread, before anything of a pass: once the program's end
// has stopped the feeder, it touches nothing again. Both words are
// sequentially consistent, so either the stop sees this pass begun and waits
// for its end, or this pass sees the stop.
void enter_feed_pass() {
    g_feeder_in_pass.store(true);
    if (!g_feeder_stopping.load()) return;
    g_feeder_in_pass.store(false);
    nx::park_until_exit();
}

void leave_feed_pass() {
    g_feeder_in_pass.store(false);
}

void stop_feeder_for_exit() {
    g_feeder_stopping.store(true);
    nx::wait_before_exit([] {
        return !g_feeder_in_pass.load() || g_feeder_thread.load() == nx::exiting_thread_id();
    });
}
const bool stop_registered = (nx::add_pre_exit_hook(&stop_feeder_for_exit), true);

// Digits of one base, the whole piece, fitting 64 bits.
bool parse_number(const std::string& text, int base, uint64_t& out) {
    size_t i = 0;
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        i = 2;
    if (i == text.size()) return false;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        uint64_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint64_t>(c - '0');
        else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
            digit = static_cast<uint64_t>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        else
            return false;
        if (value > (UINT64_MAX - digit) / static_cast<uint64_t>(base)) return false;
        value = value * static_cast<uint64_t>(base) + digit;
    }
    out = value;
    return true;
}

bool parse_entry(const std::string& text, PadScriptEntry& entry) {
    const size_t first = text.find(':');
    if (first == std::string::npos) return false;
    const size_t second = text.find(':', first + 1);
    if (second == std::string::npos || text.find(':', second + 1) != std::string::npos)
        return false;
    return parse_number(text.substr(0, first), 10, entry.start_ms) &&
           parse_number(text.substr(first + 1, second - first - 1), 16, entry.buttons) &&
           parse_number(text.substr(second + 1), 10, entry.duration_ms);
}

// The left stick from a script entry's direction bits; later bits override
// earlier ones on the same axis.
void apply_script_stick(uint64_t buttons, int32_t sticks[4]) {
    if (buttons & 0x1000) sticks[0] = -kStickFull;
    if (buttons & 0x2000) sticks[1] = kStickFull;
    if (buttons & 0x4000) sticks[0] = kStickFull;
    if (buttons & 0x8000) sticks[1] = -kStickFull;
}

template <typename T> void store(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

void write_player(ControllerEntry* entry, uint64_t index, uint64_t sample, uint64_t count,
                  bool connected, uint64_t buttons, const int32_t sticks[4]) {
    ControllerState& state = entry->ring[index];
    store(entry->connected, connected ? 1u : 0u);
    store(state.sample_again, sample);
    store(state.buttons, connected ? buttons : 0);
    for (int axis = 0; axis < 4; ++axis) store(state.sticks[axis], connected ? sticks[axis] : 0);
    store(state.attributes, connected ? 1u : 0u);
    store(state.reserved, 0u);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    store(state.sample, sample);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    store(entry->newest, index);
    store(entry->count, count);
}

} // namespace

void set_pad_poll(PadPoll poll) {
    pad_poll().store(poll, std::memory_order_release);
}

bool parse_pad_script(const char* text, PadScript& script) {
    script = PadScript{};
    const std::string all(text);
    if (all.size() > kMaxPadScriptText) return false;
    size_t start = 0;
    while (start < all.size()) {
        const size_t comma = all.find(',', start);
        const std::string piece =
            all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (script.count == kMaxPadScriptEntries) return false;
        if (!parse_entry(piece, script.entries[script.count])) return false;
        ++script.count;
        if (comma == std::string::npos) break;
        start = comma + 1; // a comma at the very end ends the loop
    }
    return true;
}

FeederState make_feeder_state() {
    FeederState state;
    state.confirm_assist = test_confirm_switch();
    const std::optional<std::string> script = test_pad_switch();
    if (script && !script->empty()) {
        state.scripted = parse_pad_script(script->c_str(), state.script);
        if (!state.scripted) {
            nx::print(stderr, "%s", "Invalid VORELIN_TEST_PAD input\n");
            std::fflush(stderr);
        }
    }
    return state;
}

void feed_input_pass(void* shared_memory, FeederState& state, uint64_t t_ms) {
    uint64_t buttons[2] = {0, 0};
    int32_t axes[2][4] = {};
    uint32_t connected[2] = {1, 0};
    if (PadPoll poll = pad_poll().load(std::memory_order_acquire)) poll(buttons, axes, connected);

    if (state.scripted) {
        buttons[0] = 0;
        for (int32_t& axis : axes[0]) axis = 0;
    }
    if (state.confirm_assist && t_ms >= kConfirmFrom && t_ms < kConfirmUntil &&
        t_ms % 1000 < kConfirmPressedPart && boot_logo_seen.load(std::memory_order_acquire) == 0)
        buttons[0] |= kConfirmButton;
    if (state.scripted) {
        for (uint32_t i = 0; i < state.script.count; ++i) {
            const PadScriptEntry& entry = state.script.entries[i];
            // Measured from the start, so no window wraps.
            if (t_ms < entry.start_ms || t_ms - entry.start_ms >= entry.duration_ms) continue;
            buttons[0] |= entry.buttons;
            apply_script_stick(entry.buttons, axes[0]);
        }
    }

    state.index = (state.index + 1) % kControllerRingSize;
    state.sample += 1;
    const uint64_t count = state.sample < kControllerRingSize ? state.sample : kControllerRingSize;
    for (uint32_t player = 0; player < 2; ++player)
        write_player(controller_entry(shared_memory, player), state.index, state.sample, count,
                     connected[player] != 0, buttons[player], axes[player]);
}

} // namespace nx::hle

namespace nx {

unsigned long __stdcall hid_feeder_thread(void* player1_entry) {
    const ULONGLONG started = GetTickCount64();
    hle::g_feeder_thread.store(GetCurrentThreadId());
    hle::enter_feed_pass();
    hle::FeederState state = hle::make_feeder_state();
    void* fed = static_cast<unsigned char*>(player1_entry) - hle::kPlayer1EntryOffset;
    for (;;) {
        // A later mapping gets fresh entries; the rings start again there.
        void* current = hle::input_shared_memory();
        if (current != nullptr && current != fed) {
            fed = current;
            state.sample = 1;
            state.index = 0;
        }
        hle::feed_input_pass(fed, state, GetTickCount64() - started);
        hle::leave_feed_pass();
        Sleep(hle::kFeedPeriodMs);
        hle::enter_feed_pass();
    }
}

} // namespace nx
