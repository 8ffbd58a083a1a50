// The main loop's host side. The input-mode walks follow the game's objects
// through pointers the host does not own, on a thread that races the game's
// others: every link is read quietly, and one that cannot be read ends its
// walk as a null would.
#include "nx/pace/main_loop.h"

#include "nx/core/dispatch.h"
#include "nx/core/hook_census.h"
#include "nx/core/quiet_read.h"
#include "nx/pace/clock.h"
#include "nx/pace/live_resolution.h"

#include <atomic>
#include <bit>
#include <cstring>

namespace nx::pace {

namespace {

constexpr uint32_t kInputModeControl = 111;
constexpr uint32_t kGameInput = 1;
constexpr uint32_t kSharedInput = 2;
constexpr uint32_t kWalkLimit = 256; // lists are circular; a broken one must still end

// The frame object's task list and the task that holds the game's input.
constexpr uint64_t kTaskListHead = 0x1eb0;
constexpr uint64_t kTaskNext = 0x78;
constexpr uint64_t kTaskKind = 0x30;
constexpr uint64_t kTaskOwner = 0x48;
constexpr uint64_t kInputTaskKind = 0x700009dfc0;
constexpr uint64_t kInputOwnerClass = 0x70009f6ab8;
constexpr uint64_t kOwnerScene = 0x10;
constexpr uint64_t kInputSceneClass = 0x7000aa5be8;
constexpr uint64_t kSceneState = 0x650;

// The menu layer's stack and the overlay whose open windows take the input.
constexpr uint64_t kMenuLayerHolder = 0x7000cc9f98;
constexpr uint64_t kMenuLayerRoot = 0x48;
constexpr uint64_t kMenuWindowList = 0x28;
constexpr uint64_t kWindowObject = 0x10;
constexpr uint64_t kWindowOpen = 0xc;
constexpr uint64_t kOverlayHolder = 0x7000cca5d8;
constexpr uint64_t kIdleOverlayClass = 0x7000ad96e0;
constexpr uint64_t kOverlayBusy[] = {0x88, 0x90};

std::atomic<uint32_t (*)()> pc_page_query{nullptr};
std::atomic<int64_t (*)(uint32_t, int32_t)> platform_control{nullptr};
const bool hooks_counted = nx::census::member("nx/pace", "set_main_loop_hooks", "MainLoopHooks",
                                              "pc_page_active", pc_page_query) &&
                           nx::census::member("nx/pace", "set_main_loop_hooks", "MainLoopHooks",
                                              "host_control", platform_control);

template <typename T> T read_or(uint64_t address, T fallback) {
    T value{};
    if (address == 0 || !read_guest_quietly(address, value)) return fallback;
    return value;
}

uint64_t link(uint64_t address) {
    return read_or<uint64_t>(address, 0);
}

void write_u32(uint64_t address, uint32_t value) {
    if (address != 0)
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &value, 4);
}

// A guest call from the loop: the callee returns to the loop, and the loop's
// link register is its own again afterwards.
void call_game(GuestContext* ctx, uint64_t function) {
    const uint64_t saved_lr = ctx->x[30];
    ctx->x[30] = kMainLoop;
    call_original_guest_function(ctx, function);
    ctx->x[30] = saved_lr;
}

bool input_task_running(uint64_t frame) {
    const uint64_t first = link(frame + kTaskListHead);
    uint64_t task = first;
    for (uint32_t n = 0; task != 0 && n < kWalkLimit; ++n) {
        if (link(task + kTaskKind) == kInputTaskKind) {
            const uint64_t owner = link(task + kTaskOwner);
            if (owner != 0 && link(owner) == kInputOwnerClass) {
                const uint64_t scene = link(owner + kOwnerScene);
                if (scene != 0 && link(scene) == kInputSceneClass) {
                    const uint32_t state = read_or<uint32_t>(scene + kSceneState, 0);
                    if (state == 1 || state == 4) return true;
                }
            }
        }
        task = link(task + kTaskNext);
        if (task == first) break;
    }
    return false;
}

// 1 or 2 from the menu layer's open windows; 0 when it has none open and the
// overlay decides.
uint32_t menu_layer_mode() {
    const uint64_t holder = link(kMenuLayerHolder);
    const uint64_t layer = link(holder);
    const uint64_t root = link(layer + kMenuLayerRoot);
    if (holder == 0 || layer == 0 || root == 0) return kGameInput;
    // The list's head lives in the root: a walk that comes back to it, or to
    // its first node, has seen every node.
    const uint64_t head = root + kMenuWindowList;
    const uint64_t first = link(head);
    if (first == 0 || first == head) return 0;
    uint64_t node = first;
    for (uint32_t n = 0; n < kWalkLimit; ++n) {
        const uint64_t window = link(node + kWindowObject);
        if (window != 0 && read_or<uint32_t>(window + kWindowOpen, 0) == 1) return kSharedInput;
        node = link(node);
        if (node == 0 || node == first || node == head) break;
    }
    return kGameInput;
}

uint32_t overlay_mode() {
    const uint64_t holder = link(kOverlayHolder);
    const uint64_t overlay = link(holder);
    if (holder == 0 || overlay == 0) return kSharedInput;
    if (link(overlay) != kIdleOverlayClass) return kGameInput;
    for (uint64_t busy : kOverlayBusy)
        if (link(overlay + busy) != 0) return kGameInput;
    return kSharedInput;
}

} // namespace

