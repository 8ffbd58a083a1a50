// The input poll: every source into one device list, then the two player
// pads with their devices, bindings and remaps.
#include "nx/plat/bench_pad.h"
#include "nx/plat/device_source.h"
#include "nx/plat/input_activity.h"
#include "nx/plat/pad.h"
#include "nx/plat/pad_merge.h"
#include "nx/plat/picker_link.h"
#include "nx/plat/platform_seams.h"
#include "nx/plat/renderer_link.h"
#include "nx/plat/window.h"
#include "nx/plat/window_switches.h"
#include "nx/settings/settings.h"

#include <algorithm>
#include <bitset>
#include <map>
#include <mutex>

namespace nx::plat {

namespace {

namespace st = nx::settings;

// 0.2 s, restarted by each poll that still sees a wheel code on the bench.
constexpr uint64_t kBenchWheelHoldNs = 200'000'000;

// Only the polling thread touches it.
struct PollState {
    // Button words of the last poll by device id, for the active layout. The tracker keeps its own
    // copy because it looks at the low 16 bits, while this comparison takes the whole word.
    std::map<std::string, uint64_t> previous_buttons;
    AutoDeviceTracker tracker;
    uint64_t tracker_generation = 0;
    MouseStick mouse_stick;
    MouseStick bench_mouse_stick;
    uint32_t bench_last_key = 0;
    int32_t bench_last_pointer_value = 0;
    uint32_t bench_last_sequence = 0;
};

PollState& poll_state() {
    static PollState state;
    return state;
}

// Written by the poll and copied out by device_list_copy, both under the mutex; the poll itself
// goes on working with its local list.
struct PublishedList {
    std::mutex mutex;
    std::vector<DeviceEntry> devices;
};

PublishedList& published_list() {
    static PublishedList list;
    return list;
}

bool has_device(const std::vector<DeviceEntry>& devices, const std::string& id) {
    return std::any_of(devices.begin(), devices.end(),
                       [&](const DeviceEntry& d) { return d.id == id; });
}

const DeviceEntry* find_device(const std::vector<DeviceEntry>& devices, const std::string& id) {
    for (const DeviceEntry& d : devices)
        if (d.id == id) return &d;
    return nullptr;
}

// 0 and values above 4 become Xbox, so a bench controller cannot claim the keyboard layout.
int32_t bench_layout(uint32_t layout) {
    return layout >= 1 && layout <= 4 ? static_cast<int32_t>(layout) : kLayoutXbox;
}

DeviceEntry bench_device(int index, uint64_t buttons, const int32_t (&axes)[4], uint32_t layout) {
    DeviceEntry d;
    d.layout = bench_layout(layout);
    const bool dualsense = d.layout == kLayoutDualSense;
    d.id = index == 0 ? "qa:controller-1" : "qa:controller-2";
    if (index == 0)
        d.name = dualsense ? "DualSense (QA)" : "Xbox Controller (QA)";
    else
        d.name = dualsense ? "DualSense 2 (QA)" : "Xbox Controller 2 (QA)";
    d.buttons = buttons;
    for (int i = 0; i < 4; ++i) d.axes[i] = bench_load(axes[i]);
    return d;
}

// The bench pad's input, before its devices are used.
void take_bench_activity(BenchPadBlock& b, PollState& p, uint64_t now) {
    InputActivity& a = input_activity();
    // The key is compared with the previous poll's bench_last_key, which collect_bench overwrites.
    // This function therefore has to run first, or no key change would be seen.
    const uint32_t code = bench_load(b.held_key);
    const int32_t pointer_value = bench_load(b.pointer_values[3]);
    a.last_input_code.store(code);
    // Counts the press and not the hold: a button kept down over ten polls adds one click.
    if (code == kCodeRightButton && p.bench_last_key != kCodeRightButton)
        a.right_clicks.fetch_add(1);
    if (code > 255) a.wheel_deadline_ns.store(now + kBenchWheelHoldNs);
    const bool key_changed = code != p.bench_last_key;
    const bool pointer_changed = pointer_value != p.bench_last_pointer_value;
    // Going from key 65 to 66 counts as activity and so does 0 to 65, but 65 to 0 is a release and
    // does not. A changed pointer value counts in either case.
    if ((code != 0 && key_changed) || pointer_changed) {
        a.active_layout.store(0);
        a.activity_count.fetch_add(1);
    }
    if ((code >= 1 && code <= 255 && key_changed) || pointer_changed)
        a.key_button_count.fetch_add(1);
    const uint32_t sequence = bench_load(b.mouse_sequence);
    // The motion fields keep their values between bench writes, so they are added once per
    // sequence number; without this test each poll would add the same motion again.
    if (sequence != p.bench_last_sequence) {
        a.raw_mouse_dx.fetch_add(bench_load(b.mouse_dx));
        a.raw_mouse_dy.fetch_add(bench_load(b.mouse_dy));
        p.bench_last_sequence = sequence;
    }
    p.bench_last_pointer_value = pointer_value;
}

void collect_bench(BenchPadBlock& b, PollState& p, std::vector<DeviceEntry>& devices) {
    devices.push_back(
        bench_device(0, bench_load(b.pad1_buttons), b.pad1_axes, bench_load(b.pad1_layout)));
    if (bench_load(b.pad2_present))
        devices.push_back(
            bench_device(1, bench_load(b.pad2_buttons), b.pad2_axes, bench_load(b.pad2_layout)));
    // These keys open the developer picker, which listens on the window.
    const uint32_t code = bench_load(b.held_key);
    // Posted on the poll where the key changes, so holding it opens the picker once. PostMessageW
    // does not wait for the window thread, so the poll cannot stall on it.
    if ((code == 192 || code == 119) && code != p.bench_last_key) {
        if (const HWND window = window_handle()) PostMessageW(window, WM_KEYDOWN, code, 1);
    }
    // Stored last, after both the activity step and the test above have compared against the old
    // key.
    p.bench_last_key = code;
}

void collect_sources(std::vector<DeviceEntry>& devices) {
    DeviceCollectContext context;
    if (DeviceSource* dualsense = device_source(DeviceSlot::kDualSense)) {
        const size_t before = devices.size();
        dualsense->collect(devices, context);
        // Tells the sources that follow how many entries the DualSense source added to the list.
        context.dualsense_count = devices.size() - before;
    }
    bool gaming_input_started = false;
    if (DeviceSource* gaming_input = device_source(DeviceSlot::kGamingInput))
        gaming_input_started = gaming_input->collect(devices, context);
    // XInput is the fallback: it is asked when there is no gaming input source or its collect
    // returned false.
    if (!gaming_input_started)
        if (DeviceSource* xinput = device_source(DeviceSlot::kXInput))
            xinput->collect(devices, context);
}

// Every key the bindings name, read once per poll.
class KeyTest {
public:
    KeyTest(const st::Settings& s, bool bench, uint32_t bench_key) : bench_key_(bench_key) {
        const bool foreground = game_window_in_foreground();
        // With the bench active in background mode no real key is read, so the desktop user's
        // typing stays out of the run; the bench's held key still counts through down().
        const bool read_keys = bench ? !background_mode() && foreground : foreground;
        if (!read_keys) return;
        std::bitset<256> wanted;
        // Alt and Enter are read even when unbound, because the poll needs them for the Alt+Enter
        // test.
        wanted.set(VK_MENU);
        wanted.set(VK_RETURN);
        for (const st::PlayerBindings* player : {&s.player1, &s.player2})
            for (int slot = 0; slot < st::kActionCount; ++slot)
                if (feeds_pad(slot) && player->key_codes[slot] > 0 && player->key_codes[slot] < 256)
                    wanted.set(player->key_codes[slot]);
        // Both players' pads use this one reading, so a key they share cannot be down for one and
        // up for the other. Bit 0x8000 of GetAsyncKeyState means the key is down now.
        for (int code = 1; code < 256; ++code)
            if (wanted.test(code) && (GetAsyncKeyState(code) & 0x8000)) down_.set(code);
    }