void set_main_loop_hooks(const MainLoopHooks& hooks) {
    pc_page_query.store(hooks.pc_page_active, std::memory_order_release);
    platform_control.store(hooks.host_control, std::memory_order_release);
}

uint32_t main_loop_messages(GuestContext* ctx, bool popped, const MainLoopVariables& variables,
                            bool* rebuilt, const MainLoopFunctions& functions) {
    if (rebuilt) *rebuilt = false;
    uint32_t code = 0;
    if (popped) {
        code = read_or<uint32_t>(variables.message, 0);
    } else {
        if (claim_live_resolution() != 1) return 0;
        code = kMessageLiveResolution;
        write_u32(variables.message, code);
    }
    if (code == kMessageExit) {
        if (variables.exit_byte != 0) *reinterpret_cast<uint8_t*>(variables.exit_byte) = 1;
        return code;
    }
    if (code != kMessageLiveResolution && code != kMessageResize) return code;
    if (code == kMessageResize && variables.resize_count != 0)
        write_u32(variables.resize_count, read_or<uint32_t>(variables.resize_count, 0) + 1);

    ctx->x[0] = 1;
    call_game(ctx, functions.model_request);
    ctx->x[0] = 2;
    call_game(ctx, functions.model_request);
    call_game(ctx, functions.model_queue);
    call_game(ctx, functions.mode_query);
    const uint64_t mode = ctx->x[0];
    ctx->x[1] = code == kMessageResize ? 1 : 0;
    if (step_live_resolution(ctx) != 1) return code;
    ctx->x[0] = mode;
    ctx->x[1] = 0;
    call_game(ctx, functions.rebuild);
    verify_live_resolution();
    if (rebuilt) *rebuilt = true;
    return code;
}

uint32_t main_loop_frame_time(uint64_t now_tick, uint64_t previous_tick) {
    const int64_t thousandths = static_cast<int64_t>(now_tick - previous_tick) / 1000;
    const float per_second = read_or<float>(kTicksPerSecondConstant, 0.0f);
    const float seconds = static_cast<float>(thousandths) / per_second;
    const uint32_t bits = std::bit_cast<uint32_t>(seconds);
    const uint64_t frame = link(kFrameObjectPointer);
    if (frame != 0) write_u32(frame + 8, bits);
    accumulate_frame_time(bits);
    return bits;
}

uint32_t main_loop_input_mode() {
    const auto page = pc_page_query.load(std::memory_order_acquire);
    if (page && page() != 0) return kSharedInput;
    const uint64_t frame = link(kFrameObjectPointer);
    if (frame != 0 && input_task_running(frame)) return kGameInput;
    const uint32_t menu = menu_layer_mode();
    return menu != 0 ? menu : overlay_mode();
}

uint32_t report_main_loop_input_mode() {
    const uint32_t mode = main_loop_input_mode();
    if (const auto control = platform_control.load(std::memory_order_acquire))
        control(kInputModeControl, static_cast<int32_t>(mode));
    return mode;
}

} // namespace nx::pace