    // Has to cover each slot that keyboard_pad looks at. A slot added there but not here would
    // read as up unless its key is wanted for another reason.
    static bool feeds_pad(int slot) { return slot < 16 || slot == 20 || slot == 21 || slot == 26; }

    bool down(uint32_t code) const {
        // The bench key is tested first because it may be a wheel code of 256 or more, which the
        // bitset cannot hold. Code 0 means that no bench key is held.
        if (bench_key_ != 0 && code == bench_key_) return true;
        return code < 256 && down_.test(code);
    }

private:
    std::bitset<256> down_;
    uint32_t bench_key_;
};

PadState keyboard_pad(const st::PlayerBindings& bindings, const KeyTest& keys,
                      bool alt_blocks_enter, uint64_t now, int32_t stick_x, int32_t stick_y) {
    const InputActivity& a = input_activity();
    const uint32_t wheel_code = a.last_wheel_code.load();
    // A wheel notch has no release event, so a slot bound to the wheel counts as held until the
    // deadline passes.
    const bool wheel_live = now < a.wheel_deadline_ns.load();
    const auto held = [&](int slot) {
        const uint32_t code = bindings.key_codes[slot];
        if (code == 0) return false;
        if (code == kCodeWheelUp || code == kCodeWheelDown)
            return keys.down(code) || (code == wheel_code && wheel_live);
        // Keeps the Enter of Alt+Enter from also pressing a game button; other keys stay live
        // while Alt is down.
        if (code == VK_RETURN && alt_blocks_enter) return false;
        return keys.down(code);
    };
    PadState pad;
    // The slot number is the PadButton bit for slots 0..15, so the two orders have to stay the
    // same.
    for (int j = 0; j < 16; ++j)
        if (held(j)) pad.buttons |= uint64_t(1) << j;
    if (held(st::kMouseGrab) || held(st::kAlternateConfirm)) pad.buttons |= 1ull << kPadA;
    if (held(st::kMouseCancel)) pad.buttons |= 1ull << kPadB;
    const auto bit = [&](int b) { return static_cast<int32_t>(pad.buttons >> b & 1); };
    // The direction buttons double as a full left stick: Right alone gives 32767, Left alone
    // -32767, and both together cancel to 0.
    pad.axes[kLeftX] = (bit(kPadRight) - bit(kPadLeft)) * kAxisMax;
    pad.axes[kLeftY] = (bit(kPadUp) - bit(kPadDown)) * kAxisMax;
    pad.axes[kRightX] = stick_x;
    pad.axes[kRightY] = stick_y;
    return pad;
}

uint32_t navigation_mask(const PadState& pad) {
    uint32_t mask = 0;
    const uint64_t b = pad.buttons;
    const int32_t x = pad.axes[kLeftX];
    const int32_t y = pad.axes[kLeftY];
    // The stick navigates past half deflection, 0x3FFF = 16383: 16384 counts as up, 16383 does not
    // yet.
    if ((b >> kPadUp & 1) || y > 0x3FFF) mask |= kNavigateUp;
    if ((b >> kPadDown & 1) || y < -0x3FFF) mask |= kNavigateDown;
    if ((b >> kPadLeft & 1) || x < -0x3FFF) mask |= kNavigateLeft;
    if ((b >> kPadRight & 1) || x > 0x3FFF) mask |= kNavigateRight;
    if (b >> kPadA & 1) mask |= kNavigateConfirm;
    if (b >> kPadB & 1) mask |= kNavigateBack;
    return mask;
}

void write_bench_output(BenchPadBlock& b, const TwoPlayerPadState& state, uint32_t prompt_layout) {
    bench_store(b.pointer_capture, uint32_t(input_activity().pointer_capture_wanted.load()));
    bench_store(b.player1_buttons, state.pads[0].buttons);
    bench_store(b.player2_buttons, state.pads[1].buttons);
    for (int i = 0; i < 4; ++i) {
        bench_store(b.player1_axes[i], state.pads[0].axes[i]);
        bench_store(b.player2_axes[i], state.pads[1].axes[i]);
    }
    bench_store(b.prompt_layout, prompt_layout);
    bench_store(b.last_input_code, input_activity().last_input_code.load());
    bench_store(b.player1_connected, uint32_t(state.connected[0]));
    bench_store(b.player2_connected, uint32_t(state.connected[1]));
}

} // namespace

void poll_input(TwoPlayerPadState& state) {
    PollState& p = poll_state();
    InputActivity& activity = input_activity();
    PadPublished& published = pad_published();
    // Starts from empty pads, so a player who ends up without a device reads as unconnected and at
    // rest.
    state = TwoPlayerPadState{};

    st::Settings settings; // 1
    st::get_settings(settings);
    const uint64_t now = plat_now_ns();
    BenchPadBlock* bench = bench_pad_block();
    const bool bench_active = bench && bench_pad_active(*bench);
    const bool foreground = game_window_in_foreground();

    // 2 to 5: the device list.
    std::vector<DeviceEntry> devices;
    if (bench_active) {
        take_bench_activity(*bench, p, now);
        collect_bench(*bench, p, devices);
    } else {
        collect_sources(devices);
    }
    // Sorting by id makes the list order independent of the order in which the sources report. It
    // has to precede the numbering, so that two pads of the same name keep their numbers while
    // both stay listed.
    std::stable_sort(devices.begin(), devices.end(),
                     [](const DeviceEntry& a, const DeviceEntry& b) { return a.id < b.id; });
    number_duplicate_names(devices);
    {
        PublishedList& list = published_list();
        std::lock_guard lock(list.mutex);
        list.devices = devices;
    }

    // 6: this poll's device choices.
    std::string p1 = settings.P1Device;
    std::string p2 = settings.P2Device;
    // A chosen device that is not in this poll's list falls back to the keyboard for this poll;
    // the settings are left as they are.
    if (p1 != "keyboard" && p1 != "auto" && !has_device(devices, p1)) p1 = "keyboard";
    // On "auto" player 1 may move to whichever device is pressed next, so none is left for player
    // 2.
    if (p1 == "auto") {
        p2 = "none";
    } else {
        if (p2 != "keyboard" && !has_device(devices, p2)) p2 = "none";
        // One device cannot serve both players. This also covers a missing player 1 device: it
        // became "keyboard" above, so a player 2 set to the keyboard loses it.
        if (p2 == p1) p2 = "none";
    }

    // 7: a newly pressed button makes its device's layout the active one.
    {
        std::map<std::string, uint64_t> seen;
        for (const DeviceEntry& d : devices) {
            const auto it = p.previous_buttons.find(d.id);
            // A device not seen in the last poll counts as having had nothing pressed, so one that
            // appears with a button already down registers as a press.
            const uint64_t before = it == p.previous_buttons.end() ? 0 : it->second;
            if (d.buttons & ~before) activity.active_layout.store(static_cast<uint32_t>(d.layout));
            seen[d.id] = d.buttons;
        }
        p.previous_buttons = std::move(seen);
    }

    // 8: player 1's automatic device.
    const AutoDeviceTracker::Result& automatic = p.tracker.update(
        settings.P1Device, devices, activity.key_button_count.load(), bench_active);
    if (automatic.generation != p.tracker_generation) {
        p.tracker_generation = automatic.generation;
        // A change of device, layout or bench state drops the smoothed velocity, so leftover mouse
        // motion does not carry over to the new device.
        p.mouse_stick.reset_velocity();
        p.bench_mouse_stick.reset_velocity();
    }
    if (p1 == "auto") p1 = automatic.id;

    // 9: the mouse stick.
    int32_t dx = activity.raw_mouse_dx.exchange(0);
    int32_t dy = activity.raw_mouse_dy.exchange(0);
    // The counters are emptied above even in the background; motion gathered there is thrown away
    // instead of turning the camera at once when the player returns.
    if (!bench_active && !foreground) dx = dy = 0;
    int32_t stick_x = 0;
    int32_t stick_y = 0;
    (bench_active ? p.bench_mouse_stick : p.mouse_stick).update(dx, dy, now, stick_x, stick_y);

    // 10: the keyboard pads.
    const KeyTest keys(settings, bench_active, bench_active ? bench_load(bench->held_key) : 0);
    // The latch is cleared before it is read. If Alt is released first while Enter stays down, the
    // latch still blocks that Enter; once Enter is up, the next press counts again.
    if (!keys.down(VK_RETURN)) activity.alt_enter_latch.store(false);
    const bool enter_blocked = keys.down(VK_MENU) || activity.alt_enter_latch.load();
    const bool shared = published.shared_input.load();
    const st::PlayerBindings& p1_bindings = settings.player1;
    // Under shared input player 2 also takes player 1's bindings, button map and stick swap.
    const st::PlayerBindings& p2_bindings = shared ? settings.player1 : settings.player2;
    // In the background the keyboard pads rest, mouse stick included: the
    // stick's velocity still decays, but what is left of it must not turn
    // the camera of a game the player has left.
    PadState keyboard[2];
    if (bench_active || foreground) {
        keyboard[0] = keyboard_pad(p1_bindings, keys, enter_blocked, now, stick_x, stick_y);
        keyboard[1] = keyboard_pad(p2_bindings, keys, enter_blocked, now, stick_x, stick_y);
    }

    // 11: developer overlay navigation from every device.
    {
        // Uses player 1's map and stick swap for every controller, so confirm and back follow the
        // same remap whichever pad is used. The keyboard is not in the device list and adds
        // nothing here.
        PadState all;
        for (const DeviceEntry& d : devices)
            merge_pad(all, device_pad(d, p1_bindings.pad_map, p1_bindings.SwapSticks));
        picker_direction_edges(navigation_mask(all));
    }

    // 12: any device's buttons, before remaps.
    uint32_t any = 0;
    for (const DeviceEntry& d : devices) any |= static_cast<uint32_t>(d.buttons & 0xFFFF);
    published.any_buttons.store(any);
    // Both players get the same combined word; the choice of devices plays no part in it.
    published.player_buttons[0].store(any);
    published.player_buttons[1].store(any);

    // 13: each player's pad from its device.
    const std::string* choice[2] = {&p1, &p2};
    const st::PlayerBindings* bindings[2] = {&p1_bindings, &p2_bindings};
    for (int player = 0; player < 2; ++player) {
        // Still "none" for a player 2 without a device: neither branch matches, and the pad and
        // flag keep their zero values.
        if (*choice[player] == "keyboard") {
            state.pads[player] = keyboard[player];
            state.connected[player] = 1;
        } else if (const DeviceEntry* d = find_device(devices, *choice[player])) {
            state.pads[player] =
                device_pad(*d, bindings[player]->pad_map, bindings[player]->SwapSticks);
            state.connected[player] = 1;
        }
    }
    state.connected[0] = 1;

    // 14: shared input: everything drives player 1.
    if (shared) {
        // Starts from the keyboard, so it keeps an axis on a tie. Player 2's pad and connection
        // flag stay as resolved above.
        PadState merged = keyboard[0];
        for (const DeviceEntry& d : devices)
            merge_pad(merged, device_pad(d, p1_bindings.pad_map, p1_bindings.SwapSticks));
        state.pads[0] = merged;
    }

    // 15: publish.
    published.player1_layout.store(automatic.layout);
    published.not_on_auto.store(settings.P1Device != "auto");
    published.connected_players.store(uint32_t(state.connected[0]) + state.connected[1]);
    published.x_held.store((state.pads[0].buttons >> kPadX & 1) != 0);
    // With shared input on "auto" the prompts follow the device touched last; otherwise they show
    // the tracker's layout for player 1. A DualSense press under shared "auto" thus gives 2 until
    // another device is used.
    const uint32_t prompt_layout = shared && settings.P1Device == "auto"
                                       ? activity.active_layout.load()
                                       : static_cast<uint32_t>(automatic.layout);
    published.prompt_layout.store(prompt_layout);
    // The bench and the renderer get the pads before the picker blanks them, so they still show
    // what is pressed while the picker is open.
    if (bench) write_bench_output(*bench, state, prompt_layout);
    renderer_sees_pads(&state);

    // 16: the developer picker holds the input.
    if (picker_input_suppressed()) {
        // Blanks what the game reads but leaves connection flags and layouts alone, so opening the
        // picker does not look like a lost controller.
        state.pads[0] = state.pads[1] = PadState{};
        published.any_buttons.store(0);
        published.player_buttons[0].store(0);
        published.player_buttons[1].store(0);
        published.x_held.store(false);
        activity.last_input_code.store(0);
        activity.wheel_deadline_ns.store(0);
        // Motion that arrived during the poll is dropped too, so it cannot reach the game's camera
        // later.
        activity.raw_mouse_dx.store(0);
        activity.raw_mouse_dy.store(0);
    }
}

void poll_player_pads(uint64_t buttons[2], int32_t axes[2][4], uint32_t connected[2]) {
    // The feeder takes plain arrays, so the pads are copied out field by field; both connection
    // flags widen to 32 bits.
    TwoPlayerPadState state;
    poll_input(state);
    for (int player = 0; player < 2; ++player) {
        buttons[player] = state.pads[player].buttons;
        for (int i = 0; i < 4; ++i) axes[player][i] = state.pads[player].axes[i];
        connected[player] = state.connected[player];
    }
}

void poll_player1(uint64_t& buttons, int32_t axes[4]) {
    TwoPlayerPadState state;
    // This is a full poll with its side effects: it empties the mouse counters and uses up new
    // presses, so a poll_player_pads call right after it sees neither. It must not run beside
    // another poll, since both share PollState.
    poll_input(state);
    buttons = state.pads[0].buttons;
    for (int i = 0; i < 4; ++i) axes[i] = state.pads[0].axes[i];
}

uint32_t connected_player_count() {
    return pad_published().connected_players.load();
}

std::vector<DeviceEntry> device_list_copy() {
    PublishedList& list = published_list();
    std::lock_guard lock(list.mutex);
    // The returned copy is made before the lock is released, so the caller's list cannot change
    // under it.
    return list.devices;
}

} // namespace nx::plat
